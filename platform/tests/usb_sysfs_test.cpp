// ListUsbFunctionsInSysfs over a sysfs tree that each test builds in its own folder. libudev takes
// devices under /sys only, so the listing runs in a child process that sees the tree at /sys in a
// mount namespace of its own; the machine's /sys is never read or touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "platform/file_io.h"
#include "platform/usb_ports.h"
#include "testsupport/test_env.h"

namespace {

namespace fs = std::filesystem;
using platform::UsbFunction;

// prefix followed by n in decimal.
std::string Numbered(std::string prefix, long n) {
    prefix += std::to_string(n);
    return prefix;
}

// A sysfs tree laid out as the kernel lays out USB serial ports: a USB device with its ids, its
// interfaces, a usb-serial port on an interface and the tty below it, listed in class/tty.
class FakeSysfs {
public:
    explicit FakeSysfs(std::string root) : root_(std::move(root)) {
        for (const char* dir : {"class/tty", "bus/usb", "bus/usb-serial"}) fs::create_directories(path(dir));
    }
    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    // The USB device on port "1-<port>"; returns its folder (relative, as every folder here).
    std::string usbDevice(int port, const std::string& vendorId, const std::string& productId) {
        const std::string dir = Numbered("devices/pci0000:00/0000:00:14.0/usb1/1-", port);
        device(dir, "bus/usb", "DEVTYPE=usb_device\nDRIVER=usb\n");
        write(dir + "/idVendor", vendorId + "\n");
        write(dir + "/idProduct", productId + "\n");
        return dir;
    }
    std::string usbInterface(const std::string& deviceDir, int index, const std::string& number) {
        std::string dir = deviceDir;
        dir += '/';
        dir += fs::path(deviceDir).filename().string();
        dir += Numbered(":1.", index);
        device(dir, "bus/usb", "DEVTYPE=usb_interface\nDRIVER=option\n");
        write(dir + "/bInterfaceNumber", number + "\n");
        return dir;
    }
    // ttyUSB<k> of a USB serial driver below parentDir; returns the tty's folder.
    std::string ttyUsb(const std::string& parentDir, int k) {
        const std::string name = Numbered("ttyUSB", k);
        device(parentDir + "/" + name, "bus/usb-serial", "DRIVER=option1\n");
        return tty(parentDir + "/" + name + "/tty/" + name, name);
    }
    // A tty named name in folder dir, listed in class/tty.
    std::string tty(const std::string& dir, const std::string& name) {
        device(dir, "class/tty", "MAJOR=188\nMINOR=0\nDEVNAME=" + name + "\n");
        link("class/tty/" + name, dir);
        return dir;
    }
    void write(const std::string& relative, const std::string& text) const {
        fs::remove(path(relative));
        testsupport::WriteFile(path(relative), text);
    }
    void fifo(const std::string& relative) const {
        fs::remove(path(relative));
        ASSERT_EQ(::mkfifo(path(relative).c_str(), 0644), 0) << relative;
    }
    // A file that says it holds bytes bytes (sparse, so it costs no disk).
    void huge(const std::string& relative, uintmax_t bytes) const {
        write(relative, "");
        fs::resize_file(path(relative), bytes);
    }
    // A relative link, as sysfs makes them, so the tree works wherever it is mounted.
    void link(const std::string& at, const std::string& target) const {
        fs::remove(path(at));
        fs::create_symlink(fs::relative(path(target), fs::path(path(at)).parent_path()), path(at));
    }

private:
    void device(const std::string& dir, const std::string& subsystem, const std::string& uevent) {
        fs::create_directories(path(dir));
        write(dir + "/uevent", uevent);
        link(dir + "/subsystem", subsystem);
    }
    std::string root_;
};

// "<com>\t<path>\t<vid>\t<pid>\t<interface>\t<parent key>\t<class>" a line.
std::string Encode(const std::vector<UsbFunction>& functions) {
    std::ostringstream out;
    for (const auto& f : functions)
        out << f.com << '\t' << f.devicePath << '\t' << f.vendorId << '\t' << f.productId << '\t' << f.interfaceNumber
            << '\t' << f.parentKey << '\t' << f.deviceClass << '\n';
    return out.str();
}

std::vector<UsbFunction> Decode(const std::string& text) {
    std::vector<UsbFunction> functions;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        UsbFunction f;
        std::string com, vid, pid, number;
        std::getline(fields, com, '\t');
        std::getline(fields, f.devicePath, '\t');
        std::getline(fields, vid, '\t');
        std::getline(fields, pid, '\t');
        std::getline(fields, number, '\t');
        std::getline(fields, f.parentKey, '\t');
        std::getline(fields, f.deviceClass, '\t');
        f.com = std::stoi(com);
        f.vendorId = static_cast<uint16_t>(std::stoi(vid));
        f.productId = static_cast<uint16_t>(std::stoi(pid));
        f.interfaceNumber = std::stoi(number);
        functions.push_back(f);
    }
    return functions;
}

