#include "phonesim/phone.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "diag_services.h"
#include "dump_file.h"
#include "frame_writer.h"
#include "hdlc_codec.h"
#include "pty_port.h"

namespace phonesim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxAtLine = 1024;
const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";

std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::atomic<unsigned> g_phoneCounter{0};

std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

struct Chunk {
    Clock::time_point due;
    Bytes bytes;
    size_t sent = 0;
};

struct PortState {
    Port id = Port::Diag;
    bool enabled = false;
    int requestedCom = 0;
    int lastCom = 0;
    PortIdentity identity;
    PtyPort pty;
    Mode mode = Mode::Hdlc;
    Mode startMode = Mode::Hdlc;
    std::string atLine;
    hdlc::Deframer deframer;

    // Faults.
    int drop = 0;
    Millis delay{0};
    int corrupt = 0;
    size_t pieceSize = 0;
    std::vector<size_t> offsets;
    Millis gap{1};
    int coalesce = 0;
    Bytes coalesced;
    bool silent = false;
    bool leadingFlag = false;
    struct Injection {
        Bytes packet;
        FrameOptions options;
        Bytes requestPrefix;  // empty: before any reply
    };
    std::deque<Injection> inject;

    std::deque<Chunk> out;
    std::deque<Chunk> later;  // packets (unframed) to answer at their time, sorted by it
    Clock::time_point lastWrite{};

