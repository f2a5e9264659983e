#pragma once
// The diagnostic link's text log: one line per event, "<ms since start>\t,<CATEGORY>,<text>",
// flushed at once. A category mask picks what is written; without a file name nothing is.
// Safe to use from the caller's, the read and the notification thread at once: one mutex per log,
// every line formatted in its own buffer.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "hex_dump.h"
#include "log_category.h"

namespace diaglink {

constexpr const char* kLogTriggerFile = "VIRI_auto_start_log.txt";
constexpr const char* kAutoLogFile = "VIRI_Log.txt";
constexpr size_t kMaxLogFileName = 200;

class CViriLog {
public:
    CViriLog();
    virtual ~CViriLog();  // writes "Stop Log" and closes the file
    CViriLog(const CViriLog&) = delete;
    CViriLog& operator=(const CViriLog&) = delete;

    // Closes a running file with "Stop Log", restarts the clock and writes the header:
    // "Start Log", the local date and time, and the mask.
    virtual void StartLog();
    // Writes "Stop Log" when a file is open, closes it and restarts the clock.
    void StopLog();

    // Nothing unless the category is in the mask; otherwise the indented text as one line.
    void Log(uint32_t category, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void LogV(uint32_t category, const char* format, va_list args);
    // prefix followed by the bytes in hex; the masked range shows as "**". Built only when the
    // category is in the mask.
    void LogHex(uint32_t category, const std::string& prefix, const uint8_t* bytes, size_t length, HexMask mask = {});
    // Writes one line whatever the mask (when enabled), opening the file on first use.
    void WriteLine(const char* text, uint32_t category);

    // One bit test: whether a line of this category would be written.
    bool Wants(uint32_t category) const { return (mask_.load(std::memory_order_relaxed) & category) != 0; }

    void SetMask(uint32_t mask) { mask_.store(mask, std::memory_order_relaxed); }
    uint32_t Mask() const { return mask_.load(std::memory_order_relaxed); }
    void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
    bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
    // A name longer than 200 bytes is refused (false) and the old name kept. An empty name turns
    // the file off; a running file stays open until the next StartLog or StopLog.
    bool SetFileName(const std::string& name);
    std::string FileName() const;
    bool FileOpen() const;

private:
    // Indents text by its category and writes it as one line.
    void writeIndented(uint32_t category, const std::string& text);
    void writeLocked(const char* text, uint32_t category);
    void stopLocked();
    long long elapsedMsLocked() const;

    mutable std::mutex mutex_;
    std::atomic<bool> enabled_{true};
    std::atomic<uint32_t> mask_{0};
    std::string fileName_;
    std::FILE* file_ = nullptr;
    long long startMs_ = 0;
};

// When the trigger file can be read in the current folder: the log gets "VIRI_Log.txt", the
// default mask, is enabled and started. Returns whether it was started.
bool AutoStartLogIfTriggered(CViriLog& log);

// The library's version text ("QLIB V04.24,VOVUZEVO"; the port-server flavour in server mode).
std::string GetLibraryVersionText(bool serverMode = false);

}  // namespace diaglink
