// The diagnostic requests of a phone context: each builds its packet in the context's buffer,
// exchanges it and reads the answer, copying phone-given data only within what arrived.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "diag_ftm.h"
#include "le_bytes.h"

namespace diaglink {

namespace {

constexpr uint8_t kCmdControl = 0x29;
constexpr uint8_t kCmdNvRead = 0x26;
constexpr uint8_t kCmdNvWrite = 0x27;
constexpr uint8_t kCmdSpc = 0x41;
constexpr uint8_t kCmdRawSwitch = 0x44;
constexpr uint8_t kCmdExtBuildId = 0x7C;
constexpr uint8_t kCmdSubsys2 = 0x80;
constexpr uint8_t kSubsysNvBackup = 0x37;
// NV answers repeat the item id, and for array elements the index after it.
constexpr EchoRule kNvItemEcho = EchoRule().Same(1, 1, 2);
constexpr EchoRule kNvElementEcho = EchoRule().Same(1, 1, 3);
constexpr size_t kControlAnswerLength = 3;   // 29 and the mode
constexpr size_t kSpcAnswerLength = 2;       // 41 and the verdict

// Copies a zero-terminated text that starts at offset within the answer into a buffer of the
// given capacity; returns where the text ended (after its terminator, or the answer's end).
size_t copyText(const uint8_t* answer, size_t length, size_t offset, char* out, size_t capacity) {
    // For "AB" and its zero at offsets 12 to 14 the result is 15, where the next text starts.
    // Without a zero the result is length, which makes a following text empty.
    size_t end = offset;
    while (end < length && answer[end] != 0) ++end;
    if (out != nullptr && capacity > 0) {
        // A text longer than the buffer is cut to leave room for the zero. The return value
        // ignores the cut, so the following text is found even when out is null or too small.
        const size_t n = std::min(end - offset, capacity - 1);
        if (n > 0) std::memcpy(out, answer + offset, n);
        out[n] = '\0';
    }
    return end < length ? end + 1 : end;
}

}  // namespace

// Sends what the caller built in buffer_ and leaves the answer there. The request methods hold
// requestMutex_ while they build, exchange and read, because they share the buffer; SendSync locks
// it again on the same thread, which needs a recursive mutex.
bool Diag_FTM::exchange(int timeoutMs, const EchoRule& echo) {
    if (!buffer_.RequestComplete() || buffer_.RequestLength() == 0) {
        log_.Log(LOG_ERR, "Error. Request does not fit the request buffer; not sent.");
        return false;
    }
    buffer_.ResponseLength() = CDiagPacketBuffer::kAreaSize;
    return SendSync(buffer_.RequestLength(), buffer_.Request(), &buffer_.ResponseLength(), buffer_.Response(), timeoutMs,
                    echo);
}

// The port is opened and used under one lock, so no other request made through these methods comes
// between the two.
bool Diag_FTM::SendSync(uint16_t size, const uint8_t* request, uint16_t* responseSize, uint8_t* response, int timeoutMs,
                        const EchoRule& echo) {
    std::lock_guard lock(requestMutex_);
    if (!EnsurePortOpen()) return false;
    return comm_.SendSync(size, request, responseSize, response, timeoutMs, echo);
}

bool Diag_FTM::SendASync(uint16_t size, const uint8_t* bytes, int timeoutMs, bool leadingFlag) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_SendASync(iRequestSize=%d )", size);
    if (!EnsurePortOpen()) return false;
    return comm_.SendASync(size, bytes, timeoutMs, leadingFlag);
}

bool Diag_FTM::SendRAW(uint16_t size, const uint8_t* bytes, uint16_t* responseSize, uint8_t* response, int timeoutMs) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_SendRAW(iRequestSize=%d )", size);
    if (!EnsurePortOpen()) return false;
    return comm_.SendRAW(size, bytes, responseSize, response, timeoutMs);
}

