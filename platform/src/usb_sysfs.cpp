#include "platform/usb_ports.h"

#include <libudev.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/file_io.h"
#include "platform/hex_text.h"
#include "platform/port_list.h"

namespace platform {

namespace {

// The kernel sizes every attribute file at one page (4 KiB, 64 KiB on some machines) and fills a
// few bytes of it; anything larger was not written by the kernel.
constexpr uint64_t kMaxAttributeBytes = 65536;

struct UdevUnref {
    void operator()(udev* context) const { udev_unref(context); }
    void operator()(udev_device* device) const { udev_device_unref(device); }
};

// An id as the kernel writes it ("05c6\n"): 1..maxDigits hex digits and one line end.
std::optional<uint32_t> ReadHexAttribute(const char* deviceDir, const char* name, size_t maxDigits) {
    std::string path = deviceDir;
    path += '/';
    path += name;
    std::vector<uint8_t> bytes;
    if (ReadRegularFile(path, kMaxAttributeBytes, bytes) != OpenReadResult::Ok) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty() || text.size() > maxDigits || !IsHexText(text)) return std::nullopt;
    return HexToU32(text);
}

// libudev opens a device's uevent file blocking and reads it whole. The kernel's tree holds only
// small regular files there, but a tree mounted in its place may not: every folder from the tty up
// to the root is checked first, so a FIFO or a huge file leaves the tty out instead of stalling.
bool UeventFilesAreSafe(const std::string& ttyPath, const std::string& sysRoot) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path root = fs::canonical(sysRoot, ec);
    if (ec) return false;
    for (fs::path dir = fs::canonical(ttyPath, ec); !ec && dir != root && dir.has_relative_path(); dir = dir.parent_path()) {
        struct stat st {};
        if (::stat((dir / "uevent").c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return false;
        }
        if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxAttributeBytes) return false;
    }
    return !ec;
}

// ttyUSB<com-1> when it hangs below a USB interface of a USB device with readable ids.
std::optional<UsbFunction> ReadUsbTty(udev* context, const std::string& sysRoot, int com) {
    std::string name = "ttyUSB";
    name += std::to_string(com - 1);
    std::string syspath = sysRoot;
    syspath += "/class/tty/";
    syspath += name;
    if (!UeventFilesAreSafe(syspath, sysRoot)) return std::nullopt;
    const std::unique_ptr<udev_device, UdevUnref> tty(udev_device_new_from_syspath(context, syspath.c_str()));
    if (!tty) return std::nullopt;
    // The parents belong to tty and are freed with it.
    udev_device* usbInterface = udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb", "usb_interface");
    if (usbInterface == nullptr) return std::nullopt;
    udev_device* usbDevice = udev_device_get_parent_with_subsystem_devtype(usbInterface, "usb", "usb_device");
    if (usbDevice == nullptr) return std::nullopt;
    const char* interfacePath = udev_device_get_syspath(usbInterface);
    const char* devicePath = udev_device_get_syspath(usbDevice);
    if (interfacePath == nullptr || devicePath == nullptr) return std::nullopt;
    const auto number = ReadHexAttribute(interfacePath, "bInterfaceNumber", 2);
    const auto vendorId = ReadHexAttribute(devicePath, "idVendor", 4);
    const auto productId = ReadHexAttribute(devicePath, "idProduct", 4);
    if (!number || !vendorId || !productId) return std::nullopt;
    UsbFunction f;
    f.com = com;
    f.devicePath = "/dev/";
    f.devicePath += name;
    f.vendorId = static_cast<uint16_t>(*vendorId);
    f.productId = static_cast<uint16_t>(*productId);
    f.interfaceNumber = static_cast<int>(*number);
    f.parentKey = devicePath;
    // The kernel knows no modem class; every port is listed as a plain one.
    f.deviceClass = "Ports";
    return f;
}

}  // namespace

std::optional<std::vector<UsbFunction>> ListUsbFunctionsInSysfs(const std::string& sysRoot) {
    const auto ports = ListSerialPortsIn("", sysRoot + "/class/tty");
    if (!ports) return std::nullopt;
    const std::unique_ptr<udev, UdevUnref> context(udev_new());
    if (!context) return std::nullopt;
    std::vector<UsbFunction> functions;
    for (int com : *ports)
        if (auto f = ReadUsbTty(context.get(), sysRoot, com)) functions.push_back(std::move(*f));
    return functions;
}

}  // namespace platform
