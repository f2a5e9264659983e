// asyncCallbackFunction: decodes each received frame by the port's protocol mode, stores what later
// steps need and raises the ACK or NAK event of the waiting request. Every field is read inside
// the frame; frames too short for their kind are refused rather than read past their end.
#include <algorithm>
#include <cstdio>
#include <string>

#include "klib.h"
#include "klib_log.h"
#include "klib_state.h"
#include "le_bytes.h"

using namespace streamdl;

namespace {

constexpr uint32_t kCheckBytes = 2;

void storeReply(PortFields& f, const uint8_t* b, uint32_t size) {
    if (size > kMaxStoredReply) return;  // the length keeps its old value
    std::copy(b, b + size, f.reply.begin());
    f.replyLength = static_cast<uint16_t>(size);
}

void fail(PortFields& f, uint16_t code) {
    f.SetError(KLIB_CLASS_STREAMING, code);
    f.nak = true;
}

// A reply status byte: 0 acknowledges, 1..count map to firstCode.., anything else is unrecognised.
void replyStatus(PortFields& f, uint8_t status, uint16_t firstCode, uint8_t count) {
    if (status == 0)
        f.ack = true;
    else
        fail(f, status <= count ? static_cast<uint16_t>(firstCode + status - 1) : 26);
}

void decodeDownload(PortFields& f, const uint8_t* b, uint32_t size, bool matching) {
    if (b[0] == 0x08 && size == 10 && matching) {
        storeReply(f, b, size);
        std::copy(b + 1, b + 1 + kParameterBytes, f.parameters.begin());
        f.ack = true;
    } else if (b[0] == 0x02 && size == 3) {
        ++f.downloadAnswers;
        if (matching) f.ack = true;
    } else if (b[0] == 0x03 && size == 5) {
        ++f.downloadAnswers;
        f.SetError(KLIB_CLASS_DOWNLOAD, static_cast<uint16_t>((b[1] << 8) | b[2]));
        f.nak = true;
    }
}

// Hello reply: versions at bytes 33 and 34, block size at 35..38 (little-endian), a length n at 43
// and the window (big-endian) at 45 + n, which must lie inside the frame.
void decodeHello(PortFields& f, const uint8_t* b, uint32_t size) {
    const uint32_t payload = size - kCheckBytes;
    if (payload < 47 || payload - 47 < b[43]) return fail(f, 26);
    storeReply(f, b, size);
    f.programmerProtocolVersion = b[33];
    f.programmerCompatibleVersion = b[34];
    KlibState& s = State();
    s.maxBlockSize.store(le::U32(&b[35]));
    s.windowSize.store(static_cast<uint16_t>((b[45 + b[43]] << 8) | b[46 + b[43]]));
    f.ack = true;
}

// Phone text for the log: up to the first line feed or the end of the frame's payload, control
// characters shown as '.'.
std::string logFrameText(const uint8_t* b, uint32_t size) {
    std::string line = "Received LOG frame: ";
    for (uint32_t i = 1; i < size - kCheckBytes && b[i] != '\n'; ++i)
        line.push_back(b[i] < 0x20 || b[i] == 0x7F ? '.' : static_cast<char>(b[i]));
    line.push_back('\n');
    return line;
}

void decodeStreaming(PortFields& f, const uint8_t* b, uint32_t size, bool matching, std::string& tx) {
    switch (b[0]) {
    case 0x1A:  // partition table
        if (size == 4 && matching) replyStatus(f, b[1], 27, 3);
        break;
    case 0x02:  // Hello
        if (matching) decodeHello(f, b, size);
        break;
    case 0x1C:  // open multi-image
        if (size != 4) break;
        if (b[1] == 0) f.imageOpen = true;
        if (matching) replyStatus(f, b[1], 30, 4);
        break;
    case 0x08: {  // block written
        if (size != 7) break;
        const uint32_t address = le::U32(&b[1]);
        if (address == f.expectedBlockAddress) {
            f.lastWrittenAddress = address;
            tx = "Addresses are matching\n";
            if (matching) f.ack = true;
        } else {
            tx = "ERROR Addresses are not matching\n";
            if (matching) f.nak = true;
        }
        break;
    }
    case 0x16:  // close
        if (matching) f.ack = true;
        break;
    case 0x18:  // security mode
    case 0x0C:  // reset
        if (size == 3 && matching) f.ack = true;
        break;
    case 0x0A:  // no operation
        if (size == 7 && matching) f.ack = true;
        break;
    case 0x0D: {  // error frame, whoever waits
        if (size < 7) return fail(f, 26);
        char line[64];
        std::snprintf(line, sizeof line, "Received ERROR frame %2.2X %2.2X %2.2X %2.2X\n", b[1], b[2], b[3], b[4]);
        tx = line;
        fail(f, b[4]);
        break;
    }
    case 0x0E:  // log frame
        tx = logFrameText(b, size);
        break;
    default: break;
    }
}

}  // namespace

extern "C" int asyncCallbackFunction(uint32_t size, const uint8_t* bytes, ResourceContext handle) {
    if (bytes == nullptr || size < 3) return 0;  // no payload
    auto port = FindSlot(handle);
    if (!port) return 0;
    const bool logging = port->Update([](PortFields& f) { return f.logging; });
    if (logging) {
        const auto shown = static_cast<size_t>(std::max(0, CurrentProfile().callbackLogBytes));
        KlibLogWrite(true, LogFile::Cb, HexLine("Received frame (asyncCallbackFunction): ", bytes, size, shown));
    }
    if (auto taker = CurrentFrameTaker(); taker && taker->Take(size, bytes, handle, logging)) return 0;

    std::string tx;
    port->Update([&](PortFields& f) {
        const bool matching = bytes[0] == f.expectedReply;
        switch (f.mode) {
        case KLIB_MODE_DIAG:
            if (matching && (bytes[0] == 0x00 || bytes[0] == 0x7B || bytes[0] == 0x3A)) f.ack = true;
            break;
        case KLIB_MODE_DOWNLOAD: decodeDownload(f, bytes, size, matching); break;
        case KLIB_MODE_STREAMING: decodeStreaming(f, bytes, size, matching, tx); break;
        default: break;
        }
    });
    if (!tx.empty()) KlibLogWrite(logging, LogFile::Tx, tx);
    return 0;
}
