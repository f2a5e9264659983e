#pragma once
// What every protocol service of the phone has in common: it gets one request (an AT line or a
// deframed packet) and gives back an answer value; the phone frames, logs, applies the reply
// faults and switches the port's mode. Services hold their own state and no port.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "phonesim/phone.h"

namespace phonesim {

// What the phone knows about a request besides its bytes.
struct Inbound {
    Port port = Port::Diag;
    unsigned lineRate = 0;  // the rate the host set on the port
    size_t inFlight = 0;    // answers counted in flight on the port (see Answer::inFlight) not written yet
};

struct Answer {
    // What the port does once the answer is queued; a new mode applies from the next byte.
    enum class After { Stay, SwitchToAt, SwitchToDiag, SwitchToDownload, StartProgrammer, Reset };
    struct Later {
        Millis delay;  // counted from the first answer
        Bytes packet;
        // What the phone has done by the time this answer goes out (run under the phone's lock).
        std::function<void()> done{};
    };
    std::optional<Bytes> packet;  // AT text as it goes on the wire, or a packet the phone frames
    std::vector<Later> later;     // answers sent after the first one
    After after = After::Stay;
    // The phone works this long on the request before its answer is due; such work is done one
    // request after another, and every answer of the port waits until the work before it is done.
    std::chrono::microseconds work{0};
    // The answer counts as in flight from now until it is written to the port (or dropped).
    bool inFlight = false;
};

// An answer of one packet and nothing more.
inline Answer PacketAnswer(Bytes packet) {
    Answer a;
    a.packet = std::move(packet);
    return a;
}

class Service {
public:
    virtual ~Service() = default;
    virtual Answer answer(const Bytes& request, const Inbound& in) = 0;
};

}  // namespace phonesim
