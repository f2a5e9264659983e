/*
 * Decides what becomes of each reply between the service that made it and the output queue. aim()
 * applies the targeted faults to the answer to one request; pass() then frames the reply, applies
 * the ordinary faults and returns the writes to queue; cuts() says where a write is split. Counted
 * faults wear out as replies go by, so the order of calls matters.
 */
#include "reply_faults.h"

#include <algorithm>

#include "frame_writer.h"

namespace phonesim {
namespace {

// An empty prefix matches every request, an empty one included.
bool StartsWith(const Bytes& bytes, const Bytes& prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

void ReplyFaults::injectBefore(Bytes packet, FrameOptions options, Bytes requestPrefix) {
    inject_.push_back({std::move(packet), options, std::move(requestPrefix)});
}

void ReplyFaults::splitEvery(size_t pieceSize, Millis gap) {
    pieceSize_ = pieceSize;
    gap_ = std::max(Millis{0}, gap);
}

void ReplyFaults::splitAt(std::vector<size_t> offsets, Millis gap) {
    offsets_ = std::move(offsets);
    gap_ = std::max(Millis{0}, gap);
}

// With skip 1 and times 2, the first matching request passes, the next two are hit and aim() then
// erases the fault. A negative times never runs out.
void ReplyFaults::add(ReplyFault fault) {
    if (fault.times == 0) return;  // affects nothing
    fault.skip = std::max(0, fault.skip);
    targeted_.push_back(std::move(fault));
}

ReplyFaults::Aimed ReplyFaults::aim(Mode mode, const Bytes& request, std::optional<Bytes> answer) {
    Aimed aimed;
    aimed.packet = std::move(answer);
    // Faults act in the order they were added, each on what the earlier ones left: a Duplicate
    // after a Replace copies the new packet, and after a Drop it copies nothing.
    for (auto it = targeted_.begin(); it != targeted_.end();) {
        ReplyFault& f = *it;
        if ((f.inMode && *f.inMode != mode) || !StartsWith(request, f.requestPrefix)) {
            ++it;
            continue;
        }
        if (f.skip > 0) {
            --f.skip;
            ++it;
            continue;
        }
        switch (f.action) {
            case ReplyFault::Action::Drop: aimed.packet.reset(); break;
            case ReplyFault::Action::Replace: aimed.packet = f.packet; break;
            case ReplyFault::Action::CorruptCrc: aimed.badCrc = true; break;
            case ReplyFault::Action::Delay: aimed.hold = std::max(aimed.hold.value_or(Millis{0}), f.delay); break;
            case ReplyFault::Action::Duplicate:
                if (aimed.packet) aimed.after.emplace_back(*aimed.packet, f.delay);
                break;
            case ReplyFault::Action::Follow:
                for (const Bytes& packet : f.follow) aimed.after.emplace_back(packet, Millis{0});
                break;
        }
        if (f.times > 0 && --f.times == 0)
            it = targeted_.erase(it);
        else
            ++it;
    }
    return aimed;
}

std::vector<ReplyFaults::Write> ReplyFaults::pass(const Bytes& reply, bool framed, bool badCrc, const Bytes& request,
                                                  int inFlight) {
    std::vector<Write> writes;
    Bytes bytes;
    if (framed) {
        // Stray packets aimed at this reply go out just ahead of it, whatever happens to it.
        for (auto it = inject_.begin(); it != inject_.end();) {
            if (!StartsWith(request, it->requestPrefix)) {
                ++it;
                continue;
            }
            writes.push_back({FrameBytes(it->packet, it->options.leadingFlag, it->options.badCrc), Millis{0}});
            it = inject_.erase(it);
        }
        if (corrupt_ > 0) {
            --corrupt_;
            badCrc = true;
        }
        bytes = FrameBytes(reply, leadingFlag_, badCrc);
    } else {
        bytes = reply;
    }
    // Too big for a frame, or dropped: nothing goes out.
    const bool tooBig = framed && bytes.empty();
    // A reply too big to frame does not use up a drop. Either way, the write of no bytes carries
    // inFlight on, so the answers do not stay counted as in flight.
    if (tooBig || drop_ > 0) {
        if (!tooBig) --drop_;
        writes.push_back({{}, Millis{0}, inFlight});
        return writes;
    }
    if (coalesce_ > 0) {
        coalesced_.insert(coalesced_.end(), bytes.begin(), bytes.end());
        coalescedInFlight_ += inFlight;
        // With a count of 3, two replies return no write of their own, and the third sends all the
        // bytes at once with the three in-flight counts added up.
        if (--coalesce_ > 0) return writes;
        bytes = std::move(coalesced_);
        coalesced_.clear();
        inFlight = coalescedInFlight_;
        coalescedInFlight_ = 0;
    }
    writes.push_back({std::move(bytes), delay_, inFlight});
    return writes;
}

std::vector<size_t> ReplyFaults::cuts(size_t size) const {
    std::vector<size_t> cuts;
    if (pieceSize_)
        for (size_t at = pieceSize_; at < size; at += pieceSize_) cuts.push_back(at);
    for (size_t at : offsets_)
        if (at > 0 && at < size) cuts.push_back(at);
    // Pieces of 4 and offsets {7, 4} in 10 bytes give 4, 7, 8. A repeated cut would make queue()
    // add an empty chunk.
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

}  // namespace phonesim
