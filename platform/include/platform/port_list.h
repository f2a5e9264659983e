#pragma once
// The serial ports of the system, as COM numbers in ascending order: the COM<n> links of
// $PHONE_PORT_DIR when that folder is set, else the USB serial ttys the kernel lists in sysfs
// (ttyUSB<k> is COM k+1). Numbers outside 1..99 are skipped.
#include <optional>
#include <string>
#include <vector>

namespace platform {

// "COM7" -> 7; nullopt for other names and for numbers outside 1..99.
std::optional<int> ParseComName(const std::string& name);

// nullopt when the list cannot be read at all (the folder is missing).
std::optional<std::vector<int>> ListSerialPorts();
// The same over given folders (tests point these at their own temporary folders); an empty
// portDir selects the sysfs listing.
std::optional<std::vector<int>> ListSerialPortsIn(const std::string& portDir, const std::string& sysTtyDir);

}  // namespace platform