    void resetStream() {
        atLine.clear();
        deframer.Reset();
        out.clear();
        later.clear();
        coalesced.clear();
    }
};

}  // namespace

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
    bool resetPending = false;
    Clock::time_point resetDeadline{};
    Millis resetDownFor{200};
    bool resetNewNumbers = false;
    int wakeFd = -1;
    std::thread thread;

    std::vector<Request> log;
    DiagServices services;
    std::map<uint8_t, RequestHandler> handlers;
    std::map<std::string, std::string> atAnswers;  // keyed by upper-case line
    QcdmgAnswer qcdmg = QcdmgAnswer::Ok;
    bool atEcho = false;

    explicit Impl(PhoneOptions o) : options(std::move(o)) {
        if (options.parentKey.empty())
            options.parentKey = "phonesim-" + std::to_string(getpid()) + "-" + std::to_string(++g_phoneCounter);
        PortState& modem = ports[0];
        modem.id = Port::Modem;
        modem.enabled = options.withModemPort;
        modem.requestedCom = options.modemCom;
        modem.startMode = modem.mode = options.modemMode;
        modem.identity = {options.vendorId, options.productId, options.modemInterface, options.parentKey, "Modem"};
        PortState& diag = ports[1];
        diag.id = Port::Diag;
        diag.enabled = options.withDiagPort;
        diag.requestedCom = options.diagCom;
        diag.startMode = diag.mode = Mode::Hdlc;
        diag.identity = {options.vendorId, options.productId, options.diagInterface, options.parentKey, "Ports"};
        atAnswers["AT+CBC"] = "+CBC: 0,80\r\n\r\nOK\r\n";
    }

    PortState& port(Port p) { return ports[p == Port::Modem ? 0 : 1]; }
    const PortState& port(Port p) const { return ports[p == Port::Modem ? 0 : 1]; }

    void wake() const {
        if (wakeFd < 0) return;
        uint64_t one = 1;
        ssize_t r = ::write(wakeFd, &one, sizeof one);
        (void)r;
    }

    // --- ports appear and vanish ---------------------------------------------------------
    void openPorts(bool newNumbers) {
        std::set<int> avoid;
        if (newNumbers)
            for (auto& p : ports)
                if (p.lastCom) avoid.insert(p.lastCom);
        try {
            for (auto& p : ports) {
                if (!p.enabled) continue;
                int com = newNumbers ? 0 : (p.lastCom ? p.lastCom : p.requestedCom);
                p.pty.open(portDir, com, avoid, p.identity);
                p.lastCom = p.pty.com();
                avoid.insert(p.lastCom);
                p.mode = p.startMode;
                p.resetStream();
            }
        } catch (...) {
            for (auto& p : ports) p.pty.close();
            throw;
        }
        present = true;
        reappearAt.reset();
        ++generation;
        changed.notify_all();
    }

    void closePorts() {
        resetPending = false;
        for (auto& p : ports) {
            p.pty.close();
            p.resetStream();
            p.mode = p.startMode;
        }
        present = false;
        ++generation;
        changed.notify_all();
    }

    // --- output ----------------------------------------------------------------------------
    void queue(PortState& p, Bytes bytes, Clock::time_point due) {
        if (bytes.empty() || !p.pty.isOpen()) return;
        if (!p.out.empty()) due = std::max(due, p.out.back().due);
        std::vector<size_t> cuts;
        if (p.pieceSize)
            for (size_t at = p.pieceSize; at < bytes.size(); at += p.pieceSize) cuts.push_back(at);
        for (size_t at : p.offsets)
            if (at > 0 && at < bytes.size()) cuts.push_back(at);
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        if (cuts.empty()) {
            p.out.push_back({due, std::move(bytes)});
        } else {
            size_t from = 0;
            cuts.push_back(bytes.size());
            for (size_t to : cuts) {
                p.out.push_back({due, Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to))});
                due += p.gap;
                from = to;
            }
        }
        wake();
    }

    // A reply passes the reply faults: drop, coalesce, delay (splitting applies to every write).
    void reply(PortState& p, Bytes bytes) {
        if (p.drop > 0) {
            --p.drop;
            return;
        }
        if (p.coalesce > 0) {
            p.coalesced.insert(p.coalesced.end(), bytes.begin(), bytes.end());
            if (--p.coalesce > 0) return;
            bytes = std::move(p.coalesced);
            p.coalesced.clear();
        }
        queue(p, std::move(bytes), Clock::now() + p.delay);
    }

    // request: what the reply answers (empty for a delayed answer, which answers nothing new).
    void replyPacket(PortState& p, const Bytes& packet, const Bytes& request = {}) {
        for (auto it = p.inject.begin(); it != p.inject.end();) {
            const Bytes& prefix = it->requestPrefix;
            const bool due = prefix.empty() || (request.size() >= prefix.size() &&
                                                std::equal(prefix.begin(), prefix.end(), request.begin()));
            if (!due) {
                ++it;
                continue;
            }
            queue(p, FrameBytes(it->packet, it->options.leadingFlag, it->options.badCrc), Clock::now());
            it = p.inject.erase(it);
        }
        bool bad = p.corrupt > 0;
        if (bad) --p.corrupt;
        Bytes frame = FrameBytes(packet, p.leadingFlag, bad);
        if (!frame.empty()) reply(p, std::move(frame));
    }

    void flush(PortState& p, Clock::time_point now) {
        while (!p.out.empty() && p.out.front().due <= now) {
            Chunk& c = p.out.front();
            ssize_t n = ::write(p.pty.masterFd(), c.bytes.data() + c.sent, c.bytes.size() - c.sent);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // EAGAIN: the host is not reading; poll tells when there is room
            }
            c.sent += static_cast<size_t>(n);
            p.lastWrite = Clock::now();
            if (c.sent < c.bytes.size()) return;
            p.out.pop_front();
        }
    }

    // --- input -----------------------------------------------------------------------------
    void record(Port port, RequestKind kind, Bytes bytes, bool crcOk = true) {
        log.push_back({port, kind, std::move(bytes), crcOk, Clock::now()});
        changed.notify_all();
    }

    void onAtLine(PortState& p, const std::string& line) {
        record(p.id, RequestKind::At, ToBytes(line));
        if (p.silent) return;
        std::string answer = atEcho ? line + "\r" : std::string();
        std::string key = Upper(line);
        if (key == "AT$QCDMG") {
            // The phone only hears the switch at the rate its diagnostic task runs at.
            if (p.pty.lineRate() != 115200) return;
            if (qcdmg == QcdmgAnswer::Silent) return;
            if (qcdmg == QcdmgAnswer::Error) {
                reply(p, ToBytes(answer + kError));
                return;
            }
            reply(p, ToBytes(answer + kOk));
            p.mode = Mode::Hdlc;
            p.deframer.Reset();
            return;
        }
        if (auto it = atAnswers.find(key); it != atAnswers.end()) {
            reply(p, ToBytes(answer + it->second));
        } else if (key == "AT" || key == "ATE0" || key == "ATE1" || key == "ATZ") {
            if (key == "ATE0") atEcho = false;
            if (key == "ATE1") atEcho = true;
            reply(p, ToBytes(answer + kOk));
        } else {
            reply(p, ToBytes(answer + kError));
        }
    }

    void onFrame(PortState& p, hdlc::Deframer::Event event, const uint8_t* data, size_t length) {
        if (event != hdlc::Deframer::Event::Frame) {
            record(p.id, RequestKind::Raw, Bytes(data, data + length), false);
            return;
        }
        bool ok = hdlc::HasGoodFcs(data, length) && length > 2;
        Bytes payload(data, data + (length >= 2 ? length - 2 : length));
        record(p.id, RequestKind::Hdlc, payload, ok);
        if (!ok || p.silent) return;
        DiagAnswer answer;
        if (auto it = handlers.find(payload[0]); it != handlers.end() && it->second) {
            RequestHandler handler = it->second;  // a copy: the handler may replace itself
            answer.packet = handler(payload);
        } else {
            answer = services.answer(payload);
        }
        if (answer.packet) replyPacket(p, *answer.packet, payload);
        // Later answers wait on their own, so answers to newer requests are not held behind them.
        for (const auto& later : answer.later)
            p.later.push_back({Clock::now() + later.delay, later.packet});
        std::stable_sort(p.later.begin(), p.later.end(),
                         [](const Chunk& a, const Chunk& b) { return a.due < b.due; });
        if (answer.after == DiagAnswer::After::SwitchToAt) {
            p.mode = Mode::At;
            p.atLine.clear();
        } else if (answer.after == DiagAnswer::After::Reset) {
            resetPending = true;
            resetDeadline = Clock::now() + p.delay + Millis(1000);
            wake();
        }
    }

    // A reset takes the ports away once its answer is out.
    void resetIfDue() {
        if (!resetPending) return;
        // Closing the master throws away what the host has not read yet, so the answer must be
        // taken first (or a generous grace time pass).
        // The pty moves written bytes to the host's side a little later, so a queue that reads
        // empty right after a write proves nothing: give it a moment first.
        auto now = Clock::now();
        bool drained = true;
        for (const auto& p : ports)
            if (p.pty.isOpen() && (!p.out.empty() || !p.later.empty() || now - p.lastWrite < Millis(50) || p.pty.unreadByHost() > 0))
                drained = false;
        if (!drained && now < resetDeadline) return;
        resetPending = false;
        closePorts();
        reappearNewNumbers = resetNewNumbers;
        if (resetDownFor >= Millis{0})
            reappearAt = Clock::now() + resetDownFor;
        else
            reappearAt.reset();
    }

    // Feeds one read's bytes through the port's current mode; a mode switch applies from the next byte.
    void consume(PortState& p, const uint8_t* data, size_t length) {
        unsigned gen = generation;
        if (options.persona == Persona::Silent) {
            record(p.id, RequestKind::Raw, Bytes(data, data + length), false);
            return;
        }
        for (size_t i = 0; i < length && gen == generation; ++i) {
            uint8_t b = data[i];
            if (options.persona == Persona::ErrorToAll) {
                if (b == '\r' || b == hdlc::kFlag) {
                    if (!p.atLine.empty()) {
                        record(p.id, RequestKind::Raw, ToBytes(p.atLine), false);
                        p.atLine.clear();
                        if (!p.silent) reply(p, ToBytes(kError));
                    }
                } else if (p.atLine.size() < hdlc::kMaxStuffed) {
                    p.atLine.push_back(static_cast<char>(b));
                }
                continue;
            }
            if (p.mode == Mode::At) {
                if (b == '\r') {
                    std::string line = std::move(p.atLine);
                    p.atLine.clear();
                    if (!line.empty()) onAtLine(p, line);
                } else if (b == '\n' || b == 0 || b == hdlc::kFlag) {
                    // NUL after CR, stray LF, and the flag the host sends to clear a partial frame.
                } else if (p.atLine.size() >= kMaxAtLine) {
                    record(p.id, RequestKind::Raw, ToBytes(p.atLine), false);
                    p.atLine.clear();
                } else {
                    p.atLine.push_back(static_cast<char>(b));
                }
            } else {
                // onFrame copies the bytes before any handler runs, so the deframer's buffer may be
                // used directly.
                p.deframer.Feed(&b, 1, [&](hdlc::Deframer::Event e, const uint8_t* d, size_t n) { onFrame(p, e, d, n); });
            }
        }
    }

    void readPort(PortState& p) {
        uint8_t buffer[65536];
        for (int round = 0; round < 4; ++round) {
            ssize_t n = ::read(p.pty.masterFd(), buffer, sizeof buffer);
            if (n <= 0) return;
            unsigned gen = generation;
            consume(p, buffer, static_cast<size_t>(n));
            if (gen != generation || static_cast<size_t>(n) < sizeof buffer) return;
        }
    }

    // --- the phone's thread ------------------------------------------------------------------
    void run() {
        std::unique_lock<std::recursive_mutex> lock(mutex);
        while (!stopping) {
            auto now = Clock::now();
            std::optional<Clock::time_point> next = reappearAt;
            std::array<pollfd, 3> fds{};
            std::array<PortState*, 3> owner{};
            size_t count = 0;
            fds[count++] = {wakeFd, POLLIN, 0};
            for (auto& p : ports) {
                if (!p.pty.isOpen()) continue;
                short events = POLLIN;
                if (!p.out.empty()) {
                    if (p.out.front().due <= now)
                        events |= POLLOUT;
                    else if (!next || p.out.front().due < *next)
                        next = p.out.front().due;
                }
                if (!p.later.empty() && (!next || p.later.front().due < *next)) next = p.later.front().due;
                owner[count] = &p;
                fds[count++] = {p.pty.masterFd(), events, 0};
            }
            if (resetPending && (!next || *next > now + Millis(2))) next = now + Millis(2);
            int timeout = -1;
            if (next) {
                auto ms = std::chrono::ceil<Millis>(*next - now).count();
                timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
            }
            unsigned gen = generation;
            lock.unlock();
            int ready = ::poll(fds.data(), count, timeout);
            lock.lock();
            if (stopping) break;
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                uint64_t value;
                ssize_t r = ::read(wakeFd, &value, sizeof value);
                (void)r;
            }
            now = Clock::now();
            if (reappearAt && *reappearAt <= now) {
                try {
                    openPorts(reappearNewNumbers);
                } catch (const std::exception&) {
                    reappearAt = now + Millis(50);  // a number still taken: try again shortly
                }
                continue;
            }
            if (gen != generation) continue;
            for (size_t i = 1; i < count && ready > 0; ++i)
                if ((fds[i].revents & POLLIN) && gen == generation) readPort(*owner[i]);
            if (gen != generation) continue;
            now = Clock::now();
            for (auto& p : ports) {
                while (p.pty.isOpen() && !p.later.empty() && p.later.front().due <= now) {
                    Bytes packet = std::move(p.later.front().bytes);
                    p.later.pop_front();
                    replyPacket(p, packet);
                }
                if (p.pty.isOpen()) flush(p, now);
            }
            resetIfDue();
        }
    }
};

