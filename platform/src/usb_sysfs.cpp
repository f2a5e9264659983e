#include "platform/usb_ports.h"

namespace platform {

std::optional<std::vector<UsbFunction>> ListUsbFunctionsInSysfs(const std::string& /*sysRoot*/) {
    return std::nullopt;
}

}  // namespace platform
