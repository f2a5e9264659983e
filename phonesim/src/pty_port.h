#pragma once
// One USB function of the simulated phone: a pty pair whose slave is published as a COM<n> link
// (plus its descriptor) in the port folder. The phone keeps a slave fd of its own open, so the
// host can close and reopen the port without the master seeing a hang-up.
#include <cstdint>
#include <set>
#include <string>

namespace phonesim {

struct PortIdentity {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    int interfaceNumber = 0;
    std::string parentKey;
    std::string deviceClass;  // "Modem" or "Ports"
};

class PtyPort {
public:
    PtyPort() = default;
    ~PtyPort() { close(); }
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    // Opens the pair (raw slave at 115200) and publishes it as COM<com> in dir, or as the first
    // free number in 1..99 outside avoid when com is 0. Throws std::runtime_error on failure.
    void open(const std::string& dir, int com, const std::set<int>& avoid, const PortIdentity& identity);
    // Removes the link and descriptor, then closes both fds.
    void close();
    bool isOpen() const { return master_ >= 0; }

    int masterFd() const { return master_; }
    int com() const { return com_; }
    const std::string& linkPath() const { return link_; }
    const std::string& ttyPath() const { return tty_; }
    // The rate the host set on its side (the master's termios mirror the slave's).
    unsigned lineRate() const;
    // Bytes written to the host that it has not read yet.
    int unreadByHost() const;

private:
    int master_ = -1;
    int slave_ = -1;
    int com_ = 0;
    std::string link_, desc_, tty_;
};

}  // namespace phonesim