// ---------------------------------------------------------------------------------------------

Phone::Phone(PhoneOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Phone::~Phone() { stop(); }

void Phone::start() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (impl_->running) return;
    std::string dir = impl_->options.portDir;
    if (dir.empty()) {
        const char* env = std::getenv("PHONE_PORT_DIR");
        if (!env || !*env) throw std::runtime_error("no port folder: set PHONE_PORT_DIR or give one");
        dir = env;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    impl_->portDir = dir;
    impl_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->wakeFd < 0) throw std::runtime_error("eventfd failed");
    try {
        impl_->openPorts(false);
    } catch (...) {
        ::close(impl_->wakeFd);
        impl_->wakeFd = -1;
        throw;
    }
    impl_->stopping = false;
    impl_->running = true;
    impl_->thread = std::thread([this] { impl_->run(); });
}

void Phone::stop() {
    std::thread thread;
    {
        std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
        if (!impl_->running) return;
        impl_->stopping = true;
        impl_->wake();
        thread = std::move(impl_->thread);
    }
    // Join before closing anything: the thread may be polling these fds.
    if (thread.joinable()) thread.join();
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->closePorts();
    impl_->reappearAt.reset();
    ::close(impl_->wakeFd);
    impl_->wakeFd = -1;
    impl_->running = false;
}

