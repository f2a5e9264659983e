// What the host writes: cut into AT lines or HDLC frames by the port's mode, logged, and handed
// to the service of that mode; its answer goes through the reply faults.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "identity.h"
#include "phone_impl.h"

namespace phonesim {

namespace {

size_t LogCost(const Request& r) { return sizeof(Request) + r.bytes.size(); }

}  // namespace

void Phone::Impl::record(const PortState& p, RequestKind kind, Bytes bytes, bool crcOk) {
    log.push_back({p.id, kind, std::move(bytes), crcOk, Clock::now(), p.mode});
    logBytes += LogCost(log.back());
    ++taken[index(p.id)];
    while (logBytes > options.requestLogBytes && log.size() > 1) {
        logBytes -= LogCost(log.front());
        log.pop_front();
    }
    changed.notify_all();
}

// No faster than the link takes it: what the phone does not read waits in the pty, and the
// host's writes stall as they would on a slow line.
void Phone::Impl::readPort(PortState& p) {
    uint8_t buffer[65536];
    for (int round = 0; round < 4 && !p.backedUp(); ++round) {
        const auto now = Clock::now();
        const size_t want = std::min(sizeof buffer, p.linkIn.allowance(now));
        if (want == 0) return;
        ssize_t n = ::read(p.pty.masterFd(), buffer, want);
        if (n <= 0) return;
        p.linkIn.spend(static_cast<size_t>(n), now);
        unsigned gen = generation;
        consume(p, buffer, static_cast<size_t>(n));
        if (gen != generation || static_cast<size_t>(n) < want || p.backedUp()) return;
    }
}

// Feeds one read's bytes through the port's current mode; a mode switch applies from the next byte.
void Phone::Impl::consume(PortState& p, const uint8_t* data, size_t length) {
    const unsigned gen = generation;
    if (options.persona == Persona::Silent) {
        record(p, RequestKind::Raw, Bytes(data, data + length), false);
        return;
    }
    for (size_t i = 0; i < length && gen == generation;) {
        if (options.persona == Persona::ErrorToAll) {
            errorToAll(p, data[i++]);
        } else if (p.mode == Mode::At) {
            const auto event = p.atLine.feed(data[i++]);
            if (event == AtLineReader::Event::Line) {
                const std::string line = p.atLine.take();
                Bytes request(line.begin(), line.end());
                record(p, RequestKind::At, request);
                if (!p.faults.silent()) answerRequest(p, request);
            } else if (event == AtLineReader::Event::Overlong) {
                const std::string run = p.atLine.take();
                record(p, RequestKind::Raw, Bytes(run.begin(), run.end()), false);
            }
        } else {
            // Up to and including the next flag: a frame can only switch the mode where it ends.
            const void* flag = std::memchr(data + i, hdlc::kFlag, length - i);
            const size_t n = flag ? static_cast<size_t>(static_cast<const uint8_t*>(flag) - data) + 1 - i : length - i;
            p.deframer.Feed(data + i, n, [&](hdlc::Deframer::Event e, const uint8_t* d, size_t size) { onFrame(p, e, d, size); });
            i += n;
        }
    }
}

// The host's leading flags make empty frames, which the deframer never reports.
void Phone::Impl::onFrame(PortState& p, hdlc::Deframer::Event event, const uint8_t* data, size_t length) {
    if (event != hdlc::Deframer::Event::Frame) {
        record(p, RequestKind::Raw, Bytes(data, data + length), false);
        return;
    }
    const bool ok = hdlc::HasGoodFcs(data, length) && length > 2;
    // A copy: a request handler may feed the port again before this returns.
    Bytes payload(data, data + (length >= 2 ? length - 2 : length));
    record(p, RequestKind::Hdlc, payload, ok);
    if (ok && !p.faults.silent()) answerRequest(p, payload);
}

void Phone::Impl::answerRequest(PortState& p, const Bytes& request) {
    const Mode mode = p.mode;
    const bool framed = mode != Mode::At;
    const unsigned gen = generation;
    Answer answer = serviceFor(mode).answer(request, {p.id, p.pty.lineRate(), p.inFlight});
    if (gen != generation) return;  // a handler took the ports away
    const auto now = Clock::now();
    // Replies whose time has come go ahead of this one.
    releaseDue(p, now);
    const int inFlight = answer.inFlight ? 1 : 0;
    p.inFlight += static_cast<size_t>(inFlight);
    auto due = std::max(now, p.workDoneAt);
    if (answer.work > std::chrono::microseconds{0}) p.workDoneAt = due = due + answer.work;
    auto aimed = p.faults.aim(mode, request, std::move(answer.packet));
    if (aimed.hold) due = std::max(due, now + *aimed.hold);
    if (!aimed.packet)
        p.inFlight -= static_cast<size_t>(inFlight);
    else if (due > now)
        hold(p, {due, std::move(*aimed.packet), framed, aimed.badCrc, request, inFlight});
    else
        deliver(p, *aimed.packet, framed, aimed.badCrc, request, inFlight);
    // Extra packets a fault adds go out behind the answer, counted in flight by nobody.
    for (auto& [packet, delay] : aimed.after) hold(p, {due + delay, std::move(packet), framed, false, {}, 0});
    // Later answers wait on their own, so answers to newer requests are not held behind them.
    for (auto& later : answer.later)
        hold(p, {now + later.delay, std::move(later.packet), framed, false, {}, 0, std::move(later.done)});
    switch (answer.after) {
        case Answer::After::Stay: break;
        case Answer::After::SwitchToAt: p.enterMode(Mode::At); break;
        case Answer::After::SwitchToDiag: p.enterMode(Mode::Hdlc); break;
        case Answer::After::SwitchToDownload: p.enterMode(Mode::Download); break;
        case Answer::After::StartProgrammer:
            p.enterMode(Mode::Streaming);
            streaming.restart();
            break;
        case Answer::After::Reset:
            if (mode == Mode::Streaming && adoptNewSoftware)
                if (auto record = streaming.newVersionRecord()) diag.setModelText(std::move(*record));
            if (mode == Mode::Streaming && cefsErasesImei && streaming.tookCefsImage()) diag.nv().erase(kImeiItem);
            pendingReset = resetBehaviours[static_cast<size_t>(mode == Mode::Streaming ? ResetKind::Streaming : ResetKind::Diag)];
            resetPending = true;
            resetDeadline = std::max(now, p.workDoneAt) + p.faults.delay() + Millis(1000);
            wake();
            break;
    }
    if (mode == Mode::Streaming) unplugIfDue();
}

// Every line and every frame, whatever the mode, gets ERROR (a port that is no phone's).
void Phone::Impl::errorToAll(PortState& p, uint8_t byte) {
    if (byte == '\r' || byte == hdlc::kFlag) {
        if (p.personaLine.empty()) return;
        record(p, RequestKind::Raw, Bytes(p.personaLine.begin(), p.personaLine.end()), false);
        p.personaLine.clear();
        if (!p.faults.silent()) deliver(p, Bytes(kAtError, kAtError + sizeof kAtError - 1), false, false, {});
    } else if (p.personaLine.size() < hdlc::kMaxStuffed) {
        p.personaLine.push_back(static_cast<char>(byte));
    }
}

}  // namespace phonesim
