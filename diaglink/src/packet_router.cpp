/*
 * RouteOf sorts packets by their first bytes, and two separate entry points act on the result.
 * OnPacket runs the callback and writes the decoded log lines, while FileAnswer puts packets
 * routed as Sync into the synchronous queue. callbackMutex_ guards the callback and its user
 * value, logMutex_ the log pointer. The callback runs before logMutex_ is taken, so a slow one
 * does not hold up FileAnswer.
 */
#include "packet_router.h"
#include "le_bytes.h"

#include <algorithm>
#include <cstring>

#include "viri_log.h"

namespace diaglink {

namespace {

// Phone-given text for a log line: bounded, non-printable bytes shown as '.'.
std::string printable(const uint8_t* bytes, size_t length, size_t maxChars = 256) {
    std::string out;
    for (size_t i = 0; i < length && out.size() < maxChars; ++i)
        out += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
    return out;
}

}  // namespace

CPacketRouter::Route CPacketRouter::RouteOf(uint32_t size, const uint8_t* bytes) {
    if (size < 2 || bytes == nullptr) return Route::Ignore;
    switch (bytes[0]) {
    case 0x10:
    case 0x1F:
    case 0x79: return Route::AsyncOnly;
    // The 16-bit field after the command decides: 60 05 00 reads as 5 and is unsolicited, while 60
    // 00 00 is filed as an answer, as is a 0x60 packet of only two bytes.
    case 0x60: return (size >= 3 && le::U16(bytes + 1) != 0) ? Route::AsyncOnly : Route::Sync;
    default: return Route::Sync;
    }
}

void CPacketRouter::SetAsyncMessageCallBack(ResourceContext user, AsyncMessageCallBack callback) {
    // OnPacket holds this mutex during the call, so a change from another thread waits here until
    // a running callback has returned.
    std::lock_guard lock(callbackMutex_);
    callback_ = callback;
    user_ = user;
}

void CPacketRouter::SetLog(CViriLog* log) {
    // The log is used only under this mutex, so once this returns the router no longer touches the
    // previous one.
    std::lock_guard lock(logMutex_);
    log_ = log;
}

int CPacketRouter::OnPacket(uint32_t size, const uint8_t* bytes, uint32_t, uint32_t, uint32_t, uint32_t) {
    const Route route = RouteOf(size, bytes);
    if (route == Route::Ignore) return 0;
    {
        std::lock_guard lock(callbackMutex_);
        if (callback_ != nullptr) callback_(size, bytes, user_);
    }
    std::lock_guard lock(logMutex_);
    if (log_ != nullptr) logDecoded(size, bytes);
    if (route == Route::AsyncOnly && asyncQueuing_ && async_ != nullptr) {
        if (log_ != nullptr) log_->LogHex(LOG_IO, "ASYNC REC (" + std::to_string(size) + " bytes): ", bytes, size);
        async_->Push(bytes, size);
    }
    return 0;
}

void CPacketRouter::FileAnswer(uint32_t size, const uint8_t* bytes, bool framed) {
    if (RouteOf(size, bytes) != Route::Sync || sync_ == nullptr) return;
    std::lock_guard lock(logMutex_);
    if (log_ != nullptr && log_->Wants(LOG_IO)) {
        const char* kind = bytes[0] == 0x60 ? "ASYNC" : "SYNC";
        log_->LogHex(LOG_IO, std::string(kind) + " REC--listener--(" + std::to_string(size) + " bytes): ", bytes, size,
                     framed ? SecretBytesOf(bytes, size) : HexMask{});
    }
    // Comparing the drop count before and after the push shows whether room had to be made;
    // without a log the loss goes unreported here.
    const size_t droppedBefore = sync_->Dropped();
    sync_->Push(bytes, size);
    if (log_ != nullptr && sync_->Dropped() != droppedBefore)
        log_->Log(LOG_ERR, "Error. Response queue full: oldest answer dropped (%zu dropped so far).", sync_->Dropped());
}

// Readable lines for unsolicited packets. Every field is read within the packet, and phone text is
// only ever an argument, never a format.
void CPacketRouter::logDecoded(uint32_t size, const uint8_t* bytes) {
    if (!log_->Wants(LOG_ASYNC)) return;
    // RouteOf has already turned away packets under two bytes, so bytes[0] below can be read.
    const uint32_t body = size >= 2 ? size - 2 : 0;  // without the check bytes
    switch (bytes[0]) {
    case 0x79: {
        // 0x79, 3 count bytes, time stamp (8), line (16-bit), subsystem (16-bit), mask (32-bit),
        // then the format text and the file name, each zero-terminated.
        constexpr uint32_t kText = 20;
        // 1 + 3 + 8 + 2 + 2 + 4 = 20 bytes come before the text, which puts the line at offset 12
        // and the subsystem at 14.
        if (body < kText) break;
        const uint16_t line = le::U16(bytes + 12);
        const uint16_t ssid = le::U16(bytes + 14);
        const uint8_t* text = bytes + kText;
        const size_t textMax = body - kText;
        const size_t textLen = strnlen(reinterpret_cast<const char*>(text), textMax);
        // With a body of 30 and the text "abc", textMax is 10 and textLen 3, so the file name
        // starts 4 bytes on and has 6 left. Without a terminator textLen is 10, and the min keeps
        // the pointer at the end of the body, giving an empty name.
        const uint8_t* file = text + std::min(textLen + 1, textMax);
        const size_t fileMax = body - static_cast<size_t>(file - bytes);
        const size_t fileLen = strnlen(reinterpret_cast<const char*>(file), fileMax);
        log_->Log(LOG_ASYNC, "Debug Msg: %d.%d - %s-%d\t%s", ssid, bytes[1],
                      printable(file, fileLen).c_str(), line, printable(text, textLen).c_str());
        break;
    }
    case 0x60:
        if (body >= 3 && le::U16(bytes + 1) != 0) {
            // The low 12 bits are the ID: bytes 23 A1 read as 0xA123 and give 0x123, logged as
            // 291. A body too short for the field logs 0.
            const uint16_t id = body >= 5 ? static_cast<uint16_t>(le::U16(bytes + 3) & 0x0FFF) : 0;
            log_->Log(LOG_ASYNC, "Event ID: %d, %s", id, HexDump(bytes, body).c_str());
        }
        break;
    case 0x10:
        // The code occupies offsets 6 and 7, hence at least 8 bytes.
        if (body >= 8) {
            const uint16_t code = le::U16(bytes + 6);
            log_->Log(LOG_ASYNC, "Log Code: 0x%04X (%u bytes)", code, body);
        }
        break;
    default: break;
    }
}

}  // namespace diaglink