// A private mount namespace for this process: as root directly, else inside a user namespace of
// its own where this user is root.
bool EnterMountNamespace() {
    if (::unshare(CLONE_NEWNS) == 0) return true;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto put = [](const char* file, const std::string& text) {
        const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && platform::WriteAllFd(fd, text.data(), text.size());
        if (fd >= 0) ::close(fd);
        return ok;
    };
    return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", Numbered("0 ", uid) + " 1") &&
           put("/proc/self/gid_map", Numbered("0 ", gid) + " 1");
}

// The child: the tree at /sys, then the listing, written to out as "L" and lines, "N" for
// nullopt, "U<reason>" when no mount namespace may be had or mounts in it are refused, "E<reason>" on
// another failure to set up.
[[noreturn]] void Reply(int out, const std::string& text) {
    platform::WriteAllFd(out, text.data(), text.size());
    ::_exit(0);
}

// A mount the machine refuses (a security module or a container's profile may, even to root in a
// namespace of its own; a chroot whose root is no mount point cannot make it private) means no
// tree to test in. The listing never runs then, so nothing can reach the machine's own /sys.
[[noreturn]] void MountFailed(int out, const char* what) {
    std::string text = "U";
    text += what;
    text += ": ";
    text += std::strerror(errno);
    Reply(out, text);
}

[[noreturn]] void ListInChild(const std::string& root, int out) {
    if (!EnterMountNamespace()) Reply(out, "U");
    // Private first: a bind mount on a shared /sys would reach the machine's own mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) MountFailed(out, "making mounts private");
    if (::mount(root.c_str(), "/sys", nullptr, MS_BIND | MS_REC, nullptr) != 0) MountFailed(out, "mounting the tree at /sys");
    ::setenv("SYSTEMD_DEVICE_VERIFY_SYSFS", "0", 1);
    const auto functions = platform::ListUsbFunctionsInSysfs("/sys");
    std::string text = functions ? "L" : "N";
    if (functions) text += Encode(*functions);
    Reply(out, text);
}

struct ChildListing {
    bool unsupported = false;
    std::string reason;
    std::optional<std::vector<UsbFunction>> functions;
};

// Fails the test when the child hangs (it is killed after a while) or cannot set up.
ChildListing ListAtSys(const FakeSysfs& tree) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        ADD_FAILURE() << "fork";
        return {};
    }
    if (pid == 0) {
        ::close(fds[0]);
        ListInChild(tree.root(), fds[1]);
    }
    ::close(fds[1]);
    std::string text;
    bool hung = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (char buf[4096];;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            hung = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildListing result;
    if (hung) ADD_FAILURE() << "the listing did not finish";
    else if (!text.empty() && text[0] == 'U') {
        result.unsupported = true;
        result.reason = text.substr(1);
    }
    else if (text == "N") result.functions = std::nullopt;
    else if (!text.empty() && text[0] == 'L') result.functions = Decode(text.substr(1));
    else ADD_FAILURE() << "the child could not list: " << text;
    return result;
}