// Once the port is open, only two changes can fail: 0 to 1 needs a 1 in the second answer byte,
// and 1 to 0 depends on Data2DM. Any other pair, such as 1 to 2, just records the mode. After a
// failure the mode and modemSwitchAllowed_ keep their values.
bool Diag_FTM::SetPacketMode(uint8_t mode) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_SetPacketMode(iPacketMode=%d )", mode);
    if (mode > 2) {
        log_.Log(LOG_FN, "QLIB_SetPacketMode() -  Error, Invalid packet mode");
        return false;
    }
    if (!EnsurePortOpen()) return false;
    const int current = comm_.GetPacketMode();
    bool ok = true;
    if (current == 0 && mode == 1) {
        const uint8_t request = kCmdRawSwitch;
        uint8_t answer[CDiagPacketBuffer::kAreaSize];
        uint16_t size = sizeof answer;
        // The exchange uses local storage, so buffer_ stays as it was. The size is tested before
        // answer[1], which holds nothing until two bytes have arrived.
        ok = comm_.SendSync(1, &request, &size, answer, kRawSwitchTimeOutMs) && size >= 2 && answer[1] == 1;
    } else if (current == 1 && mode == 0) {
        ok = comm_.Data2DM(CProtAHDLC::kRate115200Bit);
    }
    if (ok) {
        modemSwitchAllowed_ = mode == 0;
        comm_.SetPacketMode(mode);
    }
    return ok;
}

bool Diag_FTM::DIAG_CONTROL_F(uint16_t mode) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_DIAG_CONTROL_F(eMode=%d)", mode);
    buffer_.Reset();
    buffer_.PutByte(kCmdControl);
    buffer_.PutWord(mode);
    return exchange(timeouts_[kTimeOutDefault]) && buffer_.ResponseLength() >= kControlAnswerLength;
}

// True means the phone gave a complete answer, not that the item was read: status tells that. Data
// is left untouched when the status is not 0.
bool Diag_FTM::DIAG_NV_READ_F(uint16_t itemId, uint8_t* data, int length, uint16_t* status) {
    std::lock_guard lock(requestMutex_);
    buffer_.Reset();
    buffer_.PutByte(kCmdNvRead);
    buffer_.PutWord(itemId);
    // An answer without the whole data field and status is no NV answer, whatever it says.
    if (!exchange(timeouts_[kTimeOutDefault], kNvItemEcho) || buffer_.ResponseLength() < kNvAnswerLength) return false;
    uint16_t st = 0;
    buffer_.PopWord(st);
    if (status != nullptr) *status = st;
    // Offset 3 skips the command byte and the item id. The test for length above 0 comes before
    // the cast, which would turn a negative length into a huge size_t.
    if (st == 0 && data != nullptr && length > 0)
        std::memcpy(data, buffer_.Response() + 3, std::min(static_cast<size_t>(length), kNvDataSize));
    return true;
}

// The index sits between the item id and the data. The request for item 10, index 2 is 26 0A 00
// 02, the echo rule covers the three bytes after the command, and the data starts at 4 with one
// byte less than in a plain read.
bool Diag_FTM::DIAG_NV_READ_ARRAY_F(uint16_t itemId, uint8_t index, uint8_t* data, int length, uint16_t* status) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_C_HIGH_LEVEL_START,
             "QLIB_DIAG_NV_READ_ARRAY_F(iItemID = %d , iArrayIndex = %d, pItemData[0] = %d, iLength = %d )()", itemId,
             index, data != nullptr && length > 0 ? data[0] : 0, length);
    buffer_.Reset();
    buffer_.PutByte(kCmdNvRead);
    buffer_.PutWord(itemId);
    buffer_.PutByte(index);
    const bool ok = exchange(timeouts_[kTimeOutDefault], kNvElementEcho) && buffer_.ResponseLength() >= kNvAnswerLength;
    if (ok) {
        uint16_t st = 0;
        buffer_.PopWord(st);
        if (status != nullptr) *status = st;
        if (st == 0 && data != nullptr && length > 0)
            std::memcpy(data, buffer_.Response() + 4, std::min(static_cast<size_t>(length), kNvDataSize - 1));
    }
    log_.Log(LOG_C_HIGH_LEVEL_STOP, "QLIB_DIAG_NV_READ_ARRAY_F () = %s", ok ? "PASS" : "FAIL");
    return ok;
}

