#pragma once
// A pseudo-terminal pair for tests: the master plays the far end, a raw slave descriptor stays open
// on its behalf (as a phone's driver would), and a COM<n> link names the slave.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/serial_device.h"

namespace testpty {

class PtyPair {
public:
    explicit PtyPair(const std::string& linkPath = {}) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("posix_openpt");
        slavePath_ = ::ptsname(master_);
        keeper_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (keeper_ < 0) throw std::runtime_error("open slave");
        platform::ConfigureRawLine(keeper_, {});
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        if (!linkPath.empty() && ::symlink(slavePath_.c_str(), linkPath.c_str()) != 0) throw std::runtime_error("symlink");
    }
    ~PtyPair() {
        CloseMaster();
        if (keeper_ >= 0) ::close(keeper_);
    }
    const std::string& slavePath() const { return slavePath_; }
    int master() const { return master_; }
    void CloseMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    void Write(const std::vector<uint8_t>& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t w = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (w > 0) done += static_cast<size_t>(w);
        }
    }
    // Whatever the master can read now.
    std::vector<uint8_t> ReadNow() const {
        std::vector<uint8_t> out;
        uint8_t buf[4096];
        for (;;) {
            const ssize_t r = ::read(master_, buf, sizeof buf);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    // The line speed the slave side was set to, as the far end sees it.
    speed_t MasterSpeed() const {
        termios t{};
        ::tcgetattr(master_, &t);
        return ::cfgetospeed(&t);
    }

private:
    int master_ = -1;
    int keeper_ = -1;
    std::string slavePath_;
};

// Descriptors of this process that refer to path (after resolving links).
inline int OpenDescriptorsOf(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    std::string resolved = n > 0 ? std::string(target, static_cast<size_t>(n)) : path;
    if (n > 0 && resolved[0] != '/') resolved = path.substr(0, path.rfind('/') + 1) + resolved;
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t m = ::readlink(link.c_str(), target, sizeof target - 1);
        if (m > 0 && std::string(target, static_cast<size_t>(m)) == resolved) ++count;
    }
    return count;
}

}  // namespace testpty
