/*
 * Drives one terminal device through a non-blocking descriptor: Open locks it and checks that it
 * is a terminal, Configure puts it in raw mode, and Read, Write and the Wait calls then move
 * bytes. The descriptor lives in fd_, where -1 means closed. Read and Write return at once, with 0
 * meaning that nothing moved yet, so a caller pairs them with WaitReadable or WaitWritable. A
 * device found gone while reading, writing or waiting is recorded through markVanished, and the
 * next successful Open clears that state.
 */
#include "platform/serial_device.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {
namespace {

struct RateEntry { uint32_t rate; speed_t speed; };
// On Linux the B constants are codes, not the rates themselves, hence the table. SpeedConstantFor
// and BitRateOfSpeed both search it, so one new row serves both directions and a rate without a
// row is refused.
constexpr RateEntry kRates[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {921600, B921600},   {1000000, B1000000},
    {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
};

// Anything outside 5 to 7 gives CS8, but ConfigureRawLine refuses sizes outside 5 to 8 before it
// asks.
tcflag_t dataBitsFlag(int bits) {
    switch (bits) {
        case 5: return CS5;
        case 6: return CS6;
        case 7: return CS7;
        default: return CS8;
    }
}

// Errors after which the device is gone (unplugged, far end closed) rather than merely busy.
bool deviceLost(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

// Modem-line ioctls: pseudo-terminals answer ENOTTY or EINVAL, which is no failure of ours.
bool modemLine(int fd, unsigned long request, int bit) {
    // TIOCMBIS and TIOCMBIC change only the bits in the mask, so setting RTS leaves DTR as it was.
    if (::ioctl(fd, request, &bit) == 0) return true;
    return errno == ENOTTY || errno == EINVAL;
}

}  // namespace

std::optional<unsigned> SpeedConstantFor(uint32_t bitRate) {
    for (const auto& r : kRates)
        if (r.rate == bitRate) return r.speed;
    return std::nullopt;
}

std::optional<uint32_t> BitRateOfSpeed(unsigned speedConstant) {
    for (const auto& r : kRates)
        if (r.speed == speedConstant) return r.rate;
    return std::nullopt;
}

SerialDevice::~SerialDevice() { Close(); }

SerialDevice::OpenResult SerialDevice::Open(const std::string& path, int* errnoOut) {
    Close();
    auto fail = [&](OpenResult r, int err) {
        if (errnoOut) *errnoOut = err;
        return r;
    };
    // O_NOCTTY keeps the port from becoming our controlling terminal, O_NONBLOCK keeps open from
    // waiting for carrier, and O_CLOEXEC keeps the descriptor, and the lock with it, out of
    // programs started by exec.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return fail(err == ENOENT || err == ENXIO || err == ENODEV ? OpenResult::Missing
                    : err == EBUSY || err == EACCES                ? OpenResult::Busy
                                                                   : OpenResult::Failed,
                    err);
    }
    // flock is taken before TIOCEXCL so a refused open never changes the other holder's device.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(err == EWOULDBLOCK ? OpenResult::Busy : OpenResult::Failed, err);
    }
    // tcgetattr fails on anything that is no terminal, so it serves as the type test; the settings
    // it reads are dropped.
    termios probe{};
    if (::tcgetattr(fd, &probe) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(OpenResult::NotATerminal, err);
    }
    // A refused TIOCEXCL does not fail the open, since the flock is already held. The flag only
    // tells Close whether there is something to undo.
    exclusiveSet_ = ::ioctl(fd, TIOCEXCL) == 0;
    fd_ = fd;
    vanished_.store(false);
    if (errnoOut) *errnoOut = 0;
    return OpenResult::Ok;
}

void SerialDevice::Close() {
    // The exchange hands the descriptor to one caller, so a second Close, or the destructor after
    // a Close, finds -1 and does nothing.
    const int fd = fd_.exchange(-1);
    if (fd < 0) return;
    // The exclusive flag outlives our descriptor while another one (the phone side of a
    // pseudo-terminal) keeps the line open, so clear it or we could not reopen as non-root.
    if (exclusiveSet_) ::ioctl(fd, TIOCNXCL);
    exclusiveSet_ = false;
    ::close(fd);
}

bool ConfigureRawLine(int fd, const LineSettings& s) {
    if (fd < 0) return false;
    const auto speed = SpeedConstantFor(s.bitRate);
    // Settings are checked before the device is touched, so bad ones leave the line as it was.
    if (!speed || s.dataBits < 5 || s.dataBits > 8 || (s.stopBits != 1 && s.stopBits != 2)) return false;
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return false;
    ::cfmakeraw(&t);
    // CSIZE is a field of several bits and cfmakeraw has just set it to CS8, so it must be cleared
    // before another size is or-ed in. Stop bits and hardware flow control left by an earlier user
    // go as well.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // CREAD turns the receiver on; CLOCAL ignores carrier, so a cable without that line does not
    // look like a hang-up.
    t.c_cflag |= dataBitsFlag(s.dataBits) | CREAD | CLOCAL;
    if (s.parity != Parity::None) t.c_cflag |= PARENB | (s.parity == Parity::Odd ? PARODD : 0);
    if (s.stopBits == 2) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNBRK | BRKINT | PARMRK | INLCR | IGNCR | ICRNL);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, *speed) != 0 || ::cfsetospeed(&t, *speed) != 0) return false;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return false;
    // tcsetattr succeeds when any one change took; read back the essentials.
    termios back{};
    // Output speed and character size decide the result; parity and stop bits are not compared.
    return ::tcgetattr(fd, &back) == 0 && ::cfgetospeed(&back) == *speed && (back.c_cflag & CSIZE) == dataBitsFlag(s.dataBits);
}