bool Phone::running() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->running;
}

int Phone::comNumber(Port port) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->port(port).pty.com();
}

std::string Phone::linkPath(Port port) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->port(port).pty.linkPath();
}

std::string Phone::ttyPath(Port port) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->port(port).pty.ttyPath();
}

std::string Phone::portDir() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->portDir;
}

std::string Phone::parentKey() const { return impl_->options.parentKey; }

void Phone::setMode(Port port, Mode mode) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    PortState& p = impl_->port(port);
    p.mode = mode;
    p.atLine.clear();
    p.deframer.Reset();
}

Mode Phone::mode(Port port) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->port(port).mode;
}

unsigned Phone::lineRate(Port port) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->port(port).pty.lineRate();
}

std::vector<Request> Phone::requests() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->log;
}

std::vector<Request> Phone::requests(Port port) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    std::vector<Request> out;
    for (const auto& r : impl_->log)
        if (r.port == port) out.push_back(r);
    return out;
}

void Phone::clearRequests() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->log.clear();
}

bool Phone::waitForRequests(size_t count, Millis timeout) const {
    std::unique_lock<std::recursive_mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

bool Phone::waitForRequests(Port port, size_t count, Millis timeout) const {
    std::unique_lock<std::recursive_mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                                 [&](const Request& r) { return r.port == port; })) >= count;
    });
}

