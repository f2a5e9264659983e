#pragma once
// What the programs' autopilots share: their log lines, their options' numbers and the program's
// share of the command line, the pictures they save and the program's pauses scaled for the run.
#include <QDir>
#include <QString>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace autopilot {

// A line of the driver's log, written at once so that it keeps its place among the program's output.
inline void Say(const QString& line) {
    std::printf("autopilot: %s\n", qPrintable(line));
    std::fflush(stdout);
}

// The whole text as a number from low to high.
inline bool Number(const char* text, double low, double high, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && out >= low && out <= high;
}

// argv becomes argv[0] and then the program's own arguments, the driver's taken out.
inline void KeepProgramArguments(int& argc, char** argv, const std::vector<char*>& programArguments) {
    argc = 1;
    for (char* argument : programArguments) argv[argc++] = argument;
    argv[argc] = nullptr;
}

// Pictures of windows, saved in a folder made at the start; none when the folder is empty.
class Pictures {
public:
    explicit Pictures(QString folder) : folder_(std::move(folder)) {
        if (!folder_.isEmpty()) QDir().mkpath(folder_);
    }
    bool Enabled() const { return !folder_.isEmpty(); }
    // The widget as it shows now, as "<name>.png"; the log says where, or that it could not be written.
    void Save(QWidget& widget, const QString& name) const {
        if (!Enabled()) return;
        const QString path = QDir(folder_).absoluteFilePath(name + ".png");
        if (widget.grab().save(path)) Say("picture " + path);
        else Say("cannot write " + path);
    }

private:
    QString folder_;
};

// The program's and the engine's fixed pauses slept scale times as long while this lives.
class ScaledPauses {
public:
    explicit ScaledPauses(double scale) : sleeper_(scale), previous_(platform::SetSleeper(&sleeper_)) {}
    ~ScaledPauses() { platform::SetSleeper(previous_); }
    ScaledPauses(const ScaledPauses&) = delete;
    ScaledPauses& operator=(const ScaledPauses&) = delete;

private:
    platform::ScaledSleeper sleeper_;
    platform::Sleeper* previous_;
};

}  // namespace autopilot
