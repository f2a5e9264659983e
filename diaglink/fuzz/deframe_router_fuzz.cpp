// Phone-given bytes through the read assembly and the router: the first byte picks the packet
// mode, whether a raw reply is awaited and how the rest is cut into reads.
#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "packet_router.h"
#include "read_assembler.h"
#include "response_queue.h"
#include "viri_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    const int mode = control % 3;
    const bool rawReply = (control & 0x04) != 0;
    const size_t piece = 1 + (control >> 3) * 7;
    diaglink::CResponseQueue sync(64), async(64);
    diaglink::CPacketRouter router(&async, &sync);
    // Every category wanted but no file: the log lines (packet decoding, masked hex dumps) are
    // built for each packet and dropped, so no disk work slows the run.
    static diaglink::CViriLog log;
    log.SetEnabled(false);
    log.SetMask(0xFFFFFFFFu);
    router.SetLog(&log);
    diaglink::ReadAssembler assembler;
    size_t posted = 0;
    for (size_t offset = 1; offset < size; offset += piece) {
        const size_t n = std::min(piece, size - offset);
        assembler.Feed(data + offset, n, mode, rawReply, [&](diaglink::ReadAssembler::Kind kind, const uint8_t* b, size_t len) {
            if (len > diaglink::ReadAssembler::kMaxPacket) __builtin_trap();
            if (!diaglink::ReadAssembler::Posts(kind)) return;
            ++posted;
            router.OnPacket(static_cast<uint32_t>(len), b, 0, 0, 0, 0);
            if (diaglink::ReadAssembler::MayAnswer(kind))
                router.FileAnswer(static_cast<uint32_t>(len), b, kind == diaglink::ReadAssembler::Kind::GoodFrame);
        });
    }
    diaglink::DiagPacketRecord record;
    size_t popped = 0;
    while (sync.Pop(record)) {
        if (record.bytes.size() > diaglink::DiagPacketRecord::kMaxBytes) __builtin_trap();
        ++popped;
    }
    if (popped > posted) __builtin_trap();
    return 0;
}