bool Diag_FTM::DIAG_NV_WRITE_F(uint16_t itemId, const uint8_t* data, int length, uint16_t* status) {
    std::lock_guard lock(requestMutex_);
    return nvWrite(itemId, data, length, status, kNvItemEcho);
}

// Callers must hold requestMutex_. The item is padded with zeros to kNvDataSize, so the request
// length is the same for every item; longer data is cut without an error. True leaves the verdict
// to status.
bool Diag_FTM::nvWrite(uint16_t itemId, const uint8_t* data, int length, uint16_t* status, const EchoRule& echo) {
    log_.Log(LOG_FN, "QLIB_DIAG_NV_WRITE_F (iItemID = %d , pItemData[0] = %d, iLength = %d)", itemId,
             data != nullptr && length > 0 ? data[0] : 0, length);
    uint8_t item[kNvDataSize] = {};
    if (data != nullptr && length > 0) std::memcpy(item, data, std::min(static_cast<size_t>(length), kNvDataSize));
    buffer_.Reset();
    buffer_.PutByte(kCmdNvWrite);
    buffer_.PutWord(itemId);
    buffer_.PutBytes(item, sizeof item);
    // An answer without the data field and the status cannot say whether the item was stored.
    if (!exchange(timeouts_[kTimeOutDefault], echo) || buffer_.ResponseLength() < kNvAnswerLength) return false;
    uint16_t st = 0;
    buffer_.PopWord(st);
    if (status != nullptr) *status = st;
    return true;
}

bool Diag_FTM::DIAG_NV_WRITE_ARRAY_F(uint16_t itemId, uint8_t index, const uint8_t* data, int length, uint16_t* status) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_C_HIGH_LEVEL_START,
             "QLIB_DIAG_NV_WRITE_ARRAY_F (iItemID = %d, iArrayIndex = %d, pItemData = %d, iLength = %d)", itemId, index,
             data != nullptr && length > 0 ? data[0] : 0, length);
    // The index travels as the first byte of the data field, so nvWrite needs no case for arrays:
    // three data bytes at index 2 become a length of 4, starting with 02. That puts the index at
    // request offset 3, within the bytes kNvElementEcho covers.
    uint8_t item[kNvDataSize] = {index};
    const size_t n = data != nullptr && length > 0 ? std::min(static_cast<size_t>(length), kNvDataSize - 1) : 0;
    if (n > 0) std::memcpy(item + 1, data, n);
    const bool ok = nvWrite(itemId, item, static_cast<int>(n + 1), status, kNvElementEcho);
    log_.Log(LOG_C_HIGH_LEVEL_STOP, "QLIB_DIAG_NV_WRITE_ARRAY_F () = %s", ok ? "PASS" : "FAIL");
    return ok;
}

// True says only that an answer came; the phone's verdict, its last byte, goes to result. The log
// line shows asterisks instead of the code.
bool Diag_FTM::SPC(const uint8_t code[6], uint8_t* result) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_DIAG_SPC_F(iSPC = ******)");
    if (code == nullptr) return false;
    buffer_.Reset();
    buffer_.PutByte(kCmdSpc);
    buffer_.PutBytes(code, 6);
    if (!exchange(timeouts_[kTimeOutDefault]) || buffer_.ResponseLength() < kSpcAnswerLength) return false;
    if (result != nullptr) *result = buffer_.Response()[buffer_.ResponseLength() - 1];
    return true;
}

bool Diag_FTM::DIAG_EXT_BUILD_ID_F(uint32_t* chipHwVersion, uint32_t* mobileModel, char* swRevision,
                                   size_t swCapacity, char* modelText, size_t modelCapacity) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_DIAG_EXT_BUILD_ID_F()");
    buffer_.Reset();
    buffer_.PutByte(kCmdExtBuildId);
    // The fixed fields end at offset 12; a shorter answer carries no build id.
    if (!exchange(timeouts_[kTimeOutDefault]) || buffer_.ResponseLength() < 12) return false;
    const uint8_t* answer = buffer_.Response();
    const size_t length = buffer_.ResponseLength();
    const uint32_t hw = le::U32(answer + 4);
    const uint32_t model = le::U32(answer + 8);
    if (chipHwVersion != nullptr) *chipHwVersion = hw;
    if (mobileModel != nullptr) *mobileModel = model;
    const size_t next = copyText(answer, length, 12, swRevision, swCapacity);
    copyText(answer, length, next, modelText, modelCapacity);
    log_.Log(LOG_RET, "QLIB_DIAG_EXT_BUILD_ID_F( iChip_HW_Version = %d, iMobModel = %d, sMobSwRev = %s, sModelStr  = %s)",
             static_cast<int>(hw), static_cast<int>(model), swRevision != nullptr && swCapacity > 0 ? swRevision : "",
             modelText != nullptr && modelCapacity > 0 ? modelText : "");
    return true;
}

