#pragma once
// Byte layouts of the phone file system (EFS2) requests and answers. Every packet starts with
// 4B 13 <command16>; numbers are little-endian, paths end in a zero byte. Requests are built in the
// context's request buffer; answers are decoded from the bytes the exchange returned.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "answer_echo.h"
#include "diag_packet_buffer.h"

namespace diaglink::efs2 {

constexpr uint8_t kSubsystemCommand = 0x4B;
constexpr uint8_t kEfsSubsystem = 0x13;
constexpr size_t kHeaderSize = 4;

enum class Command : uint16_t {
    Open = 2,
    Close = 3,
    Read = 4,
    Write = 5,
    Unlink = 8,
    Mkdir = 9,
    Rmdir = 10,
    Stat = 15,
    Statfs = 19,
};

// Open, mkdir and the free-space check are built in areas of this size; longer requests are refused.
constexpr size_t kFixedAreaSize = 256;
constexpr size_t kWriteChunkSize = 512;
constexpr uint32_t kReadChunkSize = 516;

constexpr uint32_t kOpenWriteFlags = 577;  // write only, create, truncate
constexpr uint32_t kOpenWriteMode = 438;
constexpr uint32_t kOpenReadFlags = 0;     // read only
constexpr uint32_t kOpenReadMode = 292;
constexpr uint16_t kMkdirMode = 511;

// Request builders: each resets the buffer first. False (nothing to send) when the request would
// not fit its area.
bool BuildOpen(CDiagPacketBuffer& buffer, uint32_t flags, uint32_t mode, std::string_view path);
bool BuildClose(CDiagPacketBuffer& buffer, int32_t fd);
bool BuildRead(CDiagPacketBuffer& buffer, int32_t fd, uint32_t count, uint32_t offset);
bool BuildWrite(CDiagPacketBuffer& buffer, int32_t fd, uint32_t offset, const uint8_t* data, size_t size);
bool BuildMkdir(CDiagPacketBuffer& buffer, std::string_view path);
// Unlink, rmdir, stat and statfs: the header and the path; areaSize bounds the whole request.
bool BuildPathRequest(CDiagPacketBuffer& buffer, Command command, std::string_view path,
                      size_t areaSize = CDiagPacketBuffer::kAreaSize - 1);

// What an answer to the command repeats: its header, and for reads and writes the descriptor and
// the offset, so a late answer to an earlier chunk is never taken for this one.
EchoRule AnswerEcho(Command command);

// Whether the answer carries the header of this command.
bool IsAnswerTo(const uint8_t* answer, size_t length, Command command);

struct OpenAnswer {
    int32_t fd = -1;
    int32_t error = 0;
    static std::optional<OpenAnswer> Decode(const uint8_t* answer, size_t length);
};

// Close and mkdir answers: the error number at 4.
struct ErrorAnswer {
    int32_t error = 0;
    static std::optional<ErrorAnswer> Decode(const uint8_t* answer, size_t length, Command command);
};

struct ReadAnswer {
    static constexpr size_t kDataOffset = 20;
    int32_t count = 0;
    int32_t error = 0;
    const uint8_t* data = nullptr;
    size_t available = 0;  // data bytes the answer actually holds
    static std::optional<ReadAnswer> Decode(const uint8_t* answer, size_t length);
    // A count the phone can have meant: 0..516 and no more than the answer holds.
    bool CountValid() const { return count >= 0 && static_cast<size_t>(count) <= available && count <= int32_t(kReadChunkSize); }
};

struct WriteAnswer {
    int32_t count = 0;
    int32_t error = 0;
    static std::optional<WriteAnswer> Decode(const uint8_t* answer, size_t length);
};

struct StatAnswer {
    uint32_t error = 0, mode = 0, size = 0, nlink = 0, atime = 0, mtime = 0, ctime = 0;
    static std::optional<StatAnswer> Decode(const uint8_t* answer, size_t length);
};

struct StatfsAnswer {
    uint32_t error = 0, fsId = 0, fsType = 0, blockSize = 0, totalBlocks = 0, availBlocks = 0, freeBlocks = 0,
             maxFileSize = 0, nfiles = 0, maxNfiles = 0;
    static std::optional<StatfsAnswer> Decode(const uint8_t* answer, size_t length);
    // Available blocks times block size, clamped to what a signed 32-bit count can say.
    int32_t FreeBytes() const;
};

}  // namespace diaglink::efs2
