#pragma once
// The dialog's two views of the outside: the phones' diagnostic ports from the port discovery,
// and the own instance slot.
#include <vector>

#include "quiltor/instance_slots.h"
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

class SlotPorts : public quiltor::PortSlots {
public:
    explicit SlotPorts(quiltor::CInstanceSlots& table) : slots_(table) {}
    void SetPort(uint32_t port) override { slots_.SetPort(port); }
    bool HasPortClash() const override { return slots_.HasPortClash(); }

private:
    quiltor::CInstanceSlots& slots_;
};
