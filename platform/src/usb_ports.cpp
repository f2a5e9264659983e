/*
 * Finds the serial functions of USB devices and gathers those of each phone. ListUsbFunctions
 * takes them from descriptor files when PHONE_PORT_DIR is set and from /sys otherwise, in the same
 * record form either way. PhoneUsbIds supplies the table of ids that count as phones.
 * GroupPhonePorts brings the two together: functions with a listed id and the same parent form one
 * group, and the interface number picks the slot for the COM number.
 */
#include "platform/usb_ports.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/file_io.h"
#include "platform/hex_text.h"
#include "platform/port_list.h"
#include "platform/settings.h"

namespace platform {

namespace {

// A descriptor is a handful of short lines; anything bigger is not one.
constexpr uint64_t kMaxDescriptorBytes = 4096;

// Line feeds are not in the set because lines are already split at them; "\r" covers files with
// CRLF line ends.
std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::optional<uint16_t> ParseHex16(const std::string& text) {
    // Four digits at most keep the value within 16 bits, so the cast drops nothing: "05C6" passes,
    // "105C6" is refused.
    if (text.empty() || text.size() > 4 || !IsHexText(text)) return std::nullopt;
    return static_cast<uint16_t>(HexToU32(text));
}

std::optional<int> ParseSmallDecimal(const std::string& text) {
    // Three digits cannot overflow atoi. A sign is refused too, which is why ReadDescriptor tests
    // for "-1" by itself.
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::atoi(text.c_str());
}

// One descriptor file; nullopt when it is missing, not a regular file, lacks a field or holds a
// malformed one. A function without an interface number has no "interface" line, or "-1" there.
std::optional<UsbFunction> ReadDescriptor(const std::string& path, int com) {
    std::vector<uint8_t> bytes;
    if (ReadRegularFile(path, kMaxDescriptorBytes, bytes) != OpenReadResult::Ok) return std::nullopt;
    std::map<std::string, std::string> fields;
    const std::string text(bytes.begin(), bytes.end());
    for (size_t at = 0; at < text.size();) {
        // find gives npos on a last line without a line feed, and min turns that into the end of
        // the text.
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t eq = line.find('=');
        // Only the first '=' splits, so a value may contain more of them. A name given twice keeps
        // its last value, and lines without '=' are passed over.
        if (eq != std::string::npos) fields[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
    }
    UsbFunction f;
    f.com = com;
    const auto vid = ParseHex16(fields["vendor_id"]);
    const auto pid = ParseHex16(fields["product_id"]);
    // operator[] adds an empty entry for an absent name, so a missing field and a blank one are
    // treated alike. The reference stays good because std::map does not move its elements on
    // insertion.
    const std::string& interfaceText = fields["interface"];
    const auto iface = ParseSmallDecimal(interfaceText);
    const bool noInterface = interfaceText.empty() || interfaceText == "-1";
    if (!vid || !pid || fields["parent"].empty() || (!iface && !noInterface)) return std::nullopt;
    f.vendorId = *vid;
    f.productId = *pid;
    f.interfaceNumber = iface ? *iface : -1;
    f.parentKey = fields["parent"];
    // Any other class text becomes "Ports", so SortFunctions has just two kinds to order.
    f.deviceClass = fields["class"] == "Modem" ? "Modem" : "Ports";
    // The descriptor names its own port; one that disagrees with its file name is not trusted.
    if (!fields["com"].empty() && fields["com"] != std::to_string(com)) return std::nullopt;
    return f;
}

void SortFunctions(std::vector<UsbFunction>& functions) {
    // Modems come first, then COM order: Ports COM3, Modem COM7, Ports COM1 becomes COM7, COM1,
    // COM3.
    std::stable_sort(functions.begin(), functions.end(), [](const UsbFunction& a, const UsbFunction& b) {
        const bool am = a.deviceClass == "Modem", bm = b.deviceClass == "Modem";
        if (am != bm) return am;
        return a.com < b.com;
    });
}

}  // namespace

std::vector<UsbId> PhoneUsbIds(const Settings& settings) {
    std::vector<UsbId> ids;
    for (const std::string& entry : settings.Values("usb", "device")) {
        const size_t colon = entry.find(':');
        if (colon == std::string::npos) continue;
        const auto vid = ParseHex16(Trim(entry.substr(0, colon)));
        const auto pid = ParseHex16(Trim(entry.substr(colon + 1)));
        if (vid && pid) ids.push_back({*vid, *pid});
    }
    // Malformed entries were skipped above, so settings with nothing but bad entries get this
    // table as well.
    if (ids.empty()) ids = {{0x05C6, 0x6000}, {0x05C6, 0x3197}};
    return ids;
}

// nullopt means that there is no port list to work from; an empty vector means that no listed port
// had a usable descriptor.
std::optional<std::vector<UsbFunction>> ListUsbFunctionsInPortDir(const std::string& portDir) {
    const auto ports = ListSerialPortsIn(portDir, {});
    if (!ports) return std::nullopt;
    std::vector<UsbFunction> functions;
    for (int com : *ports) {
        const std::string link = portDir + "/COM" + std::to_string(com);
        if (auto f = ReadDescriptor(link + ".desc", com)) {
            f->devicePath = link;
            functions.push_back(std::move(*f));
        }
    }
    SortFunctions(functions);
    return functions;
}

std::optional<std::vector<UsbFunction>> ListUsbFunctions() {
    const char* dir = std::getenv("PHONE_PORT_DIR");
    // An empty variable counts as unset.
    if (dir != nullptr && *dir != '\0') return ListUsbFunctionsInPortDir(dir);
    // The kernel's ttys come in COM order and are all of class "Ports": already in list order.
    return ListUsbFunctionsInSysfs("/sys");
}

std::vector<PhonePorts> GroupPhonePorts(const std::vector<UsbFunction>& functions, const std::vector<UsbId>& table) {
    std::vector<PhonePorts> groups;
    for (const UsbFunction& f : functions) {
        if (std::find(table.begin(), table.end(), UsbId{f.vendorId, f.productId}) == table.end()) continue;
        // Without an interface number there is no slot to fill, and without a parent nothing ties
        // the function to its siblings.
        if (f.interfaceNumber < 0 || f.parentKey.empty()) continue;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const PhonePorts& g) { return g.key == f.parentKey; });
        if (it == groups.end()) {
            // The limit stops new groups but not the loop, so later functions of phones already
            // listed still find their place.
            if (groups.size() >= kMaxPhoneGroups) continue;
            groups.push_back({{}, f.parentKey});
            // push_back may move the storage, so the iterator is taken afresh.
            it = groups.end() - 1;
        }
        // Interface 0, 1 or 2 is the slot itself. A higher number creates or joins the group
        // without filling one, and of two functions with the same number the later one stays.
        if (f.interfaceNumber <= 2) it->port[static_cast<size_t>(f.interfaceNumber)] = f.com;
    }
    return groups;
}

}  // namespace platform
