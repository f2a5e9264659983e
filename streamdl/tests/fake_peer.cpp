/*
 * Plays the phone's end of the message link for tests. SendASync notes each request and passes it
 * to a responder; the replies reach the handle's callback either directly on the sending thread or
 * through a queue, ordered by due time, that one worker thread empties. StreamProgrammer
 * acknowledges stream writes with faults, delays and held answers, while FakePhone follows a phone
 * through its diagnostic, download and streaming modes. Responders, hooks and callbacks run
 * without the peer's mutex, so they may call the peer again.
 */
#include "fake_peer.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>

#include "le_bytes.h"

namespace klibtest {

// The two trailing bytes are fixed, not computed from the payload: 02 becomes 02 C1 C2. Expected
// lengths must count them.
Bytes Frame(Bytes payload) {
    payload.push_back(0xC1);
    payload.push_back(0xC2);
    return payload;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run and platform.
Bytes RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<uint8_t>(random());
    return out;
}

// The offset goes out low byte first: 950 (0x3B6) gives 08 B6 03 00 00 before the two frame bytes.
Bytes BlockWritten(uint32_t offset) {
    return Frame({0x08, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                  static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24)});
}

namespace {
// A stream-write packet (0x07, offset, block) split into its offset and block; false when it is
// none or too short to hold its offset.
bool ParseStreamWrite(const Bytes& packet, uint32_t& offset, const uint8_t*& block, size_t& count) {
    // The code and the offset take five bytes, so a packet of exactly five is accepted with an
    // empty block. The block pointer refers into the packet and is valid only as long as the
    // packet is.
    if (packet.size() < 5 || packet[0] != 0x07) return false;
    offset = le::U32(&packet[1]);
    block = packet.data() + 5;
    count = packet.size() - 5;
    return true;
}

// Puts a block into a record of image bytes at its offset, growing the record as needed.
void WriteAt(Bytes& record, uint32_t offset, const uint8_t* block, size_t count) {
    // A gap is filled with zeros and the record never shrinks: two bytes at offset 4 of an empty
    // record make it six bytes long, the first four zero.
    if (record.size() < offset + count) record.resize(offset + count);
    std::copy(block, block + count, record.begin() + offset);
}
}  // namespace

// The worker may enter run() before the constructor ends, so the members it uses must be declared
// ahead of thread_.
FakePeer::FakePeer() : thread_([this] { run(); }) {}

// Frames still queued are dropped, because run() looks at stop_ before the queue. The join waits
// for a callback in progress, so that callback must be able to finish.
FakePeer::~FakePeer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// A send that has already copied the old responder still runs it after this returns.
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
    // The new frame may be due before the one the worker is sleeping for, so the worker has to
    // look at the queue again.
    wake_.notify_all();
}

// Waits for delayed frames too, up to their due time. Calling it from a callback or hook on the
// worker thread would never return, as busy_ stays set until that call ends.
void FakePeer::drain() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void FakePeer::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (queue_.empty()) {
            wake_.wait(lock);
            // Each wake-up starts over from stop_, since the wait may have ended for a stop, for
            // an earlier frame or for no reason.
            continue;
        }
        if (std::chrono::steady_clock::now() < queue_.front().due) {
            wake_.wait_until(lock, queue_.front().due);
            continue;
        }
        Pending next = std::move(queue_.front());
        queue_.pop_front();
        // Looked up at delivery and not when the frame was queued, so a frame that comes due after
        // its callback was removed is dropped.
        const auto it = callbacks_.find(next.handle);
        const AsyncMessageCallBack callback = it == callbacks_.end() ? nullptr : it->second;
        // Set before the mutex is released; otherwise drain() and idle() would see an empty queue
        // and take the frame as delivered while its callback is still running.
        busy_ = true;
        lock.unlock();
        // The hook goes first, so that StreamProgrammer has counted the answer before the callback
        // can cause the next packet to be sent.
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

// The hook is copied and called without the mutex. StreamProgrammer::resume() takes its own mutex
// and then the peer's, so a hook that ran under the peer's mutex and took the other could
// deadlock.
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

