#pragma once
// A fake phone behind the library's link seam. It records every call and answers each request
// with the frames its responder gives, either at once from inside the send (to catch a reply that
// arrives before the request starts waiting; only when nothing earlier is still queued) or later
// from its own thread, as the link's notification thread delivers them.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streamdl/link_seam.h"

namespace klibtest {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// A received frame as the link hands it over: the payload and two check bytes.
Bytes Frame(Bytes payload);
// size pseudo-random bytes, the same for the same seed.
Bytes RandomBytes(size_t size, unsigned seed);
// The flash programmer's answer to a stream write: block written at offset.
Bytes BlockWritten(uint32_t offset);

struct SentRequest {
    ResourceContext handle = nullptr;
    Bytes bytes;
    bool leadingFlag = false;
    uint32_t timeoutMs = 0;
};

enum class Delivery { Inline, Thread };

class FakePeer : public streamdl::LinkPeer {
public:
    // Frames answering one request, each with the delay after which the thread delivers it.
    struct Reply {
        Bytes frame;
        milliseconds delay{0};
    };
    using Responder = std::function<std::vector<Reply>(const SentRequest&)>;

    FakePeer();
    ~FakePeer() override;

    void setResponder(Responder responder);
    void setDelivery(Delivery delivery);
    // Queues a frame for the handle's registered callback, delivered by the thread after delay.
    void deliver(ResourceContext handle, Bytes frame, milliseconds delay = milliseconds(0));
    // Waits until every queued frame has been delivered.
    void drain();

    std::vector<SentRequest> sent();
    std::vector<std::string> calls();  // "connect 7", "callback 0x..", "disconnect", ...
    AsyncMessageCallBack callbackOf(ResourceContext handle);
    ResourceContext lastHandle();

    bool flushOk = true;
    bool sendOk = true;
    // When set, what a send returns once the responder's answers are on their way (a link that
    // reports a packet unsent which the phone answered all the same).
    std::function<bool(const SentRequest&)> sendResult;
    bool connectOk = true;
    // Runs inside DisconnectServer (tests check what holds at that moment).
    std::function<void(ResourceContext)> onDisconnect;
    // Runs just before each frame is handed to a callback, on the delivering thread.
    void setDeliveringHook(std::function<void(const Bytes&)> hook);

    unsigned char SendASync(ResourceContext handle, uint16_t size, const uint8_t* bytes, uint32_t timeoutMs,
                            unsigned char leadingFlag) override;
    void SetCallBacks(ResourceContext handle, AsyncMessageCallBack asyncCallBack) override;
    unsigned char FlushResponseQueue(ResourceContext handle) override;
    unsigned char SetServerMode(unsigned char mode) override;
    ResourceContext ConnectServer(uint16_t comPort) override;
    void DisconnectServer(ResourceContext handle) override;
    unsigned char GetPortNumber(ResourceContext handle, uint16_t* comPort) override;

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        ResourceContext handle;
        Bytes frame;
    };
    void run();
    void record(std::string call);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> queue_;
    bool busy_ = false;
    bool stop_ = false;
    void delivering(const Bytes& frame);
    // Nothing queued or being delivered: an answer given at once cannot overtake an earlier one.
    bool idle();

    Responder responder_;
    std::function<void(const Bytes&)> deliveringHook_;
    Delivery delivery_ = Delivery::Thread;
    std::vector<SentRequest> sent_;
    std::vector<std::string> calls_;
    std::map<ResourceContext, AsyncMessageCallBack> callbacks_;
    std::map<ResourceContext, uint16_t> ports_;
    uintptr_t nextHandle_ = 0x1000;
    std::thread thread_;
};

// A flash programmer answering stream-write packets (0x07, offset, block) through a FakePeer: it
// writes each block into its record and answers 0x08 and the block's offset, in order. A block at
// or before the offset it expects is written (a resend after a resynchronisation is one); a block
// past it means one went missing: nothing is written and the answer names the expected offset.
class StreamProgrammer {
public:
    enum class Fault {
        DropAnswer,    // written, never answered
        DropPacket,    // lost on the way: never seen
        WrongOffset,   // answered with another offset
        ErrorFrame,    // answered with an error frame (0x0D) instead
        LogFrame,      // a log frame (0x0E) before the answer
        UnknownFrame,  // answered with a frame of no known kind instead
    };

    // Installs itself as peer's responder; imageSize tells it where the image ends.
    StreamProgrammer(FakePeer& peer, uint32_t imageSize);
    // Waits until every answer was delivered, then leaves the peer.
    ~StreamProgrammer();
    StreamProgrammer(const StreamProgrammer&) = delete;
    StreamProgrammer& operator=(const StreamProgrammer&) = delete;

