#pragma once
// The reply faults of one port, the same for every protocol: the phone passes each answer through
// them, AT text and frames alike. Targeted faults pick the answers to chosen requests; the ordinary
// ones (drop, corrupt, coalesce, delay, injections) act on whatever reply comes next; write
// splitting shapes every write, unsolicited output included.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "phonesim/phone.h"

namespace phonesim {

class ReplyFaults {
public:
    // Ordinary faults.
    void dropNext(int count) { drop_ = count > 0 ? count : 0; }
    void delayAll(Millis delay) { delay_ = delay > Millis{0} ? delay : Millis{0}; }
    void corruptNext(int count) { corrupt_ = count > 0 ? count : 0; }
    void coalesceNext(int count) { coalesce_ = count > 0 ? count : 0; }
    void setSilent(bool on) { silent_ = on; }
    void setLeadingFlag(bool on) { leadingFlag_ = on; }
    void injectBefore(Bytes packet, FrameOptions options, Bytes requestPrefix);
    void splitEvery(size_t pieceSize, Millis gap);
    void splitAt(std::vector<size_t> offsets, Millis gap);

    // Targeted faults.
    void add(ReplyFault fault);
    void clearTargeted() { targeted_.clear(); }

    bool silent() const { return silent_; }
    Millis delay() const { return delay_; }

    // What the targeted faults make of the answer to one request (nullopt answer: none).
    struct Aimed {
        std::optional<Bytes> packet;
        std::optional<Millis> hold;  // the reply waits on its own this long
        bool badCrc = false;
        // Packets that go out after the answer, each with its delay after it.
        std::vector<std::pair<Bytes, Millis>> after;
    };
    Aimed aim(Mode mode, const Bytes& request, std::optional<Bytes> answer);

    // One reply on its way out (a packet to frame, or AT text as it is), after the ordinary
    // faults: the writes to queue in order, each due after its delay. request: what the reply
    // answers, for injections aimed at it (empty for answers nobody asked for just now).
    // inFlight: answers counted in flight that this reply carries; each goes with the write that
    // ends it, or with a write of no bytes when the reply is dropped.
    struct Write {
        Bytes bytes;
        Millis delay;
        int inFlight = 0;
    };
    std::vector<Write> pass(const Bytes& reply, bool framed, bool badCrc, const Bytes& request, int inFlight);

    // Offsets at which a write of size bytes is cut, ascending, and the pause between pieces.
    std::vector<size_t> cuts(size_t size) const;
    Millis gap() const { return gap_; }

    // Replies held for coalescing go with the port.
    void resetStream() {
        coalesced_.clear();
        coalescedInFlight_ = 0;
    }

private:
    struct Injection {
        Bytes packet;
        FrameOptions options;
        Bytes requestPrefix;  // empty: before any reply
    };

    int drop_ = 0;
    Millis delay_{0};
    int corrupt_ = 0;
    int coalesce_ = 0;
    Bytes coalesced_;
    int coalescedInFlight_ = 0;
    bool silent_ = false;
    bool leadingFlag_ = false;
    std::vector<Injection> inject_;
    std::vector<ReplyFault> targeted_;
    size_t pieceSize_ = 0;
    std::vector<size_t> offsets_;
    Millis gap_{1};
};

}  // namespace phonesim
