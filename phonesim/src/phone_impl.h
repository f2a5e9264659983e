#pragma once
// The inside of Phone, shared by the files that define its members: the ports (ptys, readers,
// reply faults, output queues), the thread that serves them, and one service per protocol.
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "at_modem_service.h"
#include "boot_loader_service.h"
#include "diag_services.h"
#include "hdlc_codec.h"
#include "link_pacer.h"
#include "phonesim/phone.h"
#include "pty_port.h"
#include "reply_faults.h"
#include "streaming_service.h"

namespace phonesim {

using Clock = std::chrono::steady_clock;

struct PortState {
    // Bytes on their way to the host, in order.
    struct Chunk {
        Clock::time_point due;
        Bytes bytes;
        size_t sent = 0;
        int inFlight = 0;  // answers counted in flight that end in these bytes
    };
    // A reply that waits on its own, so replies to newer requests may pass it.
    struct Held {
        Clock::time_point due;
        Bytes packet;
        bool framed = true;
        bool badCrc = false;
        Bytes request;  // what it answers (empty: nothing asked just now)
        int inFlight = 0;
        std::function<void()> done{};  // Answer::Later::done
    };

    // Bytes queued or held for the host and not written yet. Past kMaxUnsent the phone takes no
    // more requests until the host reads, as a device whose answers back up stops taking data.
    static constexpr size_t kMaxUnsent = 1u << 20;

    Port id = Port::Diag;
    bool enabled = false;
    int requestedCom = 0;
    int lastCom = 0;
    PortIdentity identity;
    PtyPort pty;
    Mode mode = Mode::Hdlc;
    Mode startMode = Mode::Hdlc;
    AtLineReader atLine;
    hdlc::Deframer deframer;
    std::string personaLine;  // what the error-to-all persona has read since its last answer
    ReplyFaults faults;

    std::deque<Chunk> out;
    std::deque<Held> later;  // sorted by due time
    size_t unsent = 0;       // bytes in out and later
    Clock::time_point lastWrite{};
    size_t inFlight = 0;            // answers counted in flight (Answer::inFlight) not written yet
    Clock::time_point workDoneAt{}; // when the work on the requests taken so far is done (Answer::work)
    LinkPacer linkIn, linkOut;      // the link rate, each way

    bool backedUp() const { return unsent >= kMaxUnsent; }
    void enterMode(Mode m) {
        mode = m;
        atLine.reset();
        deframer.Reset();
    }
    void resetStream() {
        atLine.reset();
        deframer.Reset();
        personaLine.clear();
        out.clear();
        later.clear();
        unsent = 0;
        inFlight = 0;
        workDoneAt = {};
        linkIn.reset();
        linkOut.reset();
        faults.resetStream();
    }
};

struct Phone::Impl {
    PhoneOptions options;
    std::string portDir;

    // One recursive lock: a request handler runs on the phone thread with it held and may still
    // call the phone's own members.
    mutable std::recursive_mutex mutex;
    mutable std::condition_variable_any changed;

    std::array<PortState, 2> ports;
    bool running = false;
    bool present = false;
    bool stopping = false;
    unsigned generation = 0;  // bumped whenever fds open or close, so stale poll results are ignored
    std::optional<Clock::time_point> reappearAt;
    bool reappearNewNumbers = false;
    std::optional<Mode> reappearDiagMode;  // the diagnostic port's mode when the ports are back (nullopt: its start mode)
    bool resetPending = false;
    Clock::time_point resetDeadline{};
    std::array<ResetBehaviour, 2> resetBehaviours{};  // by ResetKind
    ResetBehaviour pendingReset;
    // Unplugged mid-download: the ports vanish once the programmer has stored more than this.
    struct Unplug {
        uint64_t after = 0;  // StreamingService::bytesTaken() past which they go
        Millis downFor{0};
        Mode comeBackIn = Mode::Download;
    };
    std::optional<Unplug> unplug;
    bool adoptNewSoftware = true;
    bool cefsErasesImei = false;
    int wakeFd = -1;
    std::thread thread;

    std::deque<Request> log;
    size_t logBytes = 0;          // what the log holds, counted as options.requestLogBytes counts it
    std::array<size_t, 2> taken{};  // requests per port since the log was cleared, let go ones too
    AtModemService atModem;
    DiagServices diag;
    BootLoaderService bootLoader;
    StreamingService streaming;

    explicit Impl(PhoneOptions o);

    // Runs f under the phone's lock and returns what it returns.
    template <typename F>
    auto locked(F&& f) const -> decltype(f()) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return f();
    }

    static size_t index(Port p) { return p == Port::Modem ? 0 : 1; }
    PortState& port(Port p) { return ports[index(p)]; }
    const PortState& port(Port p) const { return ports[index(p)]; }
    Service& serviceFor(Mode mode);
    void wake() const;

    // Ports appear and vanish (phone.cpp).
    void openPorts(bool newNumbers);
    void closePorts();
    // The ports go now and come back after downFor (kForever: on reappear()).
    void vanish(Millis downFor, bool newNumbers, std::optional<Mode> diagMode);
    void resetIfDue();
    void unplugIfDue();
    // What a phone that starts again forgets: the keypad's owner, the running programmer.
    void reboot();

    // Input (phone_input.cpp).
    void record(const PortState& p, RequestKind kind, Bytes bytes, bool crcOk = true);
    void readPort(PortState& p);
    void consume(PortState& p, const uint8_t* data, size_t length);
    void onFrame(PortState& p, hdlc::Deframer::Event event, const uint8_t* data, size_t length);
    void answerRequest(PortState& p, const Bytes& request);
    void errorToAll(PortState& p, uint8_t byte);

    // Output (phone_output.cpp).
    // inFlight: answers counted in flight that end with these bytes (settled at once when none go out).
    void queue(PortState& p, Bytes bytes, Clock::time_point due, int inFlight = 0);
    void deliver(PortState& p, const Bytes& reply, bool framed, bool badCrc, const Bytes& request, int inFlight = 0);
    void hold(PortState& p, PortState::Held held);
    void releaseDue(PortState& p, Clock::time_point now);
    void sendDue(PortState& p, Clock::time_point now);

    void run();
};

}  // namespace phonesim