// Handles are counter values cast to a pointer type; they serve as map keys and must not be
// dereferenced.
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
        // Noted before the outcome is known, so sent() includes requests whose send then fails.
        sent_.push_back(request);
        responder = responder_;
        delivery = delivery_;
    }
    if (!sendOk) return 0;
    if (!responder) return !sendResult || sendResult(request) ? 1 : 0;
    for (Reply& reply : responder(request)) {
        // A direct reply must not overtake a queued one, so this path needs an empty queue, no
        // delivery in progress and no delay.
        if (delivery == Delivery::Inline && reply.delay.count() == 0 && idle()) {
            delivering(reply.frame);
            if (auto callback = callbackOf(handle))
                callback(static_cast<uint32_t>(reply.frame.size()), reply.frame.data(), handle);
        } else {
            deliver(handle, std::move(reply.frame), reply.delay);
        }
    }
    // Decided after the replies went out, so a test can have the answer arrive before the send
    // returns, or have the send fail although it was answered.
    return !sendResult || sendResult(request) ? 1 : 0;
}

void FakePeer::SetCallBacks(ResourceContext handle, AsyncMessageCallBack asyncCallBack) {
    std::lock_guard lock(mutex_);
    callbacks_[handle] = asyncCallBack;
    if (asyncCallBack == nullptr) calls_.push_back("unregister");
}

// Leaves queue_ as it is: frames already waiting are still delivered.
unsigned char FakePeer::FlushResponseQueue(ResourceContext) { return flushOk ? 1 : 0; }

unsigned char FakePeer::SetServerMode(unsigned char mode) { return mode; }

ResourceContext FakePeer::ConnectServer(uint16_t comPort) {
    // Takes the mutex itself, so it has to come before the lock below. Failed connections are
    // logged as well.
    record("connect " + std::to_string(comPort));
    if (!connectOk) return nullptr;
    std::lock_guard lock(mutex_);
    auto handle = reinterpret_cast<ResourceContext>(++nextHandle_);
    ports_[handle] = comPort;
    return handle;
}

void FakePeer::DisconnectServer(ResourceContext handle) {
    record("disconnect");
    // Runs before the port is forgotten and without the mutex, so the hook can still ask for the
    // handle's port number.
    if (onDisconnect) onDisconnect(handle);
    std::lock_guard lock(mutex_);
    ports_.erase(handle);
}

unsigned char FakePeer::GetPortNumber(ResourceContext handle, uint16_t* comPort) {
    std::lock_guard lock(mutex_);
    const auto it = ports_.find(handle);
    // An unknown or disconnected handle leaves the caller's value untouched.
    if (it == ports_.end()) return 0;
    *comPort = it->second;
    return 1;
}

StreamProgrammer::StreamProgrammer(FakePeer& peer, uint32_t imageSize) : peer_(peer), imageSize_(imageSize) {
    // Packets in flight are received_ minus answered_, and an answer counts when it is delivered,
    // not when it is made. The hook is therefore in place before the responder can produce one.
    peer_.setDeliveringHook([this](const Bytes& frame) {
        std::lock_guard lock(mutex_);
        if (!frame.empty() && frame[0] != 0x0E) ++answered_;  // a log frame answers no block
    });
    peer_.setResponder([this](const SentRequest& request) { return onRequest(request); });
}

StreamProgrammer::~StreamProgrammer() {
    // The order matters: first no new answers, then wait for the queued ones, then remove the
    // hook. Queued frames still run the hook, which uses this object.
    peer_.setResponder(nullptr);
    peer_.drain();
    peer_.setDeliveringHook(nullptr);
}

// A positive count is used up by that many packets at the offset, a negative one lasts for good,
// and zero means no fault. A second call for the same offset replaces the first.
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

