#include "driverinst/find_in_files.h"

#include "platform/file_io.h"
#include "store_files.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <regex.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace driverinst {

namespace {

constexpr std::size_t kReadChunk = 8192;

// Reads a file line by line through a fixed buffer, as the installer always has: CR dropped, LF
// kept, lines longer than the limit split, the rest coming as the next line. Owns the file, so a
// report sink that throws leaves no descriptor behind.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader() { ::close(fd_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // False at the end of the file or on a read error with nothing collected. A last line without
    // a line feed still counts as a line.
    bool ReadLine(std::string& line, std::size_t maxLength) {
        line.clear();
        for (;;) {
            if (next_ == unread_) {
                if (!Refill()) return !line.empty();
            }
            const char c = buffer_[next_++];
            if (c == '\r') continue;
            line.push_back(c);
            if (c == '\n' || line.size() >= maxLength) return true;
        }
    }

private:
    bool Refill() {
        next_ = unread_ = 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // a read error ends the file like its end
            unread_ = static_cast<std::size_t>(n);
            return true;
        }
    }

    int fd_;
    char buffer_[kReadChunk];
    std::size_t unread_ = 0;
    std::size_t next_ = 0;
};

// Windows masks know only "*" and "?"; everything else, fnmatch's brackets and escapes too, is
// taken literally.
std::string MaskToGlob(const std::string& mask) {
    std::string glob;
    for (const char c : mask) {
        if (c == '[' || c == ']' || c == '\\') glob.push_back('\\');
        glob.push_back(c);
    }
    return glob;
}

// The installer's patterns are written in the classic syntax where a backslash makes the next
// character literal ("\V" is V); POSIX extended syntax refuses or reinterprets some of those, so
// escapes of ordinary characters become the characters themselves. Inside brackets a backslash is
// literal in both. False when the pattern ends in a lone backslash.
bool ClassicToExtended(const std::string& pattern, std::string& out) {
    static const char kSpecial[] = ".[]()*+?{}|^$\\";
    out.clear();
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i++];
        if (c == '[') {
            out.push_back(c);
            if (i < pattern.size() && pattern[i] == '^') out.push_back(pattern[i++]);
            if (i < pattern.size() && pattern[i] == ']') out.push_back(pattern[i++]);
            while (i < pattern.size() && pattern[i] != ']') out.push_back(pattern[i++]);
            if (i < pattern.size()) out.push_back(pattern[i++]);
        } else if (c == '\\') {
            if (i == pattern.size()) return false;
            const char literal = pattern[i++];
            if (literal != '\0' && std::strchr(kSpecial, literal) != nullptr) out.push_back('\\');
            out.push_back(literal);
        } else {
            out.push_back(c);
        }
    }
    return true;
}

// The names of a folder without "." and "..", ordered as Windows lists them: case ignored first.
// followLink: whether the folder itself may be reached through a symbolic link.
bool ListDirectory(const std::string& path, bool followLink, std::vector<detail::Entry>& entries) {
    const detail::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
    if (!dir.valid() || !detail::ListFolder(dir.get(), entries)) return false;
    std::sort(entries.begin(), entries.end(), [](const detail::Entry& a, const detail::Entry& b) {
        const int folded = ::strcasecmp(a.name.c_str(), b.name.c_str());
        return folded != 0 ? folded < 0 : a.name < b.name;
    });
    return true;
}

}  // namespace

struct CFindInFiles::Impl {
    std::string startDirectory;
    std::string fileMasks;
    int flags = 0;
    std::vector<FindHit> hits;
    int hitCount = 0;
    regex_t compiled{};
    bool haveCompiled = false;

    // The current search.
    const std::string* pattern = nullptr;
    FindReport report;
    const std::atomic<bool>* cancel = nullptr;
    std::vector<std::string> globs;  // the masks in fnmatch form, in list order

    ~Impl() { FreeCompiled(); }

    void FreeCompiled() {
        if (haveCompiled) ::regfree(&compiled);
        haveCompiled = false;
    }

