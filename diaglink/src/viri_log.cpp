/*
 * Formats log text outside the lock, then appends it to a file under one mutex. Log and LogV test
 * the mask, format and indent the text, and pass it to WriteLine, which locks and calls
 * writeLocked; the file is opened there, by the first line that needs it. The mutex is not
 * recursive, so the methods ending in Locked expect it held and must not call the public ones that
 * take it.
 */
#include "viri_log.h"

#include <ctime>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/private_file.h"

namespace diaglink {
namespace {

// The first pass consumes a copy because args may be needed again. The count n excludes the
// terminator: 511 characters fit the 512-byte buffer, while 512 need the second pass into a
// 513-byte string, which is then trimmed to 512.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string("(unformattable log text: ") + format + ")";
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

CViriLog::CViriLog() : startMs_(platform::TickMs()) {}

CViriLog::~CViriLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopLocked();
}

long long CViriLog::elapsedMsLocked() const { return platform::TickMs() - startMs_; }

bool CViriLog::SetFileName(const std::string& name) {
    // A name cut to the limit would name another file.
    if (name.size() > kMaxLogFileName) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    fileName_ = name;
    return true;
}

std::string CViriLog::FileName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileName_;
}

bool CViriLog::FileOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr;
}

void CViriLog::writeLocked(const char* text, uint32_t category) {
    if (!enabled_.load(std::memory_order_relaxed)) return;
    if (!file_) {
        if (fileName_.empty()) return;
        // The log holds phone data: a private file, never reached through a link. Emptied like a
        // fresh file, but appending, so two logs given the same name never overwrite each other.
        const int fd = platform::OpenPrivateFileForWrite(fileName_, true, true);
        // file_ stays null after a failed open, so this line is lost and the next one tries again.
        if (fd < 0) return;
        file_ = ::fdopen(fd, "a");
        // A failed fdopen does not take over the descriptor, which would otherwise leak once per
        // line.
        if (!file_) {
            ::close(fd);
            return;
        }
    }
    std::fprintf(file_, "%lld\t,%s,%s\n", elapsedMsLocked(), LogCategoryName(category), text);
    std::fflush(file_);
}

void CViriLog::WriteLine(const char* text, uint32_t category) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeLocked(text ? text : "", category);
}

void CViriLog::writeIndented(uint32_t category, const std::string& text) {
    std::string line(static_cast<size_t>(LogCategoryIndent(category)), ' ');
    line += text;
    WriteLine(line.c_str(), category);
}

void CViriLog::LogV(uint32_t category, const char* format, va_list args) {
    if (!Wants(category)) return;
    writeIndented(category, vformat(format ? format : "", args));
}

void CViriLog::Log(uint32_t category, const char* format, ...) {
    if (!Wants(category)) return;
    va_list args;
    va_start(args, format);
    LogV(category, format, args);
    va_end(args);
}

void CViriLog::LogHex(uint32_t category, const std::string& prefix, const uint8_t* bytes, size_t length, HexMask mask) {
    if (!Wants(category)) return;
    writeIndented(category, prefix + HexDump(bytes, length, mask));
}

void CViriLog::stopLocked() {
    if (file_) {
        // Written before the clock restarts, so the line carries the elapsed time of the run it
        // ends.
        writeLocked("Stop Log", LOG_IO);
        std::fclose(file_);
        file_ = nullptr;
    }
    startMs_ = platform::TickMs();
}

void CViriLog::StopLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopLocked();
}

void CViriLog::StartLog() {
    {
        // The lock ends with this block because Log takes the same mutex through WriteLine and
        // would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        stopLocked();
    }
    Log(LOG_FN, "Start Log");
    // The start line normally opens the file, so with logging disabled, LOG_FN masked out or no
    // file name the rest of the header is skipped.
    if (FileOpen()) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        char date[32], time[32];
        std::strftime(date, sizeof date, "%m/%d/%y", &local);
        std::strftime(time, sizeof time, "%H:%M:%S", &local);
        Log(LOG_FN, "%s, %s", date, time);
        const uint32_t mask = Mask();
        Log(LOG_FN, "Enabled Log Flag Mask: %d (0x%X)", static_cast<int>(mask), mask);
    }
}

bool AutoStartLogIfTriggered(CViriLog& log) {
    std::FILE* trigger = std::fopen(kLogTriggerFile, "r");
    if (!trigger) return false;
    std::fclose(trigger);
    // Mask, name and enabled flag come before StartLog because its header lines depend on all
    // three.
    log.SetMask(kDefaultLogMask);
    log.SetFileName(kAutoLogFile);
    log.SetEnabled(true);
    log.StartLog();
    return true;
}

std::string GetLibraryVersionText(bool serverMode) {
    return serverMode ? "QLIB V04.24,PORTSERVER" : "QLIB V04.24,VOVUZEVO";
}

}  // namespace diaglink