#define LIST_AT_SYS(tree, listing)                                                             \
    const ChildListing listing = ListAtSys(tree);                                              \
    if (listing.unsupported) GTEST_SKIP() << "no mount namespace to mount a tree in may be had on this machine " << listing.reason; \
    ASSERT_TRUE(listing.functions.has_value())

UsbFunction Port(int com, uint16_t vid, uint16_t pid, int number, const std::string& parentDir) {
    return {com, Numbered("/dev/ttyUSB", com - 1), vid, pid, number, "/sys/" + parentDir, "Ports"};
}

void ExpectFunctions(const std::vector<UsbFunction>& actual, const std::vector<UsbFunction>& expected) {
    EXPECT_EQ(Encode(actual), Encode(expected));
}

TEST(UsbSysfs, MissingTtyClassGivesNoList) {
    testsupport::TestEnv env;
    EXPECT_EQ(platform::ListUsbFunctionsInSysfs(env.dir() / "sys"), std::nullopt);
    fs::create_directories(env.dir() / "sys/class/net");
    EXPECT_EQ(platform::ListUsbFunctionsInSysfs(env.dir() / "sys"), std::nullopt);
}

TEST(UsbSysfs, ListsTheUsbSerialTtysOfEachPhone) {
    testsupport::TestEnv env;
    FakeSysfs sys(env.dir() / "sys");
    // Two phones whose ports the kernel numbered in turn, so only the parent tells them apart.
    const std::string a = sys.usbDevice(1, "05c6", "6000");
    const std::string b = sys.usbDevice(2, "05C6", "3197");
    sys.ttyUsb(sys.usbInterface(a, 0, "00"), 0);
    sys.ttyUsb(sys.usbInterface(b, 0, "00"), 1);
    sys.ttyUsb(sys.usbInterface(b, 1, "01"), 2);
    sys.ttyUsb(sys.usbInterface(a, 1, "01"), 3);
    sys.ttyUsb(sys.usbInterface(a, 2, "02"), 4);
    sys.ttyUsb(sys.usbInterface(b, 2, "02"), 5);
    sys.ttyUsb(sys.usbInterface(a, 3, "03"), 8);
    const std::string other = sys.usbDevice(3, "1234", "abcd");
    sys.ttyUsb(sys.usbInterface(other, 0, "00"), 6);
    // A serial port of the board named like a USB one, a malformed interface number, one beyond
    // COM 99, one at COM 99 itself and a tty that is not a USB serial port.
    sys.tty("devices/platform/serial8250/tty/ttyUSB7", "ttyUSB7");
    sys.ttyUsb(sys.usbInterface(sys.usbDevice(4, "05c6", "6000"), 0, "zz"), 9);
    const std::string c = sys.usbDevice(5, "05c6", "6000");
    sys.ttyUsb(sys.usbInterface(c, 0, "00"), 120);
    sys.ttyUsb(sys.usbInterface(c, 1, "01"), 98);
    sys.tty("devices/platform/serial8250/tty/ttyS0", "ttyS0");

    LIST_AT_SYS(sys, listing);
    ExpectFunctions(*listing.functions, {
        Port(1, 0x05c6, 0x6000, 0, a), Port(2, 0x05c6, 0x3197, 0, b), Port(3, 0x05c6, 0x3197, 1, b),
        Port(4, 0x05c6, 0x6000, 1, a), Port(5, 0x05c6, 0x6000, 2, a), Port(6, 0x05c6, 0x3197, 2, b),
        Port(7, 0x1234, 0xabcd, 0, other), Port(9, 0x05c6, 0x6000, 3, a),
        Port(99, 0x05c6, 0x6000, 1, c),
    });

    const auto phones = platform::GroupPhonePorts(*listing.functions, {{0x05c6, 0x6000}, {0x05c6, 0x3197}});
    ASSERT_EQ(phones.size(), 3u);
    EXPECT_EQ(phones[0].key, "/sys/" + a);
    EXPECT_EQ(phones[0].port, (std::array<int, 3>{1, 4, 5}));
    EXPECT_EQ(phones[1].key, "/sys/" + b);
    EXPECT_EQ(phones[1].port, (std::array<int, 3>{2, 3, 6}));
    EXPECT_EQ(phones[2].port, (std::array<int, 3>{0, 99, 0}));
}

