// The flash programmer's streaming protocol apart from image data: Hello and the version check,
// no-operation pings, security mode, partition table, opening and closing an image, and reset.
// Every request goes through KLIB_SendCommand in mode 2.
#include <array>
#include <cstring>

#include "hdlc_codec.h"
#include "hrx_target.h"
#include "klib.h"
#include "klib_state.h"
#include "step_support.h"

using namespace streamdl;

namespace {
// Each reply code is its request code plus one. The decoder compares a frame's first byte with the
// reply code handed to KLIB_SendCommand and repeats these values as case labels, so both places
// must change together.
constexpr uint8_t kHello = 0x01, kHelloReply = 0x02, kNop = 0x09, kNopReply = 0x0A, kReset = 0x0B,
                  kResetReply = 0x0C, kClose = 0x15, kCloseReply = 0x16, kSecurity = 0x17, kSecurityReply = 0x18,
                  kTable = 0x19, kTableReply = 0x1A, kOpen = 0x1B, kOpenReply = 0x1C;
constexpr uint8_t kNopRequest[] = {kNop, 'Z', 'e', 'l', 'q'};
// The protocol this host speaks, and what it needs of the programmer's answer.
constexpr uint8_t kHostVersion = 3, kHostCompatibleVersion = 3;
constexpr uint8_t kNewestProgrammerVersion = 3, kOldestCompatibleVersion = 2;
constexpr int kHelloTries = 10, kSecurityTries = 3, kTableTries = 3, kCloseTries = 3, kResetTries = 10;

using HelloRequest = std::array<uint8_t, 4 + kHostTextLength>;

// The frame is 36 bytes: the code at 0, the host text at 1 to 32, the two versions at 33 and 34,
// and the feature byte at 35. The decoder reads the programmer's versions at the same two offsets
// of the reply.
HelloRequest helloRequest(uint8_t featureByte) {
    HelloRequest hello{};
    hello[0] = kHello;
    std::memcpy(&hello[1], kHostText, kHostTextLength);
    hello[1 + kHostTextLength] = kHostVersion;
    hello[2 + kHostTextLength] = kHostCompatibleVersion;
    hello[3 + kHostTextLength] = featureByte;
    return hello;
}

// A command code, one argument byte and a body of the caller's, built in a bounded buffer: a body
// longer than one frame is refused rather than cut or read beyond.
class BoundedRequest {
public:
    bool Build(uint8_t code, uint8_t argument, const uint8_t* body, uint32_t bodyLength) {
        // Subtracting 2 from the constant capacity, rather than adding it to bodyLength, keeps a
        // huge length from wrapping round and passing. A null body of length 0 is valid and yields
        // a two-byte request.
        if ((body == nullptr && bodyLength > 0) || bodyLength > bytes_.size() - 2) return false;
        bytes_[0] = code;
        bytes_[1] = argument;
        if (bodyLength > 0) std::memcpy(&bytes_[2], body, bodyLength);
        length_ = static_cast<uint16_t>(2 + bodyLength);
        return true;
    }
    const uint8_t* data() const { return bytes_.data(); }
    uint16_t length() const { return length_; }

private:
    std::array<uint8_t, hdlc::kMaxPayload> bytes_{};
    uint16_t length_ = 0;
};

// Types 1 to 7, 9 and 10 can be opened; 4, 5, 6 and 10 only with their header.
bool openable(uint8_t type) { return type >= 1 && type <= 10 && type != 8; }
bool takesHeader(uint8_t type) { return type == 4 || type == 5 || type == 6 || type == 10; }

// A single attempt that neither clears the port's error nor calls the callback.
int streamingRequest(ResourceContext handle, const uint8_t* request, uint16_t length, uint8_t expectedReply) {
    return KLIB_SendCommand(handle, length, request, KLIB_MODE_STREAMING, expectedReply);
}
}  // namespace

