#include "platform/private_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace platform {

int OpenPrivateFileForWrite(const std::string& path, bool truncate, bool append, bool create) {
    // O_NONBLOCK: opening a FIFO without a reader fails at once instead of waiting for one.
    int flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    if (create) flags |= O_CREAT;
    if (append) flags |= O_APPEND;
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    const bool fits = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
    const bool narrowed = fits && ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
    const bool emptied = narrowed && (!truncate || ::ftruncate(fd, 0) == 0);
    const int fl = emptied ? ::fcntl(fd, F_GETFL) : -1;
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

ReplacingFile::~ReplacingFile() { Abort(); }

bool ReplacingFile::Open(const std::string& destination) {
    Abort();
    if (destination.empty() || destination.back() == '/') return false;
    const size_t slash = destination.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : destination.substr(0, slash));
    // A short name of its own: the destination's name may already be as long as names can be.
    std::string pattern = folder + (folder.back() == '/' ? "" : "/") + ".phoneupd-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600, created new
    if (fd < 0) return false;
    fd_ = fd;
    temp_ = name.data();
    destination_ = destination;
    folder_ = folder;
    return true;
}

bool ReplacingFile::Commit() {
    if (fd_ < 0) return false;
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed || ::rename(temp_.c_str(), destination_.c_str()) != 0) {
        ::unlink(temp_.c_str());
        temp_.clear();
        return false;
    }
    temp_.clear();
    // Makes the rename itself durable; a folder that cannot be synced does not undo the file.
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void ReplacingFile::Abort() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

}  // namespace platform