TEST(UsbSysfs, AHostileTreeLeavesItsTtyOutWithoutStalling) {
    testsupport::TestEnv env;
    FakeSysfs sys(env.dir() / "sys");
    struct Phone { std::string device, usbInterface, tty; };
    const struct {
        const char* what;
        std::function<void(FakeSysfs&, const Phone&)> spoil;
    } cases[] = {
        {"nothing (the control)", [](FakeSysfs&, const Phone&) {}},
        {"vendor id not hex", [](FakeSysfs& s, const Phone& p) { s.write(p.device + "/idVendor", "05g6\n"); }},
        {"vendor id of five digits", [](FakeSysfs& s, const Phone& p) { s.write(p.device + "/idVendor", "005c6\n"); }},
        {"vendor id with a trailing blank", [](FakeSysfs& s, const Phone& p) { s.write(p.device + "/idVendor", "05c6 \n"); }},
        {"empty product id", [](FakeSysfs& s, const Phone& p) { s.write(p.device + "/idProduct", "\n"); }},
        {"no product id", [](FakeSysfs& s, const Phone& p) { fs::remove(s.path(p.device + "/idProduct")); }},
        {"interface number of three digits", [](FakeSysfs& s, const Phone& p) { s.write(p.usbInterface + "/bInterfaceNumber", "001\n"); }},
        {"interface number with two line ends", [](FakeSysfs& s, const Phone& p) { s.write(p.usbInterface + "/bInterfaceNumber", "01\n\n"); }},
        {"FIFO as interface number", [](FakeSysfs& s, const Phone& p) { s.fifo(p.usbInterface + "/bInterfaceNumber"); }},
        {"FIFO as vendor id", [](FakeSysfs& s, const Phone& p) { s.fifo(p.device + "/idVendor"); }},
        {"huge product id", [](FakeSysfs& s, const Phone& p) { s.huge(p.device + "/idProduct", uintmax_t{1} << 30); }},
        {"FIFO as the interface's uevent", [](FakeSysfs& s, const Phone& p) { s.fifo(p.usbInterface + "/uevent"); }},
        {"FIFO as the device's uevent", [](FakeSysfs& s, const Phone& p) { s.fifo(p.device + "/uevent"); }},
        {"FIFO as the tty's uevent", [](FakeSysfs& s, const Phone& p) { s.fifo(p.tty + "/uevent"); }},
        {"huge uevent", [](FakeSysfs& s, const Phone& p) { s.huge(p.usbInterface + "/uevent", uintmax_t{1} << 30); }},
        {"uevent linked to a FIFO", [](FakeSysfs& s, const Phone& p) {
             s.fifo(p.device + "/pipe");
             s.link(p.device + "/uevent", p.device + "/pipe");
         }},
        {"interface without its devtype", [](FakeSysfs& s, const Phone& p) { s.write(p.usbInterface + "/uevent", "DRIVER=option\n"); }},
        {"interface of another subsystem", [](FakeSysfs& s, const Phone& p) { s.link(p.usbInterface + "/subsystem", "bus/usb-serial"); }},
        {"class entry linked to itself", [](FakeSysfs& s, const Phone& p) {
             const std::string name = fs::path(p.tty).filename().string();
             fs::remove(s.path("class/tty/" + name));
             fs::create_symlink(name, s.path("class/tty/" + name));
         }},
    };
    std::string control;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const int k = static_cast<int>(i);
        Phone p;
        p.device = sys.usbDevice(k + 1, "05c6", "6000");
        p.usbInterface = sys.usbInterface(p.device, 1, "01");
        p.tty = sys.ttyUsb(p.usbInterface, k);
        cases[i].spoil(sys, p);
        if (i == 0) control = p.device;
    }

    LIST_AT_SYS(sys, listing);
    ExpectFunctions(*listing.functions, {Port(1, 0x05c6, 0x6000, 1, control)});
}

}  // namespace