// Counts each stream write that arrived, resent and dropped ones included. Returns false when the
// time runs out first.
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
    uint32_t offset = 0;
    const uint8_t* block = nullptr;
    size_t count = 0;
    if (!ParseStreamWrite(request.bytes, offset, block, count)) return {};
    std::lock_guard lock(mutex_);
    handle_ = request.handle;
    offsets_.push_back(offset);
    arrived_.notify_all();
    // New answers join the back of held_, so older ones that were kept leave first.
    for (Bytes& frame : answer(offset, block, count)) held_.push_back(std::move(frame));
    // The end of the image may come with fewer packets in flight than the hold asks for; without
    // this exception the last answers would never leave. A pause still holds them.
    const bool lastArrived = offset + count >= imageSize_;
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
    // Treated as lost on the way: neither counted as received nor stored, though its offset is
    // already in offsets_.
    if (fault == Fault::DropPacket) return {};
    ++received_;
    maxInFlight_ = std::max(maxInFlight_, received_ - answered_);
    uint32_t answered = offset;
    // A packet past a gap is not stored, and the answer names the offset still missing: with 1000
    // expected, a packet at 2000 is answered with 1000.
    if (offset > expected_) {
        answered = expected_;
    } else {
        WriteAt(record_, offset, block, count);
        // This can also move back: a resent block at 0 of 1000 bytes sets it to 1000 even if 3000
        // had been reached, so the blocks after it are expected again.
        expected_ = static_cast<uint32_t>(offset + count);
    }
    if (fault == Fault::WrongOffset) answered += 1;
    const Bytes written = BlockWritten(answered);
    if (!fault || fault == Fault::WrongOffset) return {written};
    switch (*fault) {
    // The block is stored but never answered, so it remains in the in-flight count.
    case Fault::DropAnswer: return {};
    case Fault::ErrorFrame: return {Frame({0x0D, 0, 0, 0, 5, 'b', 'a', 'd', '\n'})};
    case Fault::LogFrame: return {Frame({0x0E, 'e', 'r', 'a', 's', 'e', '\n'}), written};
    case Fault::UnknownFrame: return {Frame({0x55, 1, 2})};
    default: return {written};
    }
}

}  // namespace klibtest

namespace klibtest {

namespace {
std::vector<FakePeer::Reply> reply(Bytes payload, milliseconds delay = milliseconds(0)) {
    return {{Frame(std::move(payload)), delay}};
}
std::string event(const char* name, int value) {
    char text[32];
    std::snprintf(text, sizeof text, "%s %d", name, value);
    return text;
}
// Stream writes beyond this are not kept.
constexpr uint32_t kMaxImageBytes = 64u << 20;
}  // namespace

FakePhone::FakePhone(Mode mode) : mode_(mode) {}

// Each call adds the answer to one request with this code, used in the order added. With
// thenSilent that answer still goes out and the phone is mute afterwards.
void FakePhone::script(uint8_t code, std::vector<FakePeer::Reply> replies, bool thenSilent) {
    std::lock_guard lock(mutex_);
    scripts_[code].push_back({std::move(replies), thenSilent});
}

void FakePhone::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void FakePhone::setMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

FakePhone::Mode FakePhone::mode() {
    std::lock_guard lock(mutex_);
    return mode_;
}

std::vector<std::string> FakePhone::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<FakePhone::Image> FakePhone::images() {
    std::lock_guard lock(mutex_);
    return images_;
}

Bytes FakePhone::table() {
    std::lock_guard lock(mutex_);
    return table_;
}

size_t FakePhone::ramBytes() {
    std::lock_guard lock(mutex_);
    return ramBytes_;
}

std::vector<FakePeer::Reply> FakePhone::operator()(const SentRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.bytes.empty()) return {};
    // A new event is the sign that answer() understood the request. Stream writes log none, so a
    // script for them is not used.
    const size_t eventsBefore = events_.size();
    auto replies = answer(request);
    // Checked after answer(), so a silent phone still changes mode and logs events, as one whose
    // replies are lost. Scripts are not used up meanwhile.
    if (silent_) return {};
    // Only a request the phone understood has a script.
    auto scripted = scripts_.find(request.bytes[0]);
    if (events_.size() > eventsBefore && scripted != scripts_.end() && !scripted->second.empty()) {
        Script script = std::move(scripted->second.front());
        scripted->second.pop_front();
        // Only the reply is replaced; what answer() did stands, so a scripted refusal of the
        // switch request still leaves the phone in download mode.
        replies = std::move(script.replies);
        silent_ = script.thenSilent;
    }
    return replies;
}

