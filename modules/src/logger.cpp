#include "modules/logger.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/file_io.h"
#include "platform/private_file.h"

namespace modules {

namespace {

constexpr std::size_t kMaxPathLength = 1023;
// Tries to find the current file at a path that other processes keep rotating.
constexpr int kOpenAttempts = 16;
const char* const kWeekdays[7] = {"SO", "MO", "DI", "MI", "DO", "FR", "SA"};

std::tm SystemLocalTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) local = std::tm{};
    return local;
}

std::string NormaliseFolder(const std::string& folder) {
    // An empty folder means the working directory, never the file system root.
    if (folder.empty()) return "./";
    std::string result = folder;
    if (result.back() == '\\') {
        result.back() = '/';
    } else if (result.back() != '/') {
        result.push_back('/');
    }
    return result;
}

std::string Format(const char* format, ...) MODULES_PRINTF_LIKE(1, 2);
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatTextV(format, args);
    va_end(args);
    return text;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void LockFile(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

// Opens the log file at path for appending and locks it, making sure the locked file is still the
// one at the path: another process may have moved it aside between our open and our lock.
int OpenLocked(const std::string& path) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const int fd = platform::OpenPrivateFileForWrite(path, false, true);
        if (fd < 0) return -1;
        LockFile(fd);
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && SameFile(opened, named)) return fd;
        ::close(fd);
    }
    return -1;
}

}  // namespace

std::string FormatTextV(const char* format, va_list args) {
    if (format == nullptr) return std::string();
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) return std::string();
    if (static_cast<std::size_t>(needed) < sizeof small) return std::string(small, static_cast<std::size_t>(needed));
    std::vector<char> large(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(large.data(), large.size(), format, args);
    return std::string(large.data(), static_cast<std::size_t>(needed));
}

std::string FormatHexDump(const std::uint8_t* bytes, std::size_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    if (bytes == nullptr) return text;
    for (std::size_t start = 0; start < length; start += 16) {
        const std::size_t end = length - start < 16 ? length : start + 16;
        for (std::size_t i = start; i < end; ++i) {
            text.push_back(kHex[bytes[i] >> 4]);
            text.push_back(kHex[bytes[i] & 0x0F]);
            text.push_back(' ');
        }
        text += " - ";
        for (std::size_t i = start; i < end; ++i) {
            text.push_back(bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.');
        }
        text.push_back('\n');
    }
    return text;
}

CLogger::CLogger(const std::string& folder, std::uint16_t levelMask, const std::string& tag)
    : levelMask_(levelMask), folder_(NormaliseFolder(folder)), tag_(tag) {}

CLogger::CLogger(const std::string& folder, const LOGCONSTDATA* table, int count, std::uint16_t levelMask,
                 const std::string& tag)
    : table_(table), count_(count), levelMask_(levelMask), folder_(NormaliseFolder(folder)), tag_(tag) {}

void CLogger::AttachLogTable(const LOGCONSTDATA* table, int count, std::uint16_t levelMask) {
    std::lock_guard<std::mutex> lock(mutex_);
    table_ = table;
    count_ = count;
    levelMask_ = levelMask;
}

bool CLogger::SetFolderAndTag(const std::string& folder, const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    folder_ = NormaliseFolder(folder);
    tag_ = tag;
    return true;
}

bool CLogger::IsLevelEnabled(unsigned level) const { return level == 0x00FF || (level & levelMask_) != 0; }

std::uint32_t CLogger::GetEntryNumber() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entryNumber_;
}

void CLogger::SetLocalTimeSource(LocalTimeSource source) {
    std::lock_guard<std::mutex> lock(mutex_);
    localTime_ = std::move(source);
}

bool CLogger::WriteLog(int logFileId, const char* sourceFile, int sourceLine, unsigned level, const char* format,
                       ...) {
    va_list args;
    va_start(args, format);
    const bool written = WriteLogV(logFileId, sourceFile, sourceLine, level, format, args);
    va_end(args);
    return written;
}