    void Compile(const std::string& text) {
        FreeCompiled();
        std::string extended;
        // A pattern the engine refuses leaves the substring test alone, which is what finds the
        // installer's hardware ids anyway.
        if (!ClassicToExtended(text, extended)) return;
        haveCompiled = ::regcomp(&compiled, extended.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
    }

    bool Cancelled() const { return cancel != nullptr && cancel->load(); }

    void Output(const std::string& text) const {
        if (report) report(text);
    }

    bool Matches(const std::string& upper) const {
        if (upper.find(*pattern) != std::string::npos) return true;
        if (!(flags & kRegularExpression) || !haveCompiled) return false;
        // REG_STARTEND: the whole line is compared, a NUL byte in it too.
        regmatch_t range[1];
        range[0].rm_so = 0;
        range[0].rm_eo = static_cast<regoff_t>(upper.size());
        return ::regexec(&compiled, upper.c_str(), 1, range, REG_STARTEND) == 0;
    }

    void Search() {
        globs.clear();
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = fileMasks.find(';', start);
            globs.push_back(MaskToGlob(fileMasks.substr(start, end - start)));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        Output("Searching for '");
        Output(*pattern);
        Output("'...\n");
        hitCount = 0;
        SearchDirectory(startDirectory, true);
        if (Cancelled()) {
            Output("Canceled\n");
        } else if (hitCount != 0) {
            Output(std::to_string(hitCount) + " occurrence(s) have been found.\n");
        } else {
            Output("Cannot find the string '");
            Output(*pattern);
            Output("'.\n");
        }
    }

    // A folder that cannot be listed is skipped without a word. Subfolders reached through links
    // are never entered, so a link back up cannot make the walk endless.
    void SearchDirectory(const std::string& directory, bool followLink) {
        std::vector<detail::Entry> entries;
        if (!ListDirectory(directory, followLink, entries)) return;
        for (const std::string& glob : globs) {
            if (Cancelled()) break;
            for (const detail::Entry& entry : entries) {
                if (Cancelled()) break;
                if (::fnmatch(glob.c_str(), entry.name.c_str(), FNM_CASEFOLD) == 0) SearchFile(directory, entry.name);
            }
        }
        if (Cancelled() || !(flags & kSubdirectories)) return;
        for (const detail::Entry& entry : entries) {
            if (Cancelled()) break;
            if (entry.kind == detail::Kind::Folder) SearchDirectory(detail::JoinPath(directory, entry.name), false);
        }
    }

    // Only regular files are read (a link to one too); FIFOs, devices and folders that match a mask
    // are skipped before and after the open, which never blocks.
    void SearchFile(const std::string& directory, const std::string& name) {
        const std::string path = detail::JoinPath(directory, name);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        int fd = -1;
        std::uint64_t size = 0;
        if (platform::OpenRegularFileForRead(path, UINT64_MAX, fd, size) != platform::OpenReadResult::Ok) return;
        LineReader reader(fd);
        std::string line;
        int lineNumber = 0;
        while (!Cancelled() && reader.ReadLine(line, kMaxLine)) {
            ++lineNumber;
            if (!Matches(detail::UpperAscii(line))) continue;
            ++hitCount;
            hits.push_back({directory, name, lineNumber, line});
            Output(directory + "\\" + name + "(" + std::to_string(lineNumber) + "):" + line);
        }
    }
};

CFindInFiles::CFindInFiles(std::string startDirectory, std::string fileMasks, int flags) : impl_(std::make_unique<Impl>()) {
    impl_->startDirectory = std::move(startDirectory);
    impl_->fileMasks = std::move(fileMasks);
    impl_->flags = flags;
}

CFindInFiles::~CFindInFiles() = default;

void CFindInFiles::Find(const std::string& pattern, FindReport report, const std::atomic<bool>* cancel) {
    impl_->report = std::move(report);
    impl_->cancel = cancel;
    impl_->pattern = &pattern;
    if (impl_->flags & kRegularExpression) impl_->Compile(pattern);
    impl_->Search();
    impl_->pattern = nullptr;
    impl_->report = nullptr;
    impl_->cancel = nullptr;
}

FindHit CFindInFiles::GetHit(std::size_t index) const {
    if (index >= impl_->hits.size()) return {};
    return impl_->hits[index];
}

std::size_t CFindInFiles::HitArraySize() const { return impl_->hits.size(); }

int CFindInFiles::HitCount() const { return impl_->hitCount; }

}  // namespace driverinst
