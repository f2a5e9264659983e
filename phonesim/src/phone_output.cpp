// What the phone writes: replies through the port's reply faults, unsolicited output, the output
// queue that keeps every write in order, and the replies that wait on their own.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "frame_writer.h"
#include "phone_impl.h"

namespace phonesim {

// Adds one write to the back of p.out, which sendDue() empties strictly from the front. inFlight
// is the number of answers this write completes. With no bytes or a closed port there will be no
// chunk to settle them later, so they are settled at once, clamped because the unsigned counter
// would otherwise wrap below zero.
void Phone::Impl::queue(PortState& p, Bytes bytes, Clock::time_point due, int inFlight) {
    if (bytes.empty() || !p.pty.isOpen()) {
        p.inFlight -= std::min(p.inFlight, static_cast<size_t>(inFlight));
        return;
    }
    // sendDue() stops at the first chunk that is not due, so no chunk may be due before the one
    // ahead of it. With a tail due in 50 ms, a write asked for in 10 ms is moved to 50 ms.
    if (!p.out.empty()) due = std::max(due, p.out.back().due);
    p.unsent += bytes.size();
    std::vector<size_t> cuts = p.faults.cuts(bytes.size());
    if (cuts.empty()) {
        p.out.push_back({due, std::move(bytes)});
    } else {
        size_t from = 0;
        cuts.push_back(bytes.size());
        // Cuts {3, 6} in a write of 8 bytes give the pieces 0-3, 3-6 and 6-8, due at once, after
        // one gap and after two. The full size was added as the last cut so that the tail goes out
        // too.
        for (size_t to : cuts) {
            p.out.push_back({due, Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to))});
            due += p.faults.gap();
            from = to;
        }
    }
    // Only the last piece carries the count, so the answers stay in flight until their final byte
    // is written.
    p.out.back().inFlight = inFlight;
    wake();
}

void Phone::Impl::deliver(PortState& p, const Bytes& reply, bool framed, bool badCrc, const Bytes& request, int inFlight) {
    const auto now = Clock::now();
    // One clock reading serves all the writes, so their delays count from the same moment. A
    // dropped reply comes back as a write of no bytes, which queue() turns into a settled count.
    for (auto& write : p.faults.pass(reply, framed, badCrc, request, inFlight))
        queue(p, std::move(write.bytes), now + write.delay, write.inFlight);
}

void Phone::Impl::hold(PortState& p, PortState::Held held) {
    p.unsent += held.packet.size();
    // upper_bound puts the reply behind those with the same due time, so equal ones leave in the
    // order they were held.
    auto at = std::upper_bound(p.later.begin(), p.later.end(), held.due,
                               [](Clock::time_point due, const PortState::Held& h) { return due < h.due; });
    p.later.insert(at, std::move(held));
    wake();
}

void Phone::Impl::releaseDue(PortState& p, Clock::time_point now) {
    while (p.pty.isOpen() && !p.later.empty() && p.later.front().due <= now) {
        // Taken off the list before done() and deliver() run, so the loop keeps no reference into
        // p.later meanwhile. unsent gives up the packet's own size here, and queue() then adds
        // what is really written, framing included.
        PortState::Held held = std::move(p.later.front());
        p.later.pop_front();
        p.unsent -= held.packet.size();
        if (held.done) held.done();
        deliver(p, held.packet, held.framed, held.badCrc, held.request, held.inFlight);
    }
}

// Held replies that are due go out, then as much of the queue as the host and the link take.
void Phone::Impl::sendDue(PortState& p, Clock::time_point now) {
    releaseDue(p, now);
    while (!p.out.empty() && p.out.front().due <= now) {
        PortState::Chunk& c = p.out.front();
        const size_t room = p.linkOut.allowance(now);
        if (room == 0) return;  // the phone's loop wakes when the link has room again
        ssize_t n = ::write(p.pty.masterFd(), c.bytes.data() + c.sent, std::min(c.bytes.size() - c.sent, room));
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // EAGAIN: the host is not reading; poll tells when there is room
        }
        c.sent += static_cast<size_t>(n);
        p.unsent -= static_cast<size_t>(n);
        p.lastWrite = Clock::now();
        p.linkOut.spend(static_cast<size_t>(n), now);
        // A partly written chunk stays in front, and the next round asks the link for room again
        // before it sends the rest.
        if (c.sent < c.bytes.size()) continue;
        p.inFlight -= std::min(p.inFlight, static_cast<size_t>(c.inFlight));
        p.out.pop_front();
    }
}

