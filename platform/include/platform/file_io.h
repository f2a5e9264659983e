#pragma once
// Descriptor-level helpers shared by every reader and writer of whole files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// An open descriptor (or -1), closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and tells whether the close succeeded (a write may only fail there).
    bool close() {
        const int fd = release();
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

// Writes every byte (retrying short writes and EINTR, pieces of at most 1 GiB); false on any
// error or a write that makes no progress.
bool WriteAllFd(int fd, const void* data, uint64_t size);

enum class OpenReadResult { Ok, OpenFailed, NotRegular, TooLarge };

// Opens a file for reading without blocking (a FIFO or a device never stalls the caller) and
// accepts it only when it is a regular file of at most maxSize bytes. On Ok, fd is open (blocking
// again, close-on-exec) and size holds the file's size at the open; otherwise fd is -1.
OpenReadResult OpenRegularFileForRead(const std::string& path, uint64_t maxSize, int& fd, uint64_t& size);

// Reads a whole regular file of at most maxSize bytes, as opened above. A file that grows while
// it is read is refused as too large; one that shrinks gives the bytes that were there.
OpenReadResult ReadRegularFile(const std::string& path, uint64_t maxSize, std::vector<uint8_t>& out);

// The same for a name relative to an open folder (dir); noFollow refuses a link at that name
// (OpenFailed with errno ELOOP). A failed open leaves the open call's errno.
OpenReadResult OpenRegularFileForReadAt(int dir, const std::string& name, bool noFollow, uint64_t maxSize, int& fd,
                                        uint64_t& size);
OpenReadResult ReadRegularFileAt(int dir, const std::string& name, bool noFollow, uint64_t maxSize,
                                 std::vector<uint8_t>& out);

}  // namespace platform
