#pragma once
// The phone's modem port, which takes the AT commands of the identification and the keypad steps.
#include <cstdint>

#include "platform/com_port.h"
#include "qlib.h"

namespace engine {

// A handle on the modem port with that COM number, or nullptr. The link hands out a handle even
// for a port another program holds: only an open one counts.
inline ResourceContext ConnectModemServer(int com) {
    if (com < platform::kMinComNumber || com > platform::kMaxComNumber) return nullptr;
    ResourceContext handle = QLIB_ConnectServer(static_cast<uint16_t>(com));
    if (handle != nullptr && !QLIB_IsPortOpen(handle)) {
        QLIB_DisconnectServer(handle);
        handle = nullptr;
    }
    return handle;
}

}  // namespace engine
