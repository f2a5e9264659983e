/*
 * Creates a pseudo-terminal pair and publishes its slave side in a folder as a COM link with a
 * descriptor file beside it. Opening goes in steps: the pair, raw mode, the claim on a number,
 * then the descriptor. Each failed step calls close(), which copes with a half-open port, and then
 * throws, so a port is either fully published or closed.
 */
#include "pty_port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "platform/serial_device.h"

namespace phonesim {
namespace {

std::runtime_error SysError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

void WriteDescriptor(const std::string& path, int com, const std::string& tty, const PortIdentity& id) {
    char text[512];
    int n = std::snprintf(text, sizeof text,
                          "vendor_id=%04x\nproduct_id=%04x\ninterface=%d\nparent=%s\nclass=%s\ncom=%d\ntty=%s\n",
                          id.vendorId, id.productId, id.interfaceNumber, id.parentKey.c_str(),
                          id.deviceClass.c_str(), com, tty.c_str());
    // snprintf returns the length the whole text needs, so 512 or more means it was cut to fit the
    // buffer.
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) throw std::runtime_error("descriptor too long");
    // Written whole under a temporary name, so a reader never sees half a descriptor.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw SysError("cannot write " + tmp);
    bool ok = platform::WriteAllFd(fd, text, static_cast<size_t>(n));
    ::close(fd);
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw SysError("cannot write " + path);
    }
}

}  // namespace

void PtyPort::open(const std::string& dir, int com, const std::set<int>& avoid, const PortIdentity& identity) {
    close();
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) throw SysError("posix_openpt");
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
        close();
        throw SysError("pty set-up");
    }
    tty_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) {
        close();
        throw SysError("cannot open " + tty_);
    }
    // A new slave is cooked and echoes; a phone port is a raw byte pipe.
    if (!platform::ConfigureRawLine(slave_, {})) {
        close();
        throw SysError("tcsetattr " + tty_);
    }
    // A full pty must give EAGAIN instead of blocking the phone while the host is not reading.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);

    // symlink() either claims the number or fails with EEXIST, so phones sharing a folder never
    // take the same number.
    for (int n = com ? com : 1; n <= (com ? com : 99); ++n) {
        if (!com && avoid.count(n)) continue;
        std::string link = dir + "/COM" + std::to_string(n);
        if (::symlink(tty_.c_str(), link.c_str()) == 0) {
            com_ = n;
            link_ = link;
            break;
        }
        if (errno != EEXIST) {
            // close() makes system calls that can change errno, which SysError() reads for its
            // message.
            int saved = errno;
            close();
            errno = saved;
            throw SysError("cannot create " + link);
        }
    }
    if (!com_) {
        close();
        throw std::runtime_error(com ? "COM" + std::to_string(com) + " is taken in " + dir
                                     : "no free COM number in " + dir);
    }
    // Set before the file is written, so that close() also removes it if writing fails.
    desc_ = link_ + ".desc";
    try {
        WriteDescriptor(desc_, com_, tty_, identity);
    } catch (...) {
        close();
        throw;
    }
}

void PtyPort::close() {
    // The descriptor goes before the link: once the link is gone, another phone can claim the
    // number and write a descriptor under this same name.
    if (!desc_.empty()) ::unlink(desc_.c_str());
    if (!link_.empty()) ::unlink(link_.c_str());
    desc_.clear();
    link_.clear();
    com_ = 0;
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    slave_ = master_ = -1;
    tty_.clear();
}

int PtyPort::unreadByHost() const {
    int n = 0;
    if (slave_ < 0 || ioctl(slave_, FIONREAD, &n) != 0) return 0;
    return n;
}

// Gives 0 for a closed port and for a speed with no known bit rate.
unsigned PtyPort::lineRate() const {
    termios tio{};
    if (master_ < 0 || tcgetattr(master_, &tio) != 0) return 0;
    return platform::BitRateOfSpeed(cfgetospeed(&tio)).value_or(0);
}

}  // namespace phonesim
