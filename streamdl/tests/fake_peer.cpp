#include "fake_peer.h"

#include <algorithm>
#include <optional>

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
        delivering(next.frame);
        if (callback != nullptr) callback(static_cast<uint32_t>(next.frame.size()), next.frame.data(), next.handle);
        lock.lock();
        busy_ = false;
        wake_.notify_all();
    }
}

void FakePeer::setDeliveringHook(std::function<void(const Bytes&)> hook) {
    std::lock_guard lock(mutex_);
    deliveringHook_ = std::move(hook);
}

bool FakePeer::idle() {
    std::lock_guard lock(mutex_);
    return queue_.empty() && !busy_;
}

void FakePeer::delivering(const Bytes& frame) {
    std::function<void(const Bytes&)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = deliveringHook_;
    }
    if (hook) hook(frame);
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
        if (delivery == Delivery::Inline && reply.delay.count() == 0 && idle()) {
            delivering(reply.frame);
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

StreamProgrammer::StreamProgrammer(FakePeer& peer, uint32_t imageSize) : peer_(peer), imageSize_(imageSize) {
    peer_.setDeliveringHook([this](const Bytes& frame) {
        std::lock_guard lock(mutex_);
        if (!frame.empty() && frame[0] != 0x0E) ++answered_;  // a log frame answers no block
    });
    peer_.setResponder([this](const SentRequest& request) { return onRequest(request); });
}

StreamProgrammer::~StreamProgrammer() {
    peer_.setResponder(nullptr);
    peer_.drain();
    peer_.setDeliveringHook(nullptr);
}

void StreamProgrammer::setFault(uint32_t offset, Fault fault, int times) {
    std::lock_guard lock(mutex_);
    faults_[offset] = {fault, times};
}

void StreamProgrammer::setAnswerDelay(milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

void StreamProgrammer::holdUntilInFlight(int count) {
    std::lock_guard lock(mutex_);
    holdCount_ = count;
}

void StreamProgrammer::pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
}

void StreamProgrammer::resume() {
    // Queued under the mutex, so no answer to a later packet gets in between.
    std::lock_guard lock(mutex_);
    paused_ = false;
    for (Bytes& frame : std::exchange(held_, {})) peer_.deliver(handle_, std::move(frame));
}

bool StreamProgrammer::waitForPackets(size_t count, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return offsets_.size() >= count; });
}

Bytes StreamProgrammer::record() {
    std::lock_guard lock(mutex_);
    return record_;
}

std::vector<uint32_t> StreamProgrammer::offsets() {
    std::lock_guard lock(mutex_);
    return offsets_;
}

int StreamProgrammer::maxInFlight() {
    std::lock_guard lock(mutex_);
    return maxInFlight_;
}

std::vector<FakePeer::Reply> StreamProgrammer::onRequest(const SentRequest& request) {
    const Bytes& b = request.bytes;
    if (b.size() < 5 || b[0] != 0x07) return {};
    const uint32_t offset = static_cast<uint32_t>(b[1] | (b[2] << 8) | (b[3] << 16)) | (uint32_t{b[4]} << 24);
    std::lock_guard lock(mutex_);
    handle_ = request.handle;
    offsets_.push_back(offset);
    arrived_.notify_all();
    for (Bytes& frame : answer(offset, b.data() + 5, b.size() - 5)) held_.push_back(std::move(frame));
    const bool lastArrived = offset + (b.size() - 5) >= imageSize_;
    if (paused_ || (received_ - answered_ < holdCount_ && !lastArrived)) return {};
    std::vector<FakePeer::Reply> replies;
    for (Bytes& frame : std::exchange(held_, {})) replies.push_back({std::move(frame), delay_});
    return replies;
}

// The frames answering one packet (the caller holds the mutex).
std::vector<Bytes> StreamProgrammer::answer(uint32_t offset, const uint8_t* block, size_t count) {
    std::optional<Fault> fault;
    if (auto it = faults_.find(offset); it != faults_.end() && it->second.second != 0) {
        fault = it->second.first;
        if (it->second.second > 0) --it->second.second;
    }
    if (fault == Fault::DropPacket) return {};
    ++received_;
    maxInFlight_ = std::max(maxInFlight_, received_ - answered_);
    uint32_t answered = offset;
    if (offset > expected_) {
        answered = expected_;
    } else {
        if (record_.size() < offset + count) record_.resize(offset + count);
        std::copy(block, block + count, record_.begin() + offset);
        expected_ = static_cast<uint32_t>(offset + count);
    }
    if (fault == Fault::WrongOffset) answered += 1;
    const Bytes written = Frame({0x08, static_cast<uint8_t>(answered), static_cast<uint8_t>(answered >> 8),
                                 static_cast<uint8_t>(answered >> 16), static_cast<uint8_t>(answered >> 24)});
    if (!fault || fault == Fault::WrongOffset) return {written};
    switch (*fault) {
    case Fault::DropAnswer: return {};
    case Fault::ErrorFrame: return {Frame({0x0D, 0, 0, 0, 5, 'b', 'a', 'd', '\n'})};
    case Fault::LogFrame: return {Frame({0x0E, 'e', 'r', 'a', 's', 'e', '\n'}), written};
    case Fault::UnknownFrame: return {Frame({0x55, 1, 2})};
    default: return {written};
    }
}

}  // namespace klibtest
