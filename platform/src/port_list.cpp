#include "platform/port_list.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/com_port.h"

namespace platform {

namespace {

std::optional<int> parseNumberAfter(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string digits = name.substr(prefix.size());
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
    std::vector<int> ports;
    std::error_code ec;
    if (!portDir.empty()) {
        fs::directory_iterator it(portDir, ec), end;
        if (ec) return std::nullopt;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            // The links themselves, not their descriptor files.
            if (auto n = ParseComName(it->path().filename().string())) ports.push_back(*n);
        }
    } else {
        fs::directory_iterator it(sysTtyDir, ec), end;
        if (ec) return std::nullopt;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            auto k = parseNumberAfter(it->path().filename().string(), "ttyUSB");
            if (k && inRange(*k + 1)) ports.push_back(*k + 1);
        }
    }
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

std::optional<std::vector<int>> ListSerialPorts() {
    const char* dir = std::getenv("PHONE_PORT_DIR");
    return ListSerialPortsIn(dir != nullptr ? dir : "", "/sys/class/tty");
}

}  // namespace platform