extern "C" {

// With report 0 the step becomes 0, which silences the callback, but BeginStep still clears the
// port's error.
int KLIB_PingStreaming(ResourceContext handle, int report, int tries) {
    return RequestStep(handle, report ? KLIB_STEP_PING_STREAMING : 0, tries, kNopRequest, sizeof kNopRequest,
                       KLIB_MODE_STREAMING, kNopReply, KLIB_STR_NOT_BUILT);
}

int KLIB_SendHello(ResourceContext handle, uint8_t featureByte) {
    const HelloRequest hello = helloRequest(featureByte);
    return streamingRequest(handle, hello.data(), hello.size(), kHelloReply);
}

int KLIB_WaitForProgrammer(ResourceContext handle, uint8_t featureByte) {
    const HelloRequest hello = helloRequest(featureByte);
    return RequestStep(handle, KLIB_STEP_HELLO, kHelloTries, hello.data(), hello.size(), KLIB_MODE_STREAMING,
                       kHelloReply, KLIB_STR_NOT_BUILT);
}

int KLIB_ConnectProgrammer(ResourceContext handle, uint8_t featureByte) {
    // A failed Hello has already been reported by RequestStep, so it is not reported again here.
    if (!KLIB_WaitForProgrammer(handle, featureByte)) return 0;
    auto port = FindSlot(handle);
    if (!port) return 0;
    // The versions are valid only after an acknowledged Hello, because the decoder stores them
    // before raising the acknowledgement. A protocol version of 3 with compatible version 2
    // passes; 4 with 2, or 3 with 1, is refused.
    const bool supported = port->Update([](PortFields& f) {
        return f.programmerProtocolVersion <= kNewestProgrammerVersion &&
               f.programmerCompatibleVersion >= kOldestCompatibleVersion;
    });
    if (supported) return 1;
    FailWith(*port, KLIB_STEP_HELLO, KLIB_STR_PROTOCOL_NOT_SUPPORTED);
    return 0;
}

int KLIB_SetSecurityMode(ResourceContext handle, uint8_t mode) {
    const uint8_t request[2] = {kSecurity, mode};
    return RequestStep(handle, KLIB_STEP_SECURITY_MODE, kSecurityTries, request, sizeof request, KLIB_MODE_STREAMING,
                       kSecurityReply, KLIB_STR_NOT_BUILT);
}

int KLIB_SendPartitionTable(ResourceContext handle, uint8_t overrideByte, const uint8_t* table, uint32_t length) {
    auto port = BeginStep(handle, KLIB_STEP_PARTITION_TABLE);
    if (!port) return 0;
    // A programmer that announced a block size of 0 gets blocks of 1024 bytes, tables included.
    const uint32_t announced = State().maxBlockSize.load();
    // With an announced size of 0, a table of 1025 bytes is refused here. A null table skips this
    // test whatever its length and ends as not built below.
    if (table != nullptr && length > (announced ? announced : kFallbackBlockSize)) {
        FailWith(*port, KLIB_STEP_PARTITION_TABLE, KLIB_STR_TABLE_TOO_LONG);
        return 0;
    }
    BoundedRequest request;
    // Build applies a second limit, the frame buffer, which still holds when the programmer
    // announced blocks larger than one frame.
    if (table == nullptr || !request.Build(kTable, overrideByte, table, length)) {
        FailWith(*port, KLIB_STEP_PARTITION_TABLE, KLIB_STR_NOT_BUILT);
        return 0;
    }
    if (!SendWithTries(handle, kTableTries, request.data(), request.length(), KLIB_MODE_STREAMING, kTableReply)) {
        // A refusal with status 1 to 3 was stored by the decoder as code 27 to 29, and that is
        // what gets reported.
        ReportFailure(*port, KLIB_STEP_PARTITION_TABLE, KLIB_STR_NOT_BUILT);
        return 0;
    }
    // Counted only after the acknowledgement, so a failed table does not enlarge the total given
    // to later callbacks.
    port->Update([&](PortFields& f) { f.AddToTotal(length); });
    return 1;
}

void KLIB_ReportPartitionTableMissing(ResourceContext handle) {
    if (auto port = FindSlot(handle)) FailWith(*port, KLIB_STEP_PARTITION_TABLE, KLIB_STR_TABLE_MISSING);
}

// Failures here reach the caller through the return value and the port's status; no callback is
// made.
int KLIB_OpenImage(ResourceContext handle, const uint8_t* header, uint32_t headerLength, uint8_t imageType) {
    auto port = FindSlot(handle);
    if (!port) return 0;
    const bool withHeader = takesHeader(imageType);
    BoundedRequest request;
    // A header given for a type that takes none is ignored: type 1 goes out as just 0x1B 0x01.
    // Type 4 with a null header, or type 8, is refused before anything is sent.
    if (!openable(imageType) || (withHeader && header == nullptr) ||
        !request.Build(kOpen, imageType, withHeader ? header : nullptr, withHeader ? headerLength : 0)) {
        SetPortStatus(*port, KLIB_STR_NOT_BUILT);
        return 0;
    }
    if (!streamingRequest(handle, request.data(), request.length(), kOpenReply)) return 0;
    // The end-user build trusts the open only once the programmer answers again afterwards.
    const int confirmPings = CurrentProfile().openConfirmPings;
    if (confirmPings <= 0) return 1;
    // One answered ping is enough. Each is a single silent try, so with 3 allowed and the second
    // answered, the open succeeds after two.
    for (int i = 0; i < confirmPings; ++i)
        if (KLIB_PingStreaming(handle, 0, 1)) return 1;
    return 0;
}

int KLIB_CloseImage(ResourceContext handle) {
    auto port = FindSlot(handle);
    if (!port) return 0;
    const int closed = SendWithTries(handle, kCloseTries, &kClose, 1, KLIB_MODE_STREAMING, kCloseReply);
    // Cleared even when all three close requests went unanswered, so a false flag does not prove
    // that the programmer closed the image; the return value tells that.
    port->Update([](PortFields& f) { f.imageOpen = false; });
    return closed;
}

int KLIB_ResetStreaming(ResourceContext handle) {
    return RequestStep(handle, KLIB_STEP_RESET_STREAMING, kResetTries, &kReset, 1, KLIB_MODE_STREAMING, kResetReply,
                       KLIB_STR_NOT_BUILT);
}

}  // extern "C"
