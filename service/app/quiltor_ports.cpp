/*
 * Turns the discovered USB functions into COM numbers: they are grouped by phone, and each phone
 * gives its interface 1 port until kMaxListedPorts are collected.
 */
#include "quiltor_ports.h"

#include "platform/settings.h"
#include "platform/usb_ports.h"

std::vector<int> DiagnosticPorts(const std::vector<platform::UsbFunction>& functions,
                                 const std::vector<platform::UsbId>& ids) {
    std::vector<int> ports;
    for (const platform::PhonePorts& phone : platform::GroupPhonePorts(functions, ids)) {
        if (static_cast<int>(ports.size()) == kMaxListedPorts) break;
        // Interface 1 is the diagnostic port; a phone without one offers nothing to choose.
        if (phone.port[1] > 0) ports.push_back(phone.port[1]);
    }
    return ports;
}

std::vector<int> DiscoveryComPorts::ListPhonePorts() {
    const auto functions = platform::ListUsbFunctions();
    // Without a list of functions the result is empty, as with no phone.
    if (!functions) return {};
    return DiagnosticPorts(*functions, platform::PhoneUsbIds(platform::Settings::Load()));
}
