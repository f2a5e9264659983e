// The C functions of the diagnostic link: each finds the context's phone object by its handle and
// forwards to it. Nothing thrown inside ever crosses into the C caller; it becomes a false result.
#include "qlib.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "diag_ftm.h"
#include "resource_manager.h"
#include "viri_log.h"

using diaglink::Diag_FTM;
using diaglink::QLib_ResourceManager;

namespace {

// 0 = direct serial ports, the only mode this library works in.
std::atomic<unsigned char> gServerMode{0};

// Runs op on the context's phone object; a NULL or unknown handle, or anything thrown, is false.
// The shared pointer keeps the context alive while the call runs, even if another thread releases it.
template <class Op>
unsigned char WithPhone(ResourceContext handle, Op&& op) noexcept {
    try {
        if (handle == nullptr) return 0;
        // GetPhone builds the phone object on first use, so whichever call comes first may create
        // it. It returns null for an unknown handle and also when construction throws, and the
        // caller sees 0 in both cases.
        std::shared_ptr<Diag_FTM> phone = QLib_ResourceManager::GetPhone(handle);
        if (!phone) return 0;
        return op(*phone) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace

extern "C" {

// CreateContext looks for a slot that already has this port and raises its count, so two connects
// to port 5 return the same handle and need two disconnects. Port 0xFFFF searches for a phone
// instead. That search first releases every context in the table, so handles obtained earlier stop
// working.
ResourceContext QLIB_ConnectServer(uint16_t comPort) {
    try {
        ResourceContext handle = QLib_ResourceManager::CreateContext(comPort);
        if (handle == nullptr) return nullptr;
        // The handle stands even when the phone object could not be built or the port not opened.
        try {
            // The result of OpenPort is not passed on. A non-null handle therefore says nothing
            // about the port, and the caller has to ask QLIB_IsPortOpen.
            if (auto phone = QLib_ResourceManager::GetPhone(handle)) phone->OpenPort();
        } catch (...) {
        }
        return handle;
    } catch (...) {
        return nullptr;
    }
}

void QLIB_DisconnectServer(ResourceContext handle) {
    try {
        if (handle == nullptr || !QLib_ResourceManager::FindSlot(handle)) return;
        // The port closes even while other users hold the context; their next request reopens it.
        if (auto phone = QLib_ResourceManager::GetPhone(handle)) phone->ClosePort();
        // Drops one reference without force: with a count of 2 the handle stays valid, with 1 the
        // slot is emptied. The pointer from the line above is already out of scope, so this
        // function does not itself keep the object alive during teardown.
        QLib_ResourceManager::ReleaseContext(handle, false);
    } catch (...) {
    }
}

// Answers from the table slot alone, without building the phone object. After a connect with
// 0xFFFF it gives the port that was found, not 0xFFFF.
unsigned char QLIB_GetPortNumber(ResourceContext handle, uint16_t* comPort) {
    try {
        if (handle == nullptr || comPort == nullptr) return 0;
        return QLib_ResourceManager::GetPortNumber(handle, comPort) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// An unknown handle gives 0 too, so the result alone does not tell a closed port from a released
// context.
unsigned char QLIB_IsPortOpen(ResourceContext handle) {
    return WithPhone(handle, [](Diag_FTM& phone) { return phone.Comm().Port().IsOpen(); });
}

// The two server callbacks are accepted but ignored, which is why they have no names here. Only
// the asynchronous message callback is registered, together with the handle.
void QLIB_SetCallBacks(ResourceContext handle, QlibServerEfsCallBack, QlibServerDownloadCallBack,
                       AsyncMessageCallBack asyncCallBack) {
    WithPhone(handle, [&](Diag_FTM& phone) {
        phone.SetAsyncMessageCallBack(handle, asyncCallBack);
        return true;
    });
}

// With no return value, an unknown handle or an exception passes silently and the callbacks are
// simply not set.
void QLIB_SetEfsCallBacks(ResourceContext handle, EfsProgressCallBack progress, EfsDirCallBack dirEntry) {
    WithPhone(handle, [&](Diag_FTM& phone) {
        phone.SetEfsCallBacks(handle, progress, dirEntry);
        return true;
    });
}

// Returns the stored mode, not a success flag: 1 stores and returns 1, while 0 or 2 stores and
// returns 0.
unsigned char QLIB_SetServerMode(unsigned char mode) {
    gServerMode.store(mode == 1 ? 1 : 0);
    return gServerMode.load();
}

void QLIB_GetModeFlags(unsigned char* flag1, unsigned char* flag2, unsigned char* flag3, unsigned char* flag4) {
    // The mode is loaded once so that flag3 and flag4 agree even if another thread changes it in
    // between. Each pointer may be null on its own and is then skipped.
    const unsigned char mode = gServerMode.load();
    if (flag1 != nullptr) *flag1 = 1;
    if (flag2 != nullptr) *flag2 = 1;
    if (flag3 != nullptr) *flag3 = mode;
    if (flag4 != nullptr) *flag4 = mode;
}

// This is the same probe FindPhonePorts uses to decide whether a port has a phone on it.
unsigned char QLIB_PingPhone(ResourceContext handle) {
    return WithPhone(handle, [](Diag_FTM& phone) { return phone.PingPhone(); });
}

unsigned char QLIB_SendSync(ResourceContext handle, uint16_t requestSize, const uint8_t* request,
                            uint16_t* responseSize, uint8_t* response, uint32_t timeoutMs) {
    // The pointers are tested before the lookup, so a refused call neither builds a phone object
    // nor sends anything.
    if (request == nullptr || responseSize == nullptr || response == nullptr) return 0;
    return WithPhone(handle, [&](Diag_FTM& phone) {
        return phone.SendSync(requestSize, request, responseSize, response, static_cast<int>(timeoutMs));
    });
}

unsigned char QLIB_SendASync(ResourceContext handle, uint16_t size, const uint8_t* bytes, uint32_t timeoutMs,
                             unsigned char leadingFlag) {
    // A null pointer is accepted only with size 0; a null pointer with size 3 is refused.
    if (bytes == nullptr && size > 0) return 0;
    return WithPhone(handle, [&](Diag_FTM& phone) {
        // Any nonzero leadingFlag counts as true, not just 1.
        return phone.SendASync(size, bytes, static_cast<int>(timeoutMs), leadingFlag != 0);
    });
}

unsigned char QLIB_SendRAW(ResourceContext handle, uint16_t requestSize, const uint8_t* request,
                           uint16_t* responseSize, uint8_t* response, uint32_t timeoutMs) {
    if (request == nullptr || responseSize == nullptr || response == nullptr) return 0;
    return WithPhone(handle, [&](Diag_FTM& phone) {
        return phone.SendRAW(requestSize, request, responseSize, response, static_cast<int>(timeoutMs));
    });
}

// ReadAssembler treats 0 as HDLC frames and every other value as raw text. The value is not
// checked here; the phone object's answer becomes the result.
unsigned char QLIB_SetPacketMode(ResourceContext handle, uint8_t mode) {
    return WithPhone(handle, [&](Diag_FTM& phone) { return phone.SetPacketMode(mode); });
}

unsigned char QLIB_FlushResponseQueue(ResourceContext handle) {
    // The flush reports nothing itself, so 1 means only that the context was found and nothing was
    // thrown.
    return WithPhone(handle, [](Diag_FTM& phone) {
        phone.FlushResponseQueue();
        return true;
    });
}

unsigned char QLIB_StartLogging(ResourceContext handle, const char* fileName) {
    if (fileName == nullptr) return 0;
    return WithPhone(handle, [&](Diag_FTM& phone) {
        // The version line is written only after logging has started; if that fails, the call ends
        // with 0. The version text depends on the server mode at this moment.
        if (!phone.StartLogging(fileName)) return false;
        phone.Log().Log(diaglink::LOG_FN, "VIRI DLL Version: %s",
                        diaglink::GetLibraryVersionText(gServerMode.load() == 1).c_str());
        return true;
    });
}

unsigned char QLIB_SetLogFlags(ResourceContext handle, uint32_t categoryMask) {
    return WithPhone(handle, [&](Diag_FTM& phone) {
        phone.SetLogFlags(categoryMask);
        return true;
    });
}

unsigned char QLIB_DIAG_CONTROL_F(ResourceContext handle, uint16_t mode) {
    return WithPhone(handle, [&](Diag_FTM& phone) { return phone.DIAG_CONTROL_F(mode); });
}

unsigned char QLIB_DIAG_NV_READ_F(ResourceContext handle, uint16_t itemId, uint8_t* data, int length,
                                  uint16_t* nvStatus) {
    // A null data pointer is allowed only with length 0, and a negative length is refused before
    // the phone object sees it. The later NV functions repeat this test.
    if (nvStatus == nullptr || length < 0 || (data == nullptr && length > 0)) return 0;
    return WithPhone(handle, [&](Diag_FTM& phone) { return phone.DIAG_NV_READ_F(itemId, data, length, nvStatus); });
}

// The index is a single byte, so only elements 0 to 255 can be addressed.
unsigned char QLIB_DIAG_NV_READ_ARRAY_F(ResourceContext handle, uint16_t itemId, uint8_t arrayIndex, uint8_t* data,
                                        int length, uint16_t* nvStatus) {
    if (nvStatus == nullptr || length < 0 || (data == nullptr && length > 0)) return 0;
    return WithPhone(handle, [&](Diag_FTM& phone) {
        return phone.DIAG_NV_READ_ARRAY_F(itemId, arrayIndex, data, length, nvStatus);
    });
}

unsigned char QLIB_DIAG_NV_WRITE_F(ResourceContext handle, uint16_t itemId, const uint8_t* data, int length,
                                   uint16_t* nvStatus) {
    if (nvStatus == nullptr || length < 0 || (data == nullptr && length > 0)) return 0;
    return WithPhone(handle, [&](Diag_FTM& phone) { return phone.DIAG_NV_WRITE_F(itemId, data, length, nvStatus); });
}

unsigned char QLIB_DIAG_NV_WRITE_ARRAY_F(ResourceContext handle, uint16_t itemId, uint8_t arrayIndex,
                                         const uint8_t* data, int length, uint16_t* nvStatus) {
    if (nvStatus == nullptr || length < 0 || (data == nullptr && length > 0)) return 0;
    return WithPhone(handle, [&](Diag_FTM& phone) {
        return phone.DIAG_NV_WRITE_ARRAY_F(itemId, arrayIndex, data, length, nvStatus);
    });
}

unsigned char QLIB_SPC(ResourceContext handle, const char* code, uint8_t* result) {
    // This test must stay ahead of the copy, because the loop reads through code before WithPhone
    // is reached.
    if (code == nullptr || result == nullptr) return 0;
    uint8_t digits[6] = {};
    // Copy at most six characters; a shorter text is padded with zeros rather than read past its end.
    for (size_t i = 0; i < sizeof digits && code[i] != '\0'; ++i) digits[i] = static_cast<uint8_t>(code[i]);
    // The characters go out as text codes, not as numbers: "12345" becomes 31 32 33 34 35 00 in
    // hex, and "1234567" loses its 7. Capturing digits by reference works because WithPhone runs
    // the lambda before it returns.
    return WithPhone(handle, [&](Diag_FTM& phone) { return phone.SPC(digits, result); });
}

// The function takes no buffer sizes, so swRevision and modelText must each have room for
// QLIB_BUILD_ID_TEXT_SIZE characters, the limit passed down for both.
unsigned char QLIB_DIAG_EXT_BUILD_ID_F(ResourceContext handle, uint32_t* chipHwVersion, uint32_t* mobileModel,
                                       char* swRevision, char* modelText) {
    if (chipHwVersion == nullptr || mobileModel == nullptr || swRevision == nullptr || modelText == nullptr) return 0;
    return WithPhone(handle, [&](Diag_FTM& phone) {
        return phone.DIAG_EXT_BUILD_ID_F(chipHwVersion, mobileModel, swRevision, QLIB_BUILD_ID_TEXT_SIZE, modelText,
                                         QLIB_BUILD_ID_TEXT_SIZE);
    });
}

unsigned char QLIB_DIAG_NV_CNV_DIAG_BACKUP_F(ResourceContext handle) {
    return WithPhone(handle, [](Diag_FTM& phone) { return phone.DIAG_NV_CNV_DIAG_BACKUP_F(); });
}

// Source comes first and destination second, here and in QLIB_EfsRead, so the local and phone
// paths change places between the two.
unsigned char QLIB_EfsWrite(ResourceContext handle, const char* localFile, const char* efsFile) {
    return WithPhone(handle, [&](Diag_FTM& phone) { return phone.EFS2_DIAG_WRITE_FILE(localFile, efsFile); });
}

unsigned char QLIB_EfsWriteMem(ResourceContext handle, const uint8_t* data, uint32_t size, const char* efsFile) {
    return WithPhone(handle, [&](Diag_FTM& phone) { return phone.EFS2_DIAG_WRITE_FILE_MEM(data, size, efsFile); });
}

unsigned char QLIB_EfsRead(ResourceContext handle, const char* efsFile, const char* localFile) {
    return WithPhone(handle, [&](Diag_FTM& phone) { return phone.EFS2_DIAG_READ_FILE(efsFile, localFile); });
}

unsigned char QLIB_EFS2_DIAG_UNLINK(ResourceContext handle, const char* path) {
    return WithPhone(handle, [&](Diag_FTM& phone) { return phone.EFS2_DIAG_UNLINK(path); });
}

unsigned char QLIB_EFS2_DIAG_MKDIR(ResourceContext handle, const char* directory) {
    return WithPhone(handle, [&](Diag_FTM& phone) { return phone.EFS2_DIAG_MKDIR(directory); });
}

unsigned char QLIB_EFS2_DIAG_RMDIR(ResourceContext handle, const char* directory) {
    return WithPhone(handle, [&](Diag_FTM& phone) { return phone.EFS2_DIAG_RMDIR(directory); });
}

unsigned char QLIB_EFS2_DIAG_STAT(ResourceContext handle, const char* path, uint32_t* errorNo, uint32_t* mode,
                                  uint32_t* size, uint32_t* nlink, uint32_t* atime, uint32_t* mtime,
                                  uint32_t* ctime) {
    // The order here must match the order in which EFS2_DIAG_STAT fills its array, since values
    // are copied by index: values[2] goes to *size. Reordering one side alone would still compile
    // and mix up the results.
    uint32_t* const outs[] = {errorNo, mode, size, nlink, atime, mtime, ctime};
    for (uint32_t* out : outs)
        if (out == nullptr) return 0;
    return WithPhone(handle, [&](Diag_FTM& phone) {
        std::array<uint32_t, 7> values{};
        // Results go through a local array, so on a false return none of the caller's variables
        // has been written, errorNo included.
        if (!phone.EFS2_DIAG_STAT(path, values)) return false;
        for (size_t i = 0; i < values.size(); ++i) *outs[i] = values[i];
        return true;
    });
}

unsigned char QLIB_EFS2_DIAG_STATFS(ResourceContext handle, const char* path, uint32_t* errorNo, uint32_t* fsId,
                                    uint32_t* fsType, uint32_t* blockSize, uint32_t* totalBlocks,
                                    uint32_t* availBlocks, uint32_t* freeBlocks, uint32_t* maxFileSize,
                                    uint32_t* nfiles, uint32_t* maxNfiles) {
    // The same index pairing with ten entries: values[4] goes to *totalBlocks and values[9] to
    // *maxNfiles. A new field needs a place in this list and a larger array below.
    uint32_t* const outs[] = {errorNo, fsId, fsType, blockSize, totalBlocks, availBlocks, freeBlocks, maxFileSize,
                              nfiles, maxNfiles};
    // All ten pointers are required, even if the caller wants a single value, because the copy
    // loop writes through each without a further test.
    for (uint32_t* out : outs)
        if (out == nullptr) return 0;
    return WithPhone(handle, [&](Diag_FTM& phone) {
        std::array<uint32_t, 10> values{};
        if (!phone.EFS2_DIAG_STATFS(path, values)) return false;
        for (size_t i = 0; i < values.size(); ++i) *outs[i] = values[i];
        return true;
    });
}

}  // extern "C"
