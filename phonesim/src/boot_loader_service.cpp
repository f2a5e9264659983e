/*
 * Dispatches each request on its first byte and builds the reply at once. Both write forms share
 * one routine that checks the request, stores the payload in simulated RAM and logs the attempt.
 * The log, write counter, Go address and start count persist between requests. Nothing here
 * requires a write before Go, and Go doesn't look at the RAM.
 */
#include "boot_loader_service.h"

#include "packet_fields.h"

namespace phonesim {
namespace {

constexpr uint8_t kWrite = 0x01;
constexpr uint8_t kAck = 0x02;
constexpr uint8_t kNak = 0x03;
constexpr uint8_t kGo = 0x05;
constexpr uint8_t kNop = 0x06;
constexpr uint8_t kParams = 0x07;
constexpr uint8_t kParamsReply = 0x08;
constexpr uint8_t kWrite32 = 0x0F;

constexpr size_t kWriteHeader = 6;    // 01 address(3) length(2)
constexpr size_t kWrite32Header = 7;  // 0F address(4) length(2)
constexpr size_t kGoSize = 5;         // 05 segment(2) offset(2)

}  // namespace

Answer BootLoaderService::answer(const Bytes& request, const Inbound&) {
    if (request.empty()) return {};
    switch (request[0]) {
        case kNop: return request.size() == 1 ? PacketAnswer({kAck}) : nak(params_.badRequestReason);
        case kParams: {
            if (request.size() != 1) return nak(params_.badRequestReason);
            Bytes out{kParamsReply, params_.version, params_.minVersion};
            PutBe16(out, params_.maxWriteSize);
            out.insert(out.end(), {params_.model, params_.deviceSize, params_.deviceType});
            return PacketAnswer(std::move(out));
        }
        case kWrite: return write(request, false);
        case kWrite32: return write(request, true);
        case kGo: return go(request);
        default: return nak(params_.unknownReason);
    }
}

Answer BootLoaderService::nak(uint16_t reason) const {
    Bytes out{kNak};
    PutBe16(out, reason);
    return PacketAnswer(std::move(out));
}

// Every write request is logged, refused ones too, so a test sees what the host really sent.
Answer BootLoaderService::write(const Bytes& request, bool wide) {
    const size_t header = wide ? kWrite32Header : kWriteHeader;
    RamWrite w;
    w.wide = wide;
    // Too short to hold an address and length, so it is logged without them and doesn't advance
    // the refuseEvery count.
    if (request.size() < header) {
        writes_.push_back(std::move(w));
        return nak(params_.badRequestReason);
    }
    w.address = wide ? GetBe32(request, 1) : GetBe24(request, 1);
    // The length is the last field of either header: offset 4 in the narrow form, 5 in the wide
    // one.
    const uint16_t length = GetBe16(request, header - 2);
    w.data.assign(request.begin() + static_cast<std::ptrdiff_t>(header), request.end());
    // Zero means accepted, so configured reasons must be nonzero. The RAM write comes last in the
    // chain, so a request refused by an earlier check never reaches RAM.
    uint16_t refusal = 0;
    ++writeRequests_;
    // With refuseEvery at 3, the 3rd, 6th and 9th counted writes are refused, even if well formed;
    // 0 turns this off.
    if (params_.refuseEvery > 0 && writeRequests_ % params_.refuseEvery == 0)
        refusal = params_.refusedReason;
    else if (length > params_.maxWriteSize)
        refusal = params_.tooLongReason;
    else if (w.data.size() != length || !ram_.write(w.address, w.data.data(), w.data.size()))
        refusal = params_.badRequestReason;
    w.stored = refusal == 0;
    writes_.push_back(std::move(w));
    return refusal ? nak(refusal) : PacketAnswer({kAck});
}

Answer BootLoaderService::go(const Bytes& request) {
    if (request.size() != kGoSize) return nak(params_.badRequestReason);
    // Segment and offset are joined as high and low halves, not added as segment * 16: 05 12 34 56
    // 78 gives 0x12345678.
    go_ = (static_cast<uint32_t>(GetBe16(request, 1)) << 16) | GetBe16(request, 3);
    ++starts_;
    Answer a = PacketAnswer({kAck});
    a.after = Answer::After::StartProgrammer;
    return a;
}

// The last Go address and the start count survive this.
void BootLoaderService::clearRam() {
    ram_.clear();
    writes_.clear();
    writeRequests_ = 0;
}

}  // namespace phonesim
