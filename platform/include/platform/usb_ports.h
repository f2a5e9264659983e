#pragma once
// The phones' USB functions and the serial ports the system reaches them by. Each function is one
// USB interface of a phone with a COM number; the functions of one phone share a parent key (the
// physical USB device). Two sources: the descriptor files beside the COM<n> links of
// $PHONE_PORT_DIR (written by the simulated phone or a udev rule), else the kernel's device tree
// (sysfs through libudev), where ttyUSB<k> is COM k+1.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Settings;

struct UsbFunction {
    int com = 0;                  // 1..99
    std::string devicePath;       // the tty the COM number names
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    int interfaceNumber = -1;     // USB interface number; -1 when the device has none
    std::string parentKey;        // the same for every function of one physical phone
    std::string deviceClass;      // "Modem" or "Ports"
    bool operator==(const UsbFunction&) const = default;
};

struct UsbId {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool operator==(const UsbId&) const = default;
};

// The phones' {vendor, product} pairs: every "device" entry of the [usb] section of the settings
// ("05c6:6000"), in file order; malformed entries are left out. When none is left, the chipset
// maker's two pairs (05c6:6000, 05c6:3197).
std::vector<UsbId> PhoneUsbIds(const Settings& settings);

// Every function found, "Modem" class first, then by COM number. nullopt when the source cannot
// be read at all.
std::optional<std::vector<UsbFunction>> ListUsbFunctions();
// From the descriptor files of a port folder.
std::optional<std::vector<UsbFunction>> ListUsbFunctionsInPortDir(const std::string& portDir);
// From the sysfs tree at sysRoot through libudev, in COM order: every ttyUSB<k> of <sysRoot>/class/tty (COM k+1)
// below a USB interface, keyed by its USB device's syspath, as "/dev/ttyUSB<k>" of class "Ports".
// A tty without a USB interface above it or with unreadable or malformed ids is left out. libudev
// takes only devices under "/sys", so a tree elsewhere lists nothing: tests mount theirs at /sys
// in a mount namespace of their own (with SYSTEMD_DEVICE_VERIFY_SYSFS=0).
std::optional<std::vector<UsbFunction>> ListUsbFunctionsInSysfs(const std::string& sysRoot);

inline constexpr size_t kMaxPhoneGroups = 128;

// One phone: the COM numbers of its interfaces 0, 1 and 2 (0 where it has none).
struct PhonePorts {
    std::array<int, 3> port{};
    std::string key;
};

// Groups the functions whose ids are in the table by their parent key, in the order their keys
// were first seen; at most kMaxPhoneGroups phones (functions of further phones are left out).
// Interface numbers other than 0, 1 and 2 add nothing but still make their phone a group.
std::vector<PhonePorts> GroupPhonePorts(const std::vector<UsbFunction>& functions, const std::vector<UsbId>& table);

}  // namespace platform
