#pragma once
// Helpers of the widget tests: a working folder of their own, modal dialogs answered as they come,
// and a copy of the program in a child process.
#include <QString>
#include <QWidget>
#include <functional>
#include <string>

#include "testsupport/test_env.h"

namespace kalvotest {

inline constexpr char kChildSwitch[] = "--kalvo-child";
// The program with the stand-in languages; prints "ready" with its window up, "raise" for each
// raise request, "closed"/"refused" for a "close" line on its input, and ends at the input's end.
int RunProgramCopy(int argc, char** argv);

// The test runs in a fresh temporary folder (the trace file lives in the working folder).
class InTempFolder {
public:
    InTempFolder();
    ~InTempFolder();
    const testsupport::TempDir& dir() const { return dir_; }
    std::string trace() const { return dir_ / "VelmTest.txt"; }

private:
    testsupport::TempDir dir_;
    std::string previous_;
};

// Answers the next modal window once it shows: action gets it (nullptr when none came).
void OnNextModal(std::function<void(QWidget*)> action);

}  // namespace kalvotest
