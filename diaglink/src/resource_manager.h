#pragma once
// The process-wide table of phone contexts: at most 50, one per COM port, shared by reference
// count and named by handles that are never reused.
#include <cstdint>
#include <memory>
#include <vector>

#include "diag_ftm.h"
#include "diag_types.h"

namespace diaglink {

class QLib_ResourceManager {
public:
    static constexpr int kMaxContexts = 50;
    static constexpr uint16_t kAnyPhonePort = 0xFFFF;

    // nullptr when all slots are taken (or, for kAnyPhonePort, when no phone answers).
    static ResourceContext CreateContext(uint16_t port);
    static void ReleaseContext(ResourceContext handle, bool force = false);
    // Returns once every context is torn down (from inside a callback: once each is on its way).
    static void ReleaseAllContexts();
    static bool FindSlot(ResourceContext handle);
    static bool GetPortNumber(ResourceContext handle, uint16_t* port);
    // Built on first use; shared so that a call in flight keeps the context alive.
    static std::shared_ptr<Diag_FTM> GetPhone(ResourceContext handle);
    static int ContextCount();

    static bool ReadSerialCommPorts();
    static std::vector<uint16_t> SerialCommPorts();
    static bool FindPhonePorts(uint16_t* count, uint16_t* ports, uint16_t excludeCount, const uint16_t* exclude);
};

}  // namespace diaglink
