/*
 * Maps COM numbers to device paths: COM3 becomes "/COM3" under PHONE_PORT_DIR, or /dev/ttyUSB2
 * when that variable is unset or empty.
 */
#include "platform/com_port.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> ComPortPath(int comNumber) {
    if (comNumber < kMinComNumber || comNumber > kMaxComNumber) return std::nullopt;
    const char* dir = std::getenv("PHONE_PORT_DIR");
    if (dir && *dir) return std::string(dir) + "/COM" + std::to_string(comNumber);
    return "/dev/ttyUSB" + std::to_string(comNumber - 1);
}

}  // namespace platform
