/*
 * Lists serial ports as sorted COM numbers without repeats. A non-empty port folder is searched
 * for names such as COM3; otherwise ttyUSB<k> entries of the system folder count as COM k + 1, the
 * reverse of the mapping in ComPortPath.
 */
#include "platform/port_list.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/com_port.h"

namespace platform {

namespace {

std::optional<int> parseNumberAfter(const std::string& name, const std::string& prefix) {
    // A bare prefix is refused too, so at least one digit follows.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string digits = name.substr(prefix.size());
    // Six digits at most keep atoi, and the later k + 1, within int.
    if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::atoi(digits.c_str());
}

bool inRange(int n) { return n >= kMinComNumber && n <= kMaxComNumber; }

}  // namespace

std::optional<int> ParseComName(const std::string& name) {
    auto n = parseNumberAfter(name, "COM");
    if (!n || !inRange(*n)) return std::nullopt;
    return n;
}

std::optional<std::vector<int>> ListSerialPortsIn(const std::string& portDir, const std::string& sysTtyDir) {
    namespace fs = std::filesystem;
    const bool links = !portDir.empty();
    // The COM links themselves (not their descriptor files), or ttyUSB<k> as COM k+1.
    auto comOf = [links](const std::string& name) -> std::optional<int> {
        if (links) return ParseComName(name);
        const auto k = parseNumberAfter(name, "ttyUSB");
        if (k && inRange(*k + 1)) return *k + 1;
        return std::nullopt;
    };
    std::vector<int> ports;
    std::error_code ec;
    fs::directory_iterator it(links ? portDir : sysTtyDir, ec), end;
    // No value means the folder could not be opened; an empty list means it held no ports.
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (auto n = comOf(it->path().filename().string())) ports.push_back(*n);
    }
    std::sort(ports.begin(), ports.end());
    // Leading zeros are accepted, so COM3 and COM03 can both give 3. unique drops only neighbours,
    // hence the sort first.
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

std::optional<std::vector<int>> ListSerialPorts() {
    const char* dir = std::getenv("PHONE_PORT_DIR");
    return ListSerialPortsIn(dir != nullptr ? dir : "", "/sys/class/tty");
}

}  // namespace platform
