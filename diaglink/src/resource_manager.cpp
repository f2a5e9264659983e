#include "resource_manager.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/port_list.h"

namespace diaglink {

namespace {

struct ContextSlot {
    std::shared_ptr<Diag_FTM> phone;
    bool inUse = false;
    ResourceContext handle = nullptr;
    uint16_t port = 0;
    int refCount = 0;
};

struct Table {
    std::mutex mutex;
    std::array<ContextSlot, QLib_ResourceManager::kMaxContexts> slots;
    uintptr_t counter = 0;
    std::vector<uint16_t> ports;
};

Table& table() {
    static Table t;
    return t;
}

// Contexts whose teardown was handed to a helper thread and has not ended yet.
struct Disposals {
    std::mutex mutex;
    std::condition_variable done;
    int pending = 0;
};

Disposals& disposals() {
    static Disposals d;
    return d;
}

// Ends a released context: its callback is switched off first (waiting for a call in progress),
// so no callback follows the release even while a call in flight still holds the object. A
// release made from inside a callback cannot join the thread it runs on, and the objects up its
// stack must outlive the call; there the teardown goes to a helper thread.
void dispose(std::shared_ptr<Diag_FTM> phone) {
    if (!phone) return;
    phone->SetAsyncMessageCallBack(nullptr, nullptr);
    if (!CListenerDispatcher::OnDeliveryThread()) {
        phone.reset();
        return;
    }
    Disposals& d = disposals();
    {
        std::lock_guard lock(d.mutex);
        ++d.pending;
    }
    std::thread([doomed = std::move(phone)]() mutable {
        doomed.reset();
        Disposals& dd = disposals();
        std::lock_guard lock(dd.mutex);
        --dd.pending;
        dd.done.notify_all();
    }).detach();
}

ContextSlot* findLocked(Table& t, ResourceContext handle) {
    if (handle == nullptr) return nullptr;
    for (auto& s : t.slots)
        if (s.inUse && s.handle == handle) return &s;
    return nullptr;
}

}  // namespace

ResourceContext QLib_ResourceManager::CreateContext(uint16_t port) {
    if (port == kAnyPhonePort) {
        uint16_t count = 1, found = 0;
        if (!FindPhonePorts(&count, &found, 0, nullptr) || count == 0) return nullptr;
        port = found;
    }
    Table& t = table();
    std::lock_guard lock(t.mutex);
    for (auto& s : t.slots) {
        if (s.inUse && s.port == port) {
            ++s.refCount;
            return s.handle;
        }
    }
    for (auto& s : t.slots) {
        if (s.inUse) continue;
        // A running number instead of a named mutex: unique in the process and never reused, so a
        // stale handle never reaches a newer context.
        s = ContextSlot{nullptr, true, reinterpret_cast<ResourceContext>(++t.counter), port, 1};
        return s.handle;
    }
    return nullptr;
}

void QLib_ResourceManager::ReleaseContext(ResourceContext handle, bool force) {
    std::shared_ptr<Diag_FTM> doomed;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        ContextSlot* s = findLocked(t, handle);
        if (s == nullptr) return;
        if (--s->refCount > 0 && !force) return;
        doomed = std::move(s->phone);
        *s = ContextSlot{};
    }
    // Destroyed outside the table lock: its threads are joined here (or by the last caller in flight).
    dispose(std::move(doomed));
}

void QLib_ResourceManager::ReleaseAllContexts() {
    std::vector<std::shared_ptr<Diag_FTM>> doomed;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        for (auto& s : t.slots) {
            if (!s.inUse) continue;
            doomed.push_back(std::move(s.phone));
            s = ContextSlot{};
        }
    }
    for (auto& phone : doomed) dispose(std::move(phone));
    // Outside a callback, return only once every context, also one released from a callback
    // before, is gone.
    if (CListenerDispatcher::OnDeliveryThread()) return;
    Disposals& d = disposals();
    std::unique_lock lock(d.mutex);
    d.done.wait(lock, [&] { return d.pending == 0; });
}

bool QLib_ResourceManager::FindSlot(ResourceContext handle) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return findLocked(t, handle) != nullptr;
}

bool QLib_ResourceManager::GetPortNumber(ResourceContext handle, uint16_t* port) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    ContextSlot* s = findLocked(t, handle);
    if (s == nullptr) return false;
    if (port != nullptr) *port = s->port;
    return true;
}

std::shared_ptr<Diag_FTM> QLib_ResourceManager::GetPhone(ResourceContext handle) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    ContextSlot* s = findLocked(t, handle);
    if (s == nullptr) return nullptr;
    if (!s->phone) {
        try {
            s->phone = std::make_shared<Diag_FTM>(s->port);
        } catch (...) {
            return nullptr;
        }
    }
    return s->phone;
}

int QLib_ResourceManager::ContextCount() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return static_cast<int>(std::count_if(t.slots.begin(), t.slots.end(), [](const ContextSlot& s) { return s.inUse; }));
}

bool QLib_ResourceManager::ReadSerialCommPorts() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.ports.clear();
    auto list = platform::ListSerialPorts();
    if (!list) return false;
    for (int n : *list) t.ports.push_back(static_cast<uint16_t>(n));
    return true;
}

std::vector<uint16_t> QLib_ResourceManager::SerialCommPorts() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.ports;
}

bool QLib_ResourceManager::FindPhonePorts(uint16_t* count, uint16_t* ports, uint16_t excludeCount, const uint16_t* exclude) {
    if (count == nullptr) return false;
    ReleaseAllContexts();
    if (!ReadSerialCommPorts()) return false;
    const uint16_t wanted = *count;
    uint16_t found = 0;
    for (uint16_t port : SerialCommPorts()) {
        if (found >= wanted) break;
        if (exclude != nullptr && std::find(exclude, exclude + excludeCount, port) != exclude + excludeCount) continue;
        ResourceContext handle = CreateContext(port);
        if (handle == nullptr) continue;
        if (auto phone = GetPhone(handle)) {
            phone->OpenPort();
            if (phone->PingPhone()) {
                if (ports != nullptr) ports[found] = port;
                ++found;
            }
            phone->ClosePort();
        }
        ReleaseContext(handle);
    }
    *count = found;
    return true;
}

}  // namespace diaglink
