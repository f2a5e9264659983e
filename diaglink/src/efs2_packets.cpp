/*
 * Turns file operations into request bytes and answer bytes into structs, without sending anything
 * itself. A builder starts the buffer afresh through putHeader, appends its fields in wire order
 * and reports whether the result may be sent. AnswerEcho then names the request bytes that the
 * answer must repeat. The Decode functions check the header and the least length before they read
 * fixed offsets; nullopt means an unusable answer, while an error number inside a good one is left
 * to the caller.
 */
#include "efs2_packets.h"
#include "le_bytes.h"

#include <cstdint>
#include <limits>

namespace diaglink::efs2 {

namespace {

int32_t signedWord(const uint8_t* p) { return static_cast<int32_t>(le::U32(p)); }

void putHeader(CDiagPacketBuffer& buffer, Command command) {
    buffer.Reset();
    buffer.PutByte(kSubsystemCommand);
    buffer.PutByte(kEfsSubsystem);
    buffer.PutWord(static_cast<uint16_t>(command));
}

// The path with its terminating zero; a path with an embedded zero would name another file.
bool putPath(CDiagPacketBuffer& buffer, std::string_view path) {
    // On false the buffer already holds the header and fixed fields, so the caller must not send
    // it.
    if (path.find('\0') != std::string_view::npos) return false;
    buffer.PutBytes(reinterpret_cast<const uint8_t*>(path.data()), path.size());
    buffer.PutByte(0);
    return true;
}

// The length alone is not enough: a refused append leaves it short, and a request lacking its path
// would seem to fit.
bool withinArea(const CDiagPacketBuffer& buffer, size_t areaSize) {
    return buffer.RequestComplete() && buffer.RequestLength() <= areaSize;
}

}  // namespace

// Header, flags and mode take 12 bytes and the closing zero one, so a path of 243 characters still
// fits the 256-byte area.
bool BuildOpen(CDiagPacketBuffer& buffer, uint32_t flags, uint32_t mode, std::string_view path) {
    putHeader(buffer, Command::Open);
    buffer.PutDword(flags);
    buffer.PutDword(mode);
    return putPath(buffer, path) && withinArea(buffer, kFixedAreaSize);
}

bool BuildClose(CDiagPacketBuffer& buffer, int32_t fd) {
    putHeader(buffer, Command::Close);
    buffer.PutDword(static_cast<uint32_t>(fd));
    return buffer.RequestComplete();
}

bool BuildRead(CDiagPacketBuffer& buffer, int32_t fd, uint32_t count, uint32_t offset) {
    putHeader(buffer, Command::Read);
    buffer.PutDword(static_cast<uint32_t>(fd));
    buffer.PutDword(count);
    buffer.PutDword(offset);
    return buffer.RequestComplete();
}

bool BuildWrite(CDiagPacketBuffer& buffer, int32_t fd, uint32_t offset, const uint8_t* data, size_t size) {
    // An oversized chunk is refused before the buffer is touched, so the previous request is still
    // in it.
    if (size > kWriteChunkSize) return false;
    putHeader(buffer, Command::Write);
    buffer.PutDword(static_cast<uint32_t>(fd));
    buffer.PutDword(offset);
    buffer.PutBytes(data, size);
    return buffer.RequestComplete();
}

bool BuildMkdir(CDiagPacketBuffer& buffer, std::string_view path) {
    putHeader(buffer, Command::Mkdir);
    buffer.PutWord(kMkdirMode);
    return putPath(buffer, path) && withinArea(buffer, kFixedAreaSize);
}

bool BuildPathRequest(CDiagPacketBuffer& buffer, Command command, std::string_view path, size_t areaSize) {
    putHeader(buffer, command);
    return putPath(buffer, path) && withinArea(buffer, areaSize);
}

EchoRule AnswerEcho(Command command) {
    EchoRule echo;
    echo.Same(0, 0, kHeaderSize);
    // The two offsets differ for reads because the request has the count at 8 and the file offset
    // at 12, while the answer has the file offset at 8 and the count at 12.
    if (command == Command::Read) echo.Same(4, 4, 4).Same(12, 8, 4);    // fd, offset
    if (command == Command::Write) echo.Same(4, 4, 4).Same(8, 8, 4);    // fd, offset
    return echo;
}

bool IsAnswerTo(const uint8_t* answer, size_t length, Command command) {
    const auto code = static_cast<uint16_t>(command);
    return answer != nullptr && length >= kHeaderSize && answer[0] == kSubsystemCommand && answer[1] == kEfsSubsystem &&
           answer[2] == static_cast<uint8_t>(code) && answer[3] == static_cast<uint8_t>(code >> 8);
}

std::optional<OpenAnswer> OpenAnswer::Decode(const uint8_t* answer, size_t length) {
    if (!IsAnswerTo(answer, length, Command::Open) || length < 12) return std::nullopt;
    return OpenAnswer{signedWord(answer + 4), signedWord(answer + 8)};
}

std::optional<ErrorAnswer> ErrorAnswer::Decode(const uint8_t* answer, size_t length, Command command) {
    if (!IsAnswerTo(answer, length, command) || length < 8) return std::nullopt;
    return ErrorAnswer{signedWord(answer + 4)};
}

std::optional<ReadAnswer> ReadAnswer::Decode(const uint8_t* answer, size_t length) {
    if (!IsAnswerTo(answer, length, Command::Read) || length < kDataOffset) return std::nullopt;
    ReadAnswer out;
    out.count = signedWord(answer + 12);
    out.error = signedWord(answer + 16);
    // The data is not copied: the pointer is good only as long as the answer bytes are. The count
    // comes from the phone and may exceed available, so CountValid has to pass before it is used.
    out.data = answer + kDataOffset;
    out.available = length - kDataOffset;
    return out;
}

std::optional<WriteAnswer> WriteAnswer::Decode(const uint8_t* answer, size_t length) {
    if (!IsAnswerTo(answer, length, Command::Write) || length < 20) return std::nullopt;
    return WriteAnswer{signedWord(answer + 12), signedWord(answer + 16)};
}

std::optional<StatAnswer> StatAnswer::Decode(const uint8_t* answer, size_t length) {
    if (!IsAnswerTo(answer, length, Command::Stat) || length < 32) return std::nullopt;
    const uint8_t* w = answer + 4;
    return StatAnswer{le::U32(w), le::U32(w + 4), le::U32(w + 8), le::U32(w + 12), le::U32(w + 16), le::U32(w + 20), le::U32(w + 24)};
}

std::optional<StatfsAnswer> StatfsAnswer::Decode(const uint8_t* answer, size_t length) {
    if (!IsAnswerTo(answer, length, Command::Statfs) || length < 48) return std::nullopt;
    // The fields start at 8, after a word that is not decoded; ten words from there end at 48, the
    // least length.
    const uint8_t* w = answer + 8;
    return StatfsAnswer{le::U32(w),      le::U32(w + 4),  le::U32(w + 8),  le::U32(w + 12), le::U32(w + 16),
                        le::U32(w + 20), le::U32(w + 24), le::U32(w + 28), le::U32(w + 32), le::U32(w + 36)};
}

int32_t StatfsAnswer::FreeBytes() const {
    // Large file systems overflow 32 bits; say "at least 2 GiB" rather than a negative or small count.
    const uint64_t bytes = static_cast<uint64_t>(availBlocks) * blockSize;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(bytes > kMax ? kMax : bytes);
}

}  // namespace diaglink::efs2