// --- Phone: reply faults ----------------------------------------------------------------------------

void Phone::dropReplies(Port port, int count) {
    // A new count replaces the old one, and zero or less turns the fault off.
    impl_->locked([&] { impl_->port(port).faults.dropNext(count); });
}

void Phone::delayReplies(Port port, Millis delay) {
    impl_->locked([&] { impl_->port(port).faults.delayAll(delay); });
}

void Phone::corruptCrc(Port port, int count) {
    impl_->locked([&] { impl_->port(port).faults.corruptNext(count); });
}

void Phone::splitWrites(Port port, size_t pieceSize, Millis gap) {
    // Regular cuts and the offsets of splitWritesAt() work together but share one gap, that of the
    // latest call. A pieceSize of 0 ends the regular cuts only.
    impl_->locked([&] { impl_->port(port).faults.splitEvery(pieceSize, gap); });
}

void Phone::splitWritesAt(Port port, std::vector<size_t> offsets, Millis gap) {
    impl_->locked([&] { impl_->port(port).faults.splitAt(std::move(offsets), gap); });
}

void Phone::coalesceReplies(Port port, int count) {
    impl_->locked([&] { impl_->port(port).faults.coalesceNext(count); });
}

void Phone::setSilent(Port port, bool silent) {
    // ReplyFaults::pass() does not read this flag, so a reply that reaches it still goes out.
    impl_->locked([&] { impl_->port(port).faults.setSilent(silent); });
}

void Phone::setLeadingFlag(Port port, bool on) {
    impl_->locked([&] { impl_->port(port).faults.setLeadingFlag(on); });
}

void Phone::injectBeforeNextReply(Port port, Bytes packet, FrameOptions options, Bytes requestPrefix) {
    impl_->locked([&] { impl_->port(port).faults.injectBefore(std::move(packet), options, std::move(requestPrefix)); });
}

void Phone::addReplyFault(Port port, ReplyFault fault) {
    impl_->locked([&] { impl_->port(port).faults.add(std::move(fault)); });
}

void Phone::clearReplyFaults(Port port) {
    // Only the faults from addReplyFault() go, those of setAtFault() included. Ordinary counts,
    // waiting injections and write splitting stay.
    impl_->locked([&] { impl_->port(port).faults.clearTargeted(); });
}

// --- Phone: unsolicited output ------------------------------------------------------------------------

void Phone::sendRaw(Port port, const Bytes& bytes) {
    // Bypasses pass(), so drops, delays and coalescing leave these bytes alone; queue() still
    // splits them and keeps them behind earlier output.
    impl_->locked([&] { impl_->queue(impl_->port(port), bytes, Clock::now()); });
}

void Phone::sendFrame(Port port, const Bytes& packet, FrameOptions options) {
    Bytes frame = FrameBytes(packet, options.leadingFlag, options.badCrc);
    impl_->locked([&] { impl_->queue(impl_->port(port), std::move(frame), Clock::now()); });
}

void Phone::sendBurst(Port port, const Bytes& packet, size_t count, FrameOptions options) {
    Bytes frame = FrameBytes(packet, options.leadingFlag, options.badCrc);
    Bytes all;
    all.reserve(frame.size() * count);
    for (size_t i = 0; i < count; ++i) all.insert(all.end(), frame.begin(), frame.end());
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    // The burst is a single write: three frames of 10 bytes are queued as 30 bytes, with nothing
    // between them. A count of 0 queues nothing.
    impl_->queue(impl_->port(port), std::move(all), Clock::now());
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
            // sizeof counts both zeros, the inner one and the one that ends the literal: 16 + 1 +
            // 5 + 1 = 23 bytes after the 20 above, 43 in all.
            b.insert(b.end(), text, text + sizeof text);
            return b;
        }
    }
    return {};
}

void Phone::sendAsync(Port port, AsyncKind kind, FrameOptions options) { sendFrame(port, AsyncPacket(kind), options); }

// With no 7E in it, this output never ends a frame, however long it is.
void Phone::sendFlagless(Port port, size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(0x20 + i % 0x50);  // never 7D or 7E
    sendRaw(port, bytes);
}

}  // namespace phonesim