void Phone::dropReplies(Port port, int count) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->port(port).drop = std::max(0, count);
}

void Phone::delayReplies(Port port, Millis delay) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->port(port).delay = std::max(Millis{0}, delay);
}

void Phone::corruptCrc(Port port, int count) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->port(port).corrupt = std::max(0, count);
}

void Phone::splitWrites(Port port, size_t pieceSize, Millis gap) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->port(port).pieceSize = pieceSize;
    impl_->port(port).gap = std::max(Millis{0}, gap);
}

void Phone::splitWritesAt(Port port, std::vector<size_t> offsets, Millis gap) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->port(port).offsets = std::move(offsets);
    impl_->port(port).gap = std::max(Millis{0}, gap);
}

void Phone::coalesceReplies(Port port, int count) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->port(port).coalesce = std::max(0, count);
}

void Phone::setSilent(Port port, bool silent) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->port(port).silent = silent;
}

void Phone::setLeadingFlag(Port port, bool on) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->port(port).leadingFlag = on;
}

void Phone::setQcdmgAnswer(QcdmgAnswer answer) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->qcdmg = answer;
}

void Phone::setAtEcho(bool on) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->atEcho = on;
}

void Phone::injectBeforeNextReply(Port port, Bytes packet, FrameOptions options, Bytes requestPrefix) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->port(port).inject.push_back({std::move(packet), options, std::move(requestPrefix)});
}

