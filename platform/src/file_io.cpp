#include "platform/file_io.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

bool WriteAllFd(int fd, const void* data, uint64_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const size_t chunk = size > (uint64_t{1} << 30) ? (size_t{1} << 30) : static_cast<size_t>(size);
        const ssize_t w = ::write(fd, p, chunk);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        size -= static_cast<uint64_t>(w);
    }
    return true;
}

}  // namespace platform