bool CLogger::WriteLogV(int logFileId, const char* sourceFile, int sourceLine, unsigned level, const char* format,
                        va_list args) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (table_ == nullptr) {
        std::fputs("\nCLogger::WriteLog(): No LOGCONSTDATA attached!\n", stderr);
        return false;
    }
    // Also refuses every id when the table was given a negative count.
    if (logFileId < 0 || logFileId >= count_) {
        std::fprintf(stderr, "\nCLogger::WriteLog(): Invalid LogFileID <%d not in [%d..%d]\n", logFileId, 0,
                     count_ - 1);
        return false;
    }
    if (!IsLevelEnabled(level)) return true;

    const LOGCONSTDATA& entry = table_[logFileId];
    const std::tm now = localTime_ ? localTime_() : SystemLocalTime();
    const long long year = static_cast<long long>(now.tm_year) + 1900;
    const std::string name = entry.fileName != nullptr ? entry.fileName : "";
    const std::string path = entry.sizeLimit != 0
                                 ? folder_ + name
                                 : Format("%s%s_%04lld%02d%02d", folder_.c_str(), name.c_str(), year, now.tm_mon + 1,
                                          now.tm_mday);
    // A longer name would have been cut to a different file; it is refused instead.
    int fd = name.empty() || path.size() > kMaxPathLength ? -1 : OpenLocked(path);
    if (fd < 0) {
        std::fprintf(stderr, "\nCLogger::WriteLog(): Error opening %s!\n", path.c_str());
        return false;
    }

    struct stat st {};
    if (entry.sizeLimit > 0 && ::fstat(fd, &st) == 0 && st.st_size > entry.sizeLimit) {
        static const char kFull[] = "@@@ Max. logfile size. Creating new logfile...\n";
        platform::WriteAllFd(fd, kFull, sizeof kFull - 1);
        // rename replaces an older "_old" file in one step and never follows a link there. When
        // it fails the file keeps growing and the next entry tries again.
        const std::string old = path + "_old";
        if (::rename(path.c_str(), old.c_str()) == 0) {
            // Our lock on the moved file is kept until the new one is ours, so the other writers
            // waiting for it find the new file at the path when they get it.
            const int fresh = OpenLocked(path);
            ::close(fd);
            fd = fresh;
            if (fd < 0) return false;
        }
    }

    const int weekday = now.tm_wday >= 0 && now.tm_wday < 7 ? now.tm_wday : 0;
    const std::string text = FormatTextV(format, args);
    const std::string header = Format("[%s] %s %02d.%02d.%04lld %02d:%02d:%02d [%04X] file %s, line %d\n",
                                      tag_.c_str(), kWeekdays[weekday], now.tm_mday, now.tm_mon + 1, year,
                                      now.tm_hour, now.tm_min, now.tm_sec, static_cast<unsigned>(entryNumber_),
                                      sourceFile != nullptr ? sourceFile : "", sourceLine);
    // One append for the whole entry, so writers in other processes never split it.
    const std::string whole = header + text + "\n\n";
    const bool written = platform::WriteAllFd(fd, whole.data(), whole.size());
    ::close(fd);
    if (!written) return false;

    if (echo_) std::fprintf(stdout, "\n%s%s\n", header.c_str(), text.c_str());
    ++entryNumber_;
    return true;
}

bool CLogger::WriteHex(int logFileId, const char* sourceFile, int sourceLine, unsigned level,
                       const std::uint8_t* bytes, std::size_t length) {
    if (!IsLevelEnabled(level)) return true;
    return WriteLog(logFileId, sourceFile, sourceLine, level, "%s", FormatHexDump(bytes, length).c_str());
}

bool CLogger::SetMaskFromText(const char* text) {
    if (text == nullptr) return false;
    const std::string digits = text;
    if (digits.empty()) return true;
    if (digits.size() > 16) return false;
    std::uint16_t mask = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (digits[digits.size() - 1 - i] != '0') mask = static_cast<std::uint16_t>(mask | (1u << i));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    levelMask_ = mask;
    return true;
}

}  // namespace modules
