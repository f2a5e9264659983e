/*
 * Reads whole regular files into memory under a size limit and writes whole buffers to a
 * descriptor. The plain path functions hand AT_FDCWD to their At versions, and ReadRegularFileAt
 * opens through OpenRegularFileForReadAt. The type and size checks look at the opened descriptor,
 * not the path, so the file examined is the file read. After an Ok from an open function the
 * caller owns fd; after another result fd is -1 and size is 0.
 */
#include "platform/file_io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool WriteAllFd(int fd, const void* data, uint64_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // One call asks for at most 1 GiB, so the count also fits a 32-bit size_t; 3 GiB take at
        // least three rounds.
        const size_t chunk = size > (uint64_t{1} << 30) ? (size_t{1} << 30) : static_cast<size_t>(size);
        const ssize_t w = ::write(fd, p, chunk);
        if (w < 0 && errno == EINTR) continue;
        // Zero counts as failure, since retrying it could loop forever. Part of the data may
        // already be written by then.
        if (w <= 0) return false;
        p += w;
        size -= static_cast<uint64_t>(w);
    }
    return true;
}

OpenReadResult OpenRegularFileForRead(const std::string& path, uint64_t maxSize, int& fd, uint64_t& size) {
    return OpenRegularFileForReadAt(AT_FDCWD, path, false, maxSize, fd, size);
}

OpenReadResult OpenRegularFileForReadAt(int dir, const std::string& name, bool noFollow, uint64_t maxSize, int& fd,
                                        uint64_t& size) {
    fd = -1;
    size = 0;
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting for one.
    const int f = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (f < 0) return OpenReadResult::OpenFailed;
    struct stat st {};
    if (::fstat(f, &st) != 0) {
        ::close(f);
        return OpenReadResult::OpenFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(f);
        return OpenReadResult::NotRegular;
    }
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxSize) {
        ::close(f);
        return OpenReadResult::TooLarge;
    }
    const int flags = ::fcntl(f, F_GETFL);
    // The flag was needed only for the open; callers get a descriptor with O_NONBLOCK cleared.
    if (flags < 0 || ::fcntl(f, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(f);
        return OpenReadResult::OpenFailed;
    }
    fd = f;
    size = static_cast<uint64_t>(st.st_size);
    return OpenReadResult::Ok;
}

OpenReadResult ReadRegularFile(const std::string& path, uint64_t maxSize, std::vector<uint8_t>& out) {
    return ReadRegularFileAt(AT_FDCWD, path, false, maxSize, out);
}

OpenReadResult ReadRegularFileAt(int dir, const std::string& name, bool noFollow, uint64_t maxSize,
                                 std::vector<uint8_t>& out) {
    out.clear();
    int fd = -1;
    uint64_t size = 0;
    const OpenReadResult opened = OpenRegularFileForReadAt(dir, name, noFollow, maxSize, fd, size);
    if (opened != OpenReadResult::Ok) return opened;
    OpenReadResult result = OpenReadResult::Ok;
    // Room for one byte past the limit tells a file that grew too large from one that did not.
    const uint64_t room = maxSize < UINT64_MAX ? maxSize + 1 : maxSize;
    // The size from fstat is only a first guess. A 40-byte file with maxSize 100 starts with 41
    // bytes, so the read that returns 0 fits without growing the buffer.
    out.resize(static_cast<size_t>(size < room ? size + 1 : room));
    size_t have = 0;
    for (;;) {
        if (have == out.size()) {
            if (have >= room) {
                result = OpenReadResult::TooLarge;
                break;
            }
            // Doubles the buffer, by at least 64 KiB, but never beyond room.
            out.resize(static_cast<size_t>(std::min<uint64_t>(room, have + std::max<uint64_t>(have, 65536))));
        }
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = OpenReadResult::OpenFailed;
            break;
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    if (result != OpenReadResult::Ok) {
        out.clear();
        return result;
    }
    out.resize(have);
    return OpenReadResult::Ok;
}

}  // namespace platform
