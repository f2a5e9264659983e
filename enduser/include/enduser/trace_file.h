#pragma once
// The optional trace "VelmTest.txt": written only when the user created the file before the start.
// Every write opens the file, appends and closes it under one process-wide lock, so lines from the
// UI and the engine threads stay whole. The file may hold phone data: it is kept at mode 0600, never
// created, never written through a link.
#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace enduser {

inline constexpr char kTraceFileName[] = "VelmTest.txt";

// "%A, %B %d,  %Y   %H:%M" with English names, whatever the process locale.
std::string TraceHeaderTime(const std::tm& time);
// "%H:%M:%S ".
std::string TraceTimeOfDay(const std::tm& time);

class TraceFile {
public:
    using Clock = std::function<std::time_t()>;
    explicit TraceFile(Clock clock = {});

    // Opens an existing file at path, empties it and writes the header (date, title); tracing is
    // on when that worked. A missing file, a link, anything but a regular file of our own with one
    // name leaves tracing off and nothing on disk.
    bool Open(const std::string& path, std::string_view title);
    bool on() const { return on_.load(); }
    void Off() { on_.store(false); }

    // The text and "\r\n".
    void Trace(std::string_view text);
    // The text unchanged.
    void TraceLine(std::string_view text);
    // "\r\n", the time of day, the text and "\r\n".
    void WriteBreakTrace(std::string_view text);

private:
    std::tm Now() const;
    void Append(std::string_view bytes);

    Clock clock_;
    std::atomic<bool> on_{false};
    std::mutex lock_;  // around every write; taken after the strings lock of UiShared
    std::string path_;
};

// The program's trace in the working directory; every class of the program writes to it.
TraceFile& ProcessTrace();
// Opens "VelmTest.txt" with the window title; the view calls it once, when it is first shown.
bool OpenTrace();
bool TracingOn();
void Trace(std::string_view text);
void TraceLine(std::string_view text);
void WriteBreakTrace(std::string_view text);

}  // namespace enduser
