#pragma once
// A module's log files: one entry per call, each with a header line (tag, weekday, date, time,
// running entry number, source file and line), appended with the file opened and closed each time.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#if defined(__GNUC__)
#define MODULES_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define MODULES_PRINTF_LIKE(fmt, args)
#endif

namespace modules {

// One log file: its name (no folder; owned by the caller) and its size rule: > 0 the size in bytes
// above which the file is moved aside to "<name>_old"; 0 one file per day ("<name>_YYYYMMDD");
// < 0 one file that is never moved.
struct LOGCONSTDATA {
    const char* fileName;
    int sizeLimit;
};

class CLogger {
public:
    // Local time of an entry; tests give a fixed one.
    using LocalTimeSource = std::function<std::tm()>;

    CLogger(const std::string& folder, std::uint16_t levelMask, const std::string& tag);
    CLogger(const std::string& folder, const LOGCONSTDATA* table, int count, std::uint16_t levelMask,
            const std::string& tag);
    virtual ~CLogger() = default;
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    // The table is not copied: it must outlive the logger.
    void AttachLogTable(const LOGCONSTDATA* table, int count, std::uint16_t levelMask);
    // A folder not ending with a separator gets one. Returns true.
    bool SetFolderAndTag(const std::string& folder, const std::string& tag);
    // Level 255 always passes; any other passes when it shares a bit with the mask.
    bool IsLevelEnabled(unsigned level) const;

    bool WriteLog(int logFileId, const char* sourceFile, int sourceLine, unsigned level, const char* format, ...)
        MODULES_PRINTF_LIKE(6, 7);
    bool WriteLogV(int logFileId, const char* sourceFile, int sourceLine, unsigned level, const char* format,
                   va_list args) MODULES_PRINTF_LIKE(6, 0);
    bool WriteHex(int logFileId, const char* sourceFile, int sourceLine, unsigned level, const std::uint8_t* bytes,
                  std::size_t length);
    // Bit i is set when the character i places from the right end is not '0'; at most 16 characters.
    bool SetMaskFromText(const char* text);

    std::uint16_t GetLevelMask() const { return levelMask_; }
    const std::string& GetFolder() const { return folder_; }
    const std::string& GetTag() const { return tag_; }
    std::uint32_t GetEntryNumber() const;
    void SetEcho(bool echo) { echo_ = echo; }
    void SetLocalTimeSource(LocalTimeSource source);

private:
    const LOGCONSTDATA* table_ = nullptr;
    mutable std::mutex mutex_;
    int count_ = 0;
    std::uint16_t levelMask_ = 0;
    std::string folder_;
    std::string tag_;
    std::uint32_t entryNumber_ = 0;
    bool echo_ = false;
    LocalTimeSource localTime_;
};

// The hex dump text shared by the logger and the modules: 16 bytes a line, each "%02X ", then
// " - ", then each byte itself when printable or '.', then a line feed.
std::string FormatHexDump(const std::uint8_t* bytes, std::size_t length);

// printf-style formatting into a string.
std::string FormatTextV(const char* format, va_list args) MODULES_PRINTF_LIKE(1, 0);

}  // namespace modules
