// Opening, closing, finding, attaching and releasing port slots. A slot owns its COM lock, and a
// port is torn down in the order that keeps both the slot and the COM port safe: out of the table,
// callback unregistered, link disconnected, and only then the COM port given free.
#include <cstdio>
#include <string>

#include "klib.h"
#include "klib_state.h"

using namespace streamdl;

namespace {

std::unique_ptr<platform::NamedLock> lockComPort(uint16_t comPort) {
    char name[80];
    std::snprintf(name, sizeof name, "KLib, Mutex protecting - COM%d from multiple access", comPort & 0xFF);
    return platform::NamedLock::TryAcquire(name);
}

bool hasFreeSlot() {
    KlibState& s = State();
    std::lock_guard lock(s.tableMutex);
    for (const auto& slot : s.slots)
        if (!slot) return true;
    return false;
}

// Puts a new slot into the first free place; false (the lock goes with the refused slot) when
// every place is taken.
bool addSlot(ResourceContext handle, uint16_t comPort, std::unique_ptr<platform::NamedLock> comLock) {
    KlibState& s = State();
    std::lock_guard lock(s.tableMutex);
    for (auto& slot : s.slots) {
        if (slot) continue;
        slot = std::make_shared<CDownloadPort>(handle, static_cast<uint8_t>(comPort), std::move(comLock));
        return true;
    }
    return false;
}

// Takes the handle's slot out of the table and off the link; no callback runs on it afterwards
// except one that had already found it (and keeps it alive until it returns).
std::shared_ptr<CDownloadPort> detachSlot(ResourceContext handle) {
    std::shared_ptr<CDownloadPort> taken;
    {
        KlibState& s = State();
        std::lock_guard lock(s.tableMutex);
        for (auto& slot : s.slots) {
            if (slot && slot->handle() == handle) {
                taken = std::move(slot);
                break;
            }
        }
    }
    if (taken) Link().SetCallBacks(handle, nullptr);
    return taken;
}

}  // namespace

extern "C" {

ResourceContext KLIB_OpenPort(uint16_t comPort) {
    auto comLock = lockComPort(comPort);
    if (!comLock) return nullptr;
    Link().SetServerMode(0);
    // Checked before connecting so that a full table never touches the link.
    if (!hasFreeSlot()) return nullptr;
    ResourceContext handle = Link().ConnectServer(comPort);
    if (handle == nullptr) return nullptr;
    if (!addSlot(handle, comPort, std::move(comLock))) {
        Link().DisconnectServer(handle);
        return nullptr;
    }
    return handle;
}

void KLIB_ClosePort(ResourceContext handle) {
    Link().SetServerMode(0);
    auto slot = detachSlot(handle);
    Link().DisconnectServer(handle);
    if (slot) slot->ReleaseComLock();
}

void KLIB_ReleasePort(ResourceContext handle) {
    Link().SetServerMode(0);
    if (auto slot = detachSlot(handle)) slot->ReleaseComLock();
}

int KLIB_AttachPort(ResourceContext handle) {
    uint16_t comPort = 0;
    // The service program's build has no such function; there it refuses every handle.
    if (!CurrentProfile().attachPort) return 0;
    if (handle == nullptr || !Link().GetPortNumber(handle, &comPort)) return 0;
    auto comLock = lockComPort(comPort);
    if (!comLock || !addSlot(handle, comPort, std::move(comLock))) return 0;
    return comPort;
}

int KLIB_FindPort(ResourceContext handle) {
    if (handle == nullptr) return -1;
    KlibState& s = State();
    std::lock_guard lock(s.tableMutex);
    for (int i = 0; i < kPortSlots; ++i)
        if (s.slots[i] && s.slots[i]->handle() == handle) return i;
    return -1;
}

int KLIB_SetCallback(ResourceContext handle, KLIB_Callback callback) {
    auto slot = FindSlot(handle);
    if (!slot) return -1;
    slot->Update([&](PortFields& f) { f.callback = callback; });
    return KLIB_FindPort(handle);
}

int KLIB_SetLogging(ResourceContext handle, int on) {
    auto slot = FindSlot(handle);
    if (!slot) return 0;
    if (on && !State().log.Open(slot->comPort())) return 0;
    slot->Update([&](PortFields& f) { f.logging = on != 0; });
    return 1;
}

int KLIB_ResetTotalBytes(ResourceContext handle) {
    auto slot = FindSlot(handle);
    if (!slot) return 0;
    slot->Update([](PortFields& f) { f.totalBytes = 0; });
    return 1;
}

const char* KLIB_GetVersion(void) { return CurrentProfile().version; }

}  // extern "C"