void Phone::vanish(Millis downFor, bool newComNumbers) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (!impl_->running) return;
    if (impl_->present) impl_->closePorts();
    impl_->reappearNewNumbers = newComNumbers;
    if (downFor >= Millis{0})
        impl_->reappearAt = Clock::now() + downFor;
    else
        impl_->reappearAt.reset();
    impl_->wake();
}

void Phone::reappear(bool newComNumbers) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (!impl_->running || impl_->present) return;
    impl_->openPorts(newComNumbers);
    impl_->wake();
}

bool Phone::present() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->present;
}

bool Phone::waitPresent(Millis timeout) const {
    std::unique_lock<std::recursive_mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->present; });
}

void Phone::sendRaw(Port port, const Bytes& bytes) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->queue(impl_->port(port), bytes, Clock::now());
}

void Phone::sendFrame(Port port, const Bytes& packet, FrameOptions options) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->queue(impl_->port(port), FrameBytes(packet, options.leadingFlag, options.badCrc), Clock::now());
}

void Phone::sendBurst(Port port, const Bytes& packet, size_t count, FrameOptions options) {
    Bytes frame = FrameBytes(packet, options.leadingFlag, options.badCrc);
    Bytes all;
    all.reserve(frame.size() * count);
    for (size_t i = 0; i < count; ++i) all.insert(all.end(), frame.begin(), frame.end());
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->queue(impl_->port(port), std::move(all), Clock::now());
}

void Phone::setVersionAnswer(Bytes packet) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.setVersionAnswer(std::move(packet));
}

void Phone::setErrorCode(uint8_t code) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.setErrorCode(code);
}

void Phone::setAtAnswer(const std::string& line, const std::string& answer) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->atAnswers[Upper(line)] = answer;
}

void Phone::setHandler(uint8_t command, RequestHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (handler)
        impl_->handlers[command] = std::move(handler);
    else
        impl_->handlers.erase(command);
}

void Phone::setNvItem(uint16_t id, Bytes data, uint16_t status) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.nv().set(id, std::move(data), status);
}

void Phone::setNvElement(uint16_t id, uint8_t index, Bytes data) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.nv().setElement(id, index, std::move(data));
}

void Phone::setNvStatus(uint16_t id, uint16_t status) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.nv().setStatus(id, status);
}

void Phone::setNvWriteStatus(uint16_t id, uint16_t status) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.nv().setWriteStatus(id, status);
}

std::optional<NvItem> Phone::nvItem(uint16_t id) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->services.nv().item(id);
}

std::vector<NvWrite> Phone::nvWrites() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->services.nv().writes();
}

void Phone::clearNvWrites() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.nv().clearWrites();
}

void Phone::setServiceCode(const std::string& code) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.setServiceCode(code);
}

void Phone::setServiceCodeVerdict(std::optional<uint8_t> verdict) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.setServiceCodeVerdict(verdict);
}

void Phone::setResetBehaviour(Millis downFor, bool newComNumbers) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->resetDownFor = downFor;
    impl_->resetNewNumbers = newComNumbers;
}

int Phone::controlMode() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->services.controlMode();
}

int Phone::resetCount() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->services.resetCount();
}

void Phone::setBuildId(BuildId id) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.setBuildId(std::move(id));
}

void Phone::setNvBackupBehaviour(NvBackupBehaviour behaviour) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.setNvBackupBehaviour(behaviour);
}

int Phone::nvBackupCount() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->services.nvBackupCount();
}