bool Diag_FTM::DIAG_NV_CNV_DIAG_BACKUP_F() {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_DIAG_NV_CNV_DIAG_BACKUP_F()");
    buffer_.Reset();
    buffer_.PutByte(kCmdSubsys2);
    buffer_.PutByte(kSubsysNvBackup);
    buffer_.PutWord(0);
    return SendDiag2WithMultipleResponse(1);
}

// Sends the request already built in buffer_, takes the immediate answer, then moves delayedCount
// delayed ones from sync_ to delayed_. requestMutex_ stays held during the waits, so other
// requests block until this returns. A count of 0 returns true after the immediate answer.
bool Diag_FTM::SendDiag2WithMultipleResponse(int delayedCount) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_SendDiag2WithMultipleResponse()");
    // Cleared before sending, so a failed exchange does not leave the answers of an earlier
    // request. After a timeout further down, delayed_ keeps those that did arrive.
    delayed_.Clear();
    if (!exchange(timeouts_[kTimeOutDefault])) return false;
    const uint8_t* first = buffer_.Response();
    const uint8_t cmd0 = buffer_.Request()[0];
    const uint8_t cmd1 = buffer_.RequestLength() > 1 ? buffer_.Request()[1] : 0;
    // The immediate answer must carry status 0 at offset 4, a nonzero id at 8 and count 0 at 10,
    // which takes twelve bytes. The id ties the delayed answers to this request.
    if (buffer_.ResponseLength() < 12 || first[1] != cmd1 || le::U32(first + 4) != 0 || le::U16(first + 8) == 0 ||
        le::U16(first + 10) != 0)
        return false;
    const uint16_t responseId = le::U16(first + 8);
    log_.Log(LOG_RET, "QLIB_SendDiag2WithMultipleResponse()--send successful");
    int received = 0;
    DiagPacketRecord record;
    while (received < delayedCount) {
        // One deadline covers the wait for one delayed answer. Packets that do not match use up
        // the same time rather than renewing it, so unrelated traffic cannot prolong the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts_[kTimeOutDelayedAnswer]);
        bool got = false;
        while (sync_.WaitPop(record, deadline)) {
            log_.Log(LOG_RET, "QLIB_SendDiag2WithMultipleResponse()-delayed response detected");
            const uint8_t* r = record.bytes.data();
            // A size below 2 becomes 0 because the unsigned subtraction would wrap. A record of 14
            // bytes gives 12, the least that allows the reads up to r[11] below.
            const size_t length = record.bytes.size() >= 2 ? record.bytes.size() - 2 : 0;  // without check bytes
            if (length < 12) continue;
            log_.Log(LOG_RET, "QLIB_SendDiag2WithMultipleResponse()--delayed response check match");
            log_.Log(LOG_RET, "QLIB_SendDiag2WithMultipleResponse()-- Status: %d, RespID: %d, Count: %d ",
                     static_cast<int>(le::U32(r + 4)), le::U16(r + 8), le::U16(r + 10));
            // Only the delayed answer to this request counts: same command bytes, same id, status 0.
            if (r[0] != cmd0 || r[1] != cmd1 || le::U16(r + 8) != responseId || le::U32(r + 4) != 0) continue;
            delayed_.Push(record);
            got = true;
            break;
        }
        if (!got) {
            log_.Log(LOG_RET, "QLIB_SendDiag2WithMultipleResponse()--exit after %d response messages received", received);
            return false;
        }
        ++received;
    }
    return true;
}

}  // namespace diaglink
