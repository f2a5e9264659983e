#include "fake_peer.h"

#include <algorithm>

namespace klibtest {

Bytes Frame(Bytes payload) {
    payload.push_back(0xC1);
    payload.push_back(0xC2);
    return payload;
}

FakePeer::FakePeer() : thread_([this] { run(); }) {}

FakePeer::~FakePeer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void FakePeer::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void FakePeer::setDelivery(Delivery delivery) {
    std::lock_guard lock(mutex_);
    delivery_ = delivery;
}

void FakePeer::deliver(ResourceContext handle, Bytes frame, milliseconds delay) {
    {
        std::lock_guard lock(mutex_);
        const auto due = std::chrono::steady_clock::now() + delay;
        // Kept in due order; equal times keep their order.
        auto at = std::find_if(queue_.begin(), queue_.end(), [&](const Pending& p) { return p.due > due; });
        queue_.insert(at, Pending{due, handle, std::move(frame)});
    }
    wake_.notify_all();
}

void FakePeer::drain() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void FakePeer::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (queue_.empty()) {
            wake_.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < queue_.front().due) {
            wake_.wait_until(lock, queue_.front().due);
            continue;
        }
        Pending next = std::move(queue_.front());
        queue_.pop_front();
        const auto it = callbacks_.find(next.handle);
        const AsyncMessageCallBack callback = it == callbacks_.end() ? nullptr : it->second;
        busy_ = true;
        lock.unlock();
        if (callback != nullptr) callback(static_cast<uint32_t>(next.frame.size()), next.frame.data(), next.handle);
        lock.lock();
        busy_ = false;
        wake_.notify_all();
    }
}

void FakePeer::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

std::vector<SentRequest> FakePeer::sent() {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<std::string> FakePeer::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

AsyncMessageCallBack FakePeer::callbackOf(ResourceContext handle) {
    std::lock_guard lock(mutex_);
    const auto it = callbacks_.find(handle);
    return it == callbacks_.end() ? nullptr : it->second;
}

ResourceContext FakePeer::lastHandle() {
    std::lock_guard lock(mutex_);
    return reinterpret_cast<ResourceContext>(nextHandle_);
}

unsigned char FakePeer::SendASync(ResourceContext handle, uint16_t size, const uint8_t* bytes, uint32_t timeoutMs,
                                  unsigned char leadingFlag) {
    SentRequest request{handle, Bytes(bytes, bytes + size), leadingFlag != 0, timeoutMs};
    Responder responder;
    Delivery delivery;
    {
        std::lock_guard lock(mutex_);
        sent_.push_back(request);
        responder = responder_;
        delivery = delivery_;
    }
    if (!sendOk) return 0;
    if (!responder) return 1;
    for (Reply& reply : responder(request)) {
        if (delivery == Delivery::Inline && reply.delay.count() == 0) {
            if (auto callback = callbackOf(handle))
                callback(static_cast<uint32_t>(reply.frame.size()), reply.frame.data(), handle);
        } else {
            deliver(handle, std::move(reply.frame), reply.delay);
        }
    }
    return 1;
}

void FakePeer::SetCallBacks(ResourceContext handle, AsyncMessageCallBack asyncCallBack) {
    std::lock_guard lock(mutex_);
    callbacks_[handle] = asyncCallBack;
    if (asyncCallBack == nullptr) calls_.push_back("unregister");
}

unsigned char FakePeer::FlushResponseQueue(ResourceContext) { return flushOk ? 1 : 0; }

unsigned char FakePeer::SetServerMode(unsigned char mode) { return mode; }

ResourceContext FakePeer::ConnectServer(uint16_t comPort) {
    record("connect " + std::to_string(comPort));
    if (!connectOk) return nullptr;
    std::lock_guard lock(mutex_);
    auto handle = reinterpret_cast<ResourceContext>(++nextHandle_);
    ports_[handle] = comPort;
    return handle;
}

void FakePeer::DisconnectServer(ResourceContext handle) {
    record("disconnect");
    if (onDisconnect) onDisconnect(handle);
    std::lock_guard lock(mutex_);
    ports_.erase(handle);
}

unsigned char FakePeer::GetPortNumber(ResourceContext handle, uint16_t* comPort) {
    std::lock_guard lock(mutex_);
    const auto it = ports_.find(handle);
    if (it == ports_.end()) return 0;
    *comPort = it->second;
    return 1;
}

}  // namespace klibtest
