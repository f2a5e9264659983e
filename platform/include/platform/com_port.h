#pragma once
// COM numbers name serial devices: COM n is $PHONE_PORT_DIR/COM<n> when that folder is set (links
// made by the simulated phone or a udev rule), else /dev/ttyUSB<n-1>. Numbers stay within 1..99 so
// a port number never reads as a message code.
#include <optional>
#include <string>

namespace platform {

constexpr int kMinComNumber = 1;
constexpr int kMaxComNumber = 99;

// The device path of COM n; nullopt outside 1..99.
std::optional<std::string> ComPortPath(int comNumber);

}  // namespace platform
