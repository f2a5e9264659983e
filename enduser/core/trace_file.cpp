/*
 * Writes trace text to a file that must already exist. Open stores the path, writes a header and
 * switches tracing on; Append, which the other write methods use, does nothing while it is off.
 * The file is opened and closed for each write, under a lock shared by Open and Append. The free
 * functions pass their calls to one process-wide TraceFile.
 */
#include "enduser/trace_file.h"

#include <unistd.h>

#include <cstdio>

#include "enduser/frame_rules.h"
#include "platform/file_io.h"
#include "platform/private_file.h"

namespace enduser {

namespace {

std::string TwoDigits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

}  // namespace

std::string TraceHeaderTime(const std::tm& time) {
    static constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                              "July",    "August",   "September", "October", "November", "December"};
    // An index outside the table prints "?" instead of reading past the array.
    const char* day = time.tm_wday >= 0 && time.tm_wday < 7 ? kDays[time.tm_wday] : "?";
    const char* month = time.tm_mon >= 0 && time.tm_mon < 12 ? kMonths[time.tm_mon] : "?";
    // tm_year counts from 1900, so 100 prints as 2000.
    return std::string(day) + ", " + month + " " + TwoDigits(time.tm_mday) + ",  " +
           std::to_string(time.tm_year + 1900) + "   " + TwoDigits(time.tm_hour) + ":" + TwoDigits(time.tm_min);
}

std::string TraceTimeOfDay(const std::tm& time) {
    return TwoDigits(time.tm_hour) + ":" + TwoDigits(time.tm_min) + ":" + TwoDigits(time.tm_sec) + " ";
}

TraceFile::TraceFile(Clock clock) : clock_(std::move(clock)) {}

std::tm TraceFile::Now() const {
    // An empty clock_ means the system time; a supplied clock replaces it.
    const std::time_t now = clock_ ? clock_() : std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

bool TraceFile::Open(const std::string& path, std::string_view title) {
    std::lock_guard<std::mutex> guard(lock_);
    // Off until the header is written, so a failed Open leaves tracing off.
    on_.store(false);
    path_ = path;
    // The trace file is never created: tracing is on only when someone put the file there.
    const int fd = platform::OpenPrivateFileForWrite(path, true, false, false);
    if (fd < 0) return false;
    const std::string header = TraceHeaderTime(Now()) + "\r\n" + std::string(title) + "\r\n";
    // A header that could not be written in full also leaves tracing off.
    const bool written = platform::WriteAllFd(fd, header.data(), header.size());
    ::close(fd);
    on_.store(written);
    return written;
}

void TraceFile::Append(std::string_view bytes) {
    // Tested before the lock, so calls cost little while tracing is off.
    if (!on_.load()) return;
    std::lock_guard<std::mutex> guard(lock_);
    const int fd = platform::OpenPrivateFileForWrite(path_, false, true, false);
    if (fd < 0) return;
    platform::WriteAllFd(fd, bytes.data(), bytes.size());
    ::close(fd);
}

void TraceFile::Trace(std::string_view text) { Append(std::string(text) + "\r\n"); }

// Adds no line end, unlike Trace; the caller supplies it.
void TraceFile::TraceLine(std::string_view text) { Append(text); }

void TraceFile::WriteBreakTrace(std::string_view text) {
    // The leading CR LF ends a line that TraceLine may have left open.
    Append("\r\n" + TraceTimeOfDay(Now()) + std::string(text) + "\r\n");
}

// Built on first use, and C++ makes that safe when several threads call at once.
TraceFile& ProcessTrace() {
    static TraceFile trace;
    return trace;
}

bool OpenTrace() { return ProcessTrace().Open(kTraceFileName, kKalvoTitle); }
bool TracingOn() { return ProcessTrace().on(); }
void Trace(std::string_view text) { ProcessTrace().Trace(text); }
void TraceLine(std::string_view text) { ProcessTrace().TraceLine(text); }
void WriteBreakTrace(std::string_view text) { ProcessTrace().WriteBreakTrace(text); }

}  // namespace enduser