    // The next `times` packets at offset meet the fault (-1: every one).
    void setFault(uint32_t offset, Fault fault, int times = 1);
    void setAnswerDelay(milliseconds delay);
    // Answers wait until this many blocks are unanswered, or the image's last byte arrived.
    void holdUntilInFlight(int count);
    // Answers wait until resume(), which sends them all in order.
    void pause();
    void resume();
    // Waits until this many packets arrived.
    bool waitForPackets(size_t count, milliseconds timeout);

    Bytes record();
    std::vector<uint32_t> offsets();  // of every packet the host sent, in order
    // The most blocks ever received and not yet answered (an answer counts from the moment the peer
    // hands it to the host, so this never exceeds what the host has in flight).
    int maxInFlight();

private:
    std::vector<FakePeer::Reply> onRequest(const SentRequest& request);
    std::vector<Bytes> answer(uint32_t offset, const uint8_t* block, size_t count);

    FakePeer& peer_;
    const uint32_t imageSize_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    Bytes record_;
    uint32_t expected_ = 0;
    std::vector<uint32_t> offsets_;
    std::map<uint32_t, std::pair<Fault, int>> faults_;
    milliseconds delay_{0};
    int holdCount_ = 0;
    bool paused_ = false;
    std::vector<Bytes> held_;
    ResourceContext handle_ = nullptr;
    int received_ = 0;
    int answered_ = 0;
    int maxInFlight_ = 0;
};

// A phone to stand behind FakePeer's responder, in one of three modes: diagnostic (loopback,
// version, and the switch that takes it to download mode), its boot loader's download mode
// (no-operation, parameters, writes, and the Go that starts the flash programmer) and the
// programmer's streaming mode (reset takes it back to diagnostic mode). Requests of another mode
// go unanswered. Stream writes are answered a moment later, by the peer's thread, as a programmer
// busy writing flash would.
class FakePhone {
public:
    enum class Mode { Diag, Download, Streaming };
    // The Hello reply: versions, maximum block size, window, and `extra` bytes (their count at
    // byte 43) before the window.
    struct Hello {
        uint8_t version = 3;
        uint8_t compatible = 3;
        uint32_t blockSize = 1024;
        uint16_t window = 80;
        uint8_t extra = 0;
    };
    struct Image {
        uint8_t type = 0;
        Bytes header;
        Bytes data;  // what stream writes put at their offsets
    };

    explicit FakePhone(Mode mode = Mode::Diag);
    std::vector<FakePeer::Reply> operator()(const SentRequest& request);

    // The next request with this code (as the phone's mode reads it) gets these replies in place
    // of its usual answer (an empty list: none), and with thenSilent the phone answers nothing
    // afterwards. Scripts of one code are used in the order given; the request still has its
    // usual effect (a switch or Go changes the mode, an open starts an image).
    void script(uint8_t code, std::vector<FakePeer::Reply> replies, bool thenSilent = false);
    void setSilent(bool silent);
    void setMode(Mode mode);
    Mode mode();

    // Every request the phone read, in order: "loopback", "version", "switch", "download nop",
    // "parameters", "write", "go", "hello <feature>", "nop", "security <mode>", "table <override>",
    // "open <type>", "close", "reset". Stream writes go into the open image only.
    std::vector<std::string> events();
    std::vector<Image> images();
    Bytes table();
    // Bytes written into RAM by the boot loader's write requests.
    size_t ramBytes();

    // Settings, changed only while no request runs.
    Hello hello;
    std::array<uint8_t, 7> loaderParameters{4, 1, 0x04, 0x00, 0x11, 0x00, 0x02};
    uint8_t tableStatus = 0;
    uint8_t openStatus = 0;

private:
    struct Script {
        std::vector<FakePeer::Reply> replies;
        bool thenSilent = false;
    };
    std::vector<FakePeer::Reply> answer(const SentRequest& request);
    std::vector<FakePeer::Reply> diag(const Bytes& b);
    std::vector<FakePeer::Reply> download(const Bytes& b);
    std::vector<FakePeer::Reply> streaming(const Bytes& b);
    Bytes helloReply() const;

    std::mutex mutex_;
    Mode mode_;
    bool silent_ = false;
    std::map<uint8_t, std::deque<Script>> scripts_;
    std::vector<std::string> events_;
    std::vector<Image> images_;
    Bytes table_;
    size_t ramBytes_ = 0;
};

}  // namespace klibtest