std::vector<FakePeer::Reply> FakePhone::answer(const SentRequest& request) {
    // Requests without the leading flag are understood in diagnostic mode only, and flagged ones
    // only in the other two.
    if (!request.leadingFlag) return mode_ == Mode::Diag ? diag(request.bytes) : std::vector<FakePeer::Reply>{};
    if (mode_ == Mode::Download) return download(request.bytes);
    if (mode_ == Mode::Streaming) return streaming(request.bytes);
    return {};
}

std::vector<FakePeer::Reply> FakePhone::diag(const Bytes& b) {
    switch (b[0]) {
    case 0x7B: events_.push_back("loopback"); break;
    case 0x00: events_.push_back("version"); break;
    case 0x3A:
        events_.push_back("switch");
        mode_ = Mode::Download;
        break;
    default: return {};
    }
    return reply({b[0], 0});
}

std::vector<FakePeer::Reply> FakePhone::download(const Bytes& b) {
    switch (b[0]) {
    case 0x06: events_.push_back("download nop"); return reply({0x02});
    case 0x07: {
        events_.push_back("parameters");
        Bytes p = {0x08};
        p.insert(p.end(), loaderParameters.begin(), loaderParameters.end());
        return reply(p);
    }
    case 0x01:
    case 0x0F: {
        const size_t header = b[0] == 0x01 ? 6 : 7;
        if (b.size() < header) return {};
        events_.push_back("write");
        // Taken from the packet's size, not its length field; a block sent twice counts twice.
        ramBytes_ += b.size() - header;
        return reply({0x02});
    }
    case 0x05:
        events_.push_back("go");
        mode_ = Mode::Streaming;
        return reply({0x02});
    default: return {};
    }
}

std::vector<FakePeer::Reply> FakePhone::streaming(const Bytes& b) {
    switch (b[0]) {
    case 0x01:
        if (b.size() != 36) return {};
        events_.push_back(event("hello", b[35]));
        return reply(helloReply());
    case 0x09: events_.push_back("nop"); return reply({0x0A, 'Z', 'e', 'l', 'q'});
    case 0x17:
        if (b.size() != 2) return {};
        events_.push_back(event("security", b[1]));
        return reply({0x18});
    case 0x19:
        if (b.size() < 2) return {};
        events_.push_back(event("table", b[1]));
        table_.assign(b.begin() + 2, b.end());
        return reply({0x1A, tableStatus});
    case 0x1B:
        if (b.size() < 2) return {};
        events_.push_back(event("open", b[1]));
        // Each open starts a new image, and stream writes go to the newest one; before the first
        // open they get no answer.
        images_.push_back({b[1], Bytes(b.begin() + 2, b.end()), {}});
        return reply({0x1C, openStatus});
    case 0x07: {
        uint32_t offset = 0;
        const uint8_t* block = nullptr;
        size_t count = 0;
        if (!ParseStreamWrite(b, offset, block, count) || images_.empty()) return {};
        if (offset > kMaxImageBytes || count > kMaxImageBytes) return {};
        WriteAt(images_.back().data, offset, block, count);
        // The delay sends this reply through the queue even with inline delivery, so the
        // acknowledgement comes from the worker thread and not inside the send.
        return {{BlockWritten(offset), milliseconds(1)}};
    }
    case 0x15: events_.push_back("close"); return reply({0x16});
    case 0x0B:
        events_.push_back("reset");
        mode_ = Mode::Diag;
        return reply({0x0C});
    default: return {};
    }
}

// The block size is little-endian but the window big-endian, and the window moves back by the
// extra bytes: with extra = 8 the reply has 55 bytes and the window sits at 53 and 54.
Bytes FakePhone::helloReply() const {
    Bytes r(47 + hello.extra, 0);
    r[0] = 0x02;
    r[33] = hello.version;
    r[34] = hello.compatible;
    for (int i = 0; i < 4; ++i) r[35 + i] = static_cast<uint8_t>(hello.blockSize >> (8 * i));
    r[43] = hello.extra;
    r[45 + hello.extra] = static_cast<uint8_t>(hello.window >> 8);
    r[46 + hello.extra] = static_cast<uint8_t>(hello.window);
    return r;
}

}  // namespace klibtest