bool SerialDevice::Configure(const LineSettings& s) { return ConfigureRawLine(fd_, s); }

// Reads the current settings and changes the speed alone, so the raw mode and framing from
// Configure stay. TCSANOW does not wait for queued output, so bytes still in the queue may leave
// at the new rate.
bool SerialDevice::SetBitRate(uint32_t bitRate) {
    const auto speed = SpeedConstantFor(bitRate);
    termios t{};
    if (fd_ < 0 || !speed || ::tcgetattr(fd_, &t) != 0) return false;
    if (::cfsetispeed(&t, *speed) != 0 || ::cfsetospeed(&t, *speed) != 0) return false;
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return false;
    termios back{};
    return ::tcgetattr(fd_, &back) == 0 && ::cfgetospeed(&back) == *speed;
}

// Also nullopt when the line runs at a speed that has no row in kRates.
std::optional<uint32_t> SerialDevice::GetBitRate() const {
    termios t{};
    if (fd_ < 0 || ::tcgetattr(fd_, &t) != 0) return std::nullopt;
    return BitRateOfSpeed(::cfgetospeed(&t));
}

bool SerialDevice::SetRts(bool on) { return fd_ >= 0 && modemLine(fd_, on ? TIOCMBIS : TIOCMBIC, TIOCM_RTS); }
bool SerialDevice::SetDtr(bool on) { return fd_ >= 0 && modemLine(fd_, on ? TIOCMBIS : TIOCMBIC, TIOCM_DTR); }

bool SerialDevice::Purge(PurgeQueue which) {
    if (fd_ < 0) return false;
    const int q = which == PurgeQueue::Input ? TCIFLUSH : which == PurgeQueue::Output ? TCOFLUSH : TCIOFLUSH;
    return ::tcflush(fd_, q) == 0;
}

// -1 means closed or a failed query, so it stays distinct from 0, an empty queue.
long SerialDevice::InputQueued() const {
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0) return -1;
    return n;
}

long SerialDevice::OutputQueued() const {
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &n) != 0) return -1;
    return n;
}

long SerialDevice::Read(uint8_t* buffer, size_t size) {
    // Copied once, so the read and the poll below use the same descriptor number even if fd_
    // changes in between.
    const int fd = fd_;
    if (fd < 0) return -1;
    if (size == 0) return 0;
    const ssize_t r = ::read(fd, buffer, size);
    if (r > 0) return r;
    if (r < 0) {
        // No data yet and an interrupted call both count as 0, so the caller just waits and tries
        // again. Other errors give -1, but only those of a lost device mark it vanished.
        if (errno == EAGAIN || errno == EINTR) return 0;
        if (deviceLost(errno)) markVanished();
        return -1;
    }
    // With VMIN = VTIME = 0 a terminal reads 0 when it is merely empty; only a hang-up makes it
    // end-of-file.
    pollfd p{fd, POLLIN, 0};
    // A timeout of 0 asks for the state without waiting; poll reports the three error bits even
    // though only POLLIN was requested.
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        markVanished();
        return -1;
    }
    return 0;
}

long SerialDevice::Write(const uint8_t* bytes, size_t size) {
    const int fd = fd_;
    if (fd < 0) return -1;
    if (size == 0) return 0;
    const ssize_t w = ::write(fd, bytes, size);
    // The count may be short: with 100 bytes given and room for 60 this returns 60, and the caller
    // sends the other 40 later.
    if (w >= 0) return w;
    if (errno == EAGAIN || errno == EINTR) return 0;
    if (deviceLost(errno)) markVanished();
    return -1;
}

WaitResult SerialDevice::waitFor(short events, int timeoutMs, int wakeFd) {
    const int fd = fd_;
    if (fd < 0) return WaitResult::Error;
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    int r;
    // A negative timeout is taken as 0, not as poll's endless wait.
    do r = ::poll(p, count, timeoutMs < 0 ? 0 : timeoutMs);
    while (r < 0 && errno == EINTR);
    if (r < 0) return WaitResult::Error;
    if (r == 0) return WaitResult::Timeout;
    // The wake descriptor is looked at first, so a wake wins over a readable device. Nothing is
    // read from it here; whoever owns it must drain it, or the next wait returns Woken again.
    if (count == 2 && p[1].revents != 0) return WaitResult::Woken;
    // Queued input is of no use to a writer, so WaitWritable reports Vanished on a hang-up even
    // when bytes are left to read.
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // Data still queued before a hang-up is readable first.
        if ((events & POLLIN) && (p[0].revents & POLLIN) && InputQueued() > 0) return WaitResult::Ready;
        markVanished();
        return WaitResult::Vanished;
    }
    return WaitResult::Ready;
}

WaitResult SerialDevice::WaitReadable(int timeoutMs) { return waitFor(POLLIN, timeoutMs); }
WaitResult SerialDevice::WaitReadable(int timeoutMs, int wakeFd) { return waitFor(POLLIN, timeoutMs, wakeFd); }
WaitResult SerialDevice::WaitWritable(int timeoutMs) { return waitFor(POLLOUT, timeoutMs); }

}  // namespace platform