Bytes Phone::AsyncPacket(AsyncKind kind) {
    switch (kind) {
        // length, length, log code 0x11C0, an 8-byte time stamp, 4 bytes of log data
        case AsyncKind::Log: return {0x10, 0x00, 0x12, 0x00, 0x12, 0x00, 0xC0, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB, 0xCC, 0xDD};
        case AsyncKind::ExtendedMessage: return {0x1F, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
        // length 6: event id 0x0102, a 4-byte time stamp
        case AsyncKind::Event: return {0x60, 0x06, 0x00, 0x02, 0x01, 0x10, 0x20, 0x30, 0x40};
        case AsyncKind::EventZeroLength: return {0x60, 0x00, 0x00};
        case AsyncKind::DebugMessage: {
            Bytes b{0x79, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
            const char text[] = "phone says hello\0sim.c";
            b.insert(b.end(), text, text + sizeof text);
            return b;
        }
    }
    return {};
}

void Phone::sendAsync(Port port, AsyncKind kind, FrameOptions options) { sendFrame(port, AsyncPacket(kind), options); }

void Phone::sendFlagless(Port port, size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(0x20 + i % 0x50);  // never 7D or 7E
    sendRaw(port, bytes);
}

void Phone::efsPutFile(const std::string& path, Bytes data, uint32_t mode) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.efs().putFile(path, std::move(data), mode);
}

void Phone::efsMakeDir(const std::string& path, uint32_t mode) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.efs().makeDir(path, mode);
}

std::optional<Bytes> Phone::efsFile(const std::string& path) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->services.efs().file(path);
}

bool Phone::efsExists(const std::string& path) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->services.efs().exists(path);
}

std::vector<EfsEntry> Phone::efsTree() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->services.efs().tree();
}

void Phone::setEfsBlockSize(uint32_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.efs().setBlockSize(bytes);
}

void Phone::setEfsTotalBlocks(uint32_t blocks) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.efs().setTotalBlocks(blocks);
}

void Phone::setEfsAvailableBlocks(std::optional<uint32_t> blocks) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.efs().setAvailableBlocks(blocks);
}

void Phone::dumpEfs(const std::string& folder) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.efs().dump(folder);
}

void Phone::setEfsError(EfsOp op, const std::string& path, int32_t errnum, int times) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.efs().setError(op, path, errnum, times);
}

void Phone::setEfsSilent(EfsOp op, int times) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.efs().setSilent(op, times);
}

void Phone::setEfsWriteAnswer(uint32_t offset, int32_t count, int times) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.efs().setWriteAnswer(offset, count, times);
}

void Phone::setEfsEndlessReads(bool on) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->services.efs().setEndlessReads(on);
}

void Phone::dump(const std::string& folder) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    std::filesystem::create_directories(folder);
    std::string text;
    auto line = [&text](const std::string& l) { text += l + "\n"; };
    line(std::string("running=") + (impl_->running ? "1" : "0"));
    line(std::string("present=") + (impl_->present ? "1" : "0"));
    for (const auto& p : impl_->ports) {
        if (!p.enabled) continue;
        std::string name = p.id == Port::Modem ? "modem" : "diag";
        line(name + ".com=" + std::to_string(p.pty.com()));
        line(name + ".tty=" + p.pty.ttyPath());
        line(name + ".mode=" + (p.mode == Mode::At ? "at" : "hdlc"));
    }
    line("requests=" + std::to_string(impl_->log.size()));
    static const char* kKinds[] = {"at", "hdlc", "raw"};
    for (const auto& r : impl_->log) {
        std::string hex = Hex(r.bytes);
        line(std::string(r.port == Port::Modem ? "modem " : "diag ") + kKinds[static_cast<int>(r.kind)] +
             (r.crcOk ? " ok " : " bad ") + hex);
    }
    line("control_mode=" + std::to_string(impl_->services.controlMode()));
    line("resets=" + std::to_string(impl_->services.resetCount()));
    line("nv_backups=" + std::to_string(impl_->services.nvBackupCount()));
    WriteDumpFile(folder + "/state.txt", text.data(), text.size());

    std::string nv;
    char head[32];
    for (const auto& [id, item] : impl_->services.nv().items()) {
        std::snprintf(head, sizeof head, "%u status=%u ", id, item.status);
        nv += head + Hex(item.data) + "\n";
        for (const auto& [index, data] : item.elements) {
            std::snprintf(head, sizeof head, "%u[%u] ", id, index);
            nv += head + Hex(data) + "\n";
        }
    }
    WriteDumpFile(folder + "/nv.txt", nv.data(), nv.size());
    impl_->services.efs().dump(folder + "/efs");
}

}  // namespace phonesim
