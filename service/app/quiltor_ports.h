#pragma once
// The phones' diagnostic ports for the dialog's COM list, from the port discovery.
#include <vector>

#include "quiltor/quiltor_controller.h"

namespace platform {
struct UsbFunction;
struct UsbId;
}  // namespace platform

// The diagnostic COM number of each phone the discovery finds, in the order the engine's own port
// list gives them; at most 30, as the combo's list was.
class DiscoveryComPorts : public quiltor::ComPortSource {
public:
    std::vector<int> ListPhonePorts() override;
};

inline constexpr int kMaxListedPorts = 30;

// The same from a list of functions and the phones' ids (the seam the tests use).
std::vector<int> DiagnosticPorts(const std::vector<platform::UsbFunction>& functions,
                                 const std::vector<platform::UsbId>& ids);
