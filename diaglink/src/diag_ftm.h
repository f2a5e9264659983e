#pragma once
// One phone context: everything of one COM port (link, queues, router, dispatcher, text log,
// request buffer), the ping, the time-out table and the diagnostic requests.
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "comm_manager.h"
#include "diag_packet_buffer.h"
#include "diag_types.h"
#include "listener_dispatcher.h"
#include "packet_router.h"
#include "response_queue.h"
#include "viri_log.h"

namespace diaglink {

enum TimeOutId : int {
    kTimeOutDefault = 0,      // 4000 ms
    kTimeOutPing = 1,         // 80 ms
    kTimeOutDelayedAnswer = 5 // 10000 ms
};

class Diag_FTM {
public:
    static constexpr int kTimeOutCount = 7;
    using TimeOutTable = std::array<int, kTimeOutCount>;
    static constexpr TimeOutTable kDefaultTimeOuts = {4000, 80, 200, 1000, 6000, 10000, 10000};
    static constexpr int kRawSwitchTimeOutMs = 80;
    static constexpr size_t kNvDataSize = 128;
    // Every NV answer: command, item id, the data field (the index first for arrays), status.
    static constexpr size_t kNvAnswerLength = 1 + 2 + kNvDataSize + 2;

    explicit Diag_FTM(int comPort);
    ~Diag_FTM();
    Diag_FTM(const Diag_FTM&) = delete;
    Diag_FTM& operator=(const Diag_FTM&) = delete;

    // The table every new context starts with (tests shrink it so nothing waits seconds).
    static void SetDefaultTimeOutTable(const TimeOutTable& table);
    static TimeOutTable DefaultTimeOutTable();

    bool OpenPort();
    bool EnsurePortOpen();
    bool ClosePort();
    bool IsPortOpen() const { return portOpen_; }
    int ComPort() const { return comPort_; }
    bool PingPhone();
    void SetDefaultTimeOuts();
    bool ConfigureTimeOut(int id, int ms);
    int TimeOut(int id) const { return (id >= 0 && id < kTimeOutCount) ? timeouts_[id] : 0; }

    void SetAsyncMessageCallBack(ResourceContext user, AsyncMessageCallBack callback);
    bool FlushResponseQueue();

    // Text log.
    // False for a name the log refuses (longer than 200 bytes); the log is left as it was.
    bool StartLogging(const std::string& fileName);
    void StopLogging();
    void SetLogFlags(uint32_t mask);
    void AutoStartLogging();
    void LogText(uint32_t category, const std::string& text, bool toConsole = false);
    CViriLog& Log() { return log_; }

    // Transport.
    bool SendSync(uint16_t size, const uint8_t* request, uint16_t* responseSize, uint8_t* response, int timeoutMs,
                  const EchoRule& echo = {});
    bool SendASync(uint16_t size, const uint8_t* bytes, int timeoutMs, bool leadingFlag);
    bool SendRAW(uint16_t size, const uint8_t* bytes, uint16_t* responseSize, uint8_t* response, int timeoutMs);
    bool SetPacketMode(uint8_t mode);
    int GetPacketMode() const { return comm_.GetPacketMode(); }
    bool ModemSwitchAllowed() const { return modemSwitchAllowed_; }

    // Requests.
    bool DIAG_CONTROL_F(uint16_t mode);
    bool DIAG_NV_READ_F(uint16_t itemId, uint8_t* data, int length, uint16_t* status);
    bool DIAG_NV_READ_ARRAY_F(uint16_t itemId, uint8_t index, uint8_t* data, int length, uint16_t* status);
    bool DIAG_NV_WRITE_F(uint16_t itemId, const uint8_t* data, int length, uint16_t* status);
    bool DIAG_NV_WRITE_ARRAY_F(uint16_t itemId, uint8_t index, const uint8_t* data, int length, uint16_t* status);
    bool SPC(const uint8_t code[6], uint8_t* result);
    // Texts are cut to their buffer (capacity includes the terminating zero).
    bool DIAG_EXT_BUILD_ID_F(uint32_t* chipHwVersion, uint32_t* mobileModel, char* swRevision, size_t swCapacity,
                             char* modelText, size_t modelCapacity);
    bool DIAG_NV_CNV_DIAG_BACKUP_F();
    bool SendDiag2WithMultipleResponse(int delayedCount);

    // --- Phone file system (EFS2); implemented in diag_ftm_efs.cpp ---
    using EfsProgressCallBack = unsigned char (*)(const char* name1, const char* name2, int operation, int reserved,
                                                  uint32_t bytesDone, uint32_t bytesTotal, ResourceContext user);
    using EfsDirCallBack = unsigned char (*)(const char* name, void* entry, ResourceContext user);
    static constexpr int kEfsTries = 5;
    static constexpr int kEfsTimeOutMs = 2000;
    // The 2000 ms of open, close, read, write, mkdir and the free-space check, for every context
    // (tests shrink it so nothing waits seconds).
    static void SetEfsTimeOutMs(int ms);
    static int EfsTimeOutMs();
    void SetEfsCallBacks(ResourceContext user, EfsProgressCallBack progress, EfsDirCallBack dirEntry);
    bool EFS2_DIAG_WRITE_FILE(const char* localFile, const char* efsFile);
    bool EFS2_DIAG_WRITE_FILE_MEM(const uint8_t* data, uint32_t size, const char* efsFile);
    // localFile null or empty: the last component of the EFS path, in the current folder.
    bool EFS2_DIAG_READ_FILE(const char* efsFile, const char* localFile);
    bool EFS2_DIAG_UNLINK(const char* path);
    bool EFS2_DIAG_MKDIR(const char* directory);
    bool EFS2_DIAG_RMDIR(const char* directory);
    // error, mode, size, nlink, atime, mtime, ctime
    bool EFS2_DIAG_STAT(const char* path, std::array<uint32_t, 7>& values);
    // error, fs id, fs type, block size, total, available and free blocks, max file size, nfiles, max nfiles
    bool EFS2_DIAG_STATFS(const char* path, std::array<uint32_t, 10>& values);
    int32_t EFS2_GetFreeBytes(const char* path);
    bool EFS2_DIAG_OPEN(const char* path, uint32_t flags, uint32_t mode, int32_t* fd);
    bool EFS2_DIAG_CLOSE(int32_t fd);
    // One read of up to 516 bytes at offset; false without a valid answer.
    bool EFS2_DIAG_READ(int32_t fd, uint32_t offset, uint8_t* out, uint32_t* count);
    // size (<= 512) bytes at offset, the unwritten rest resent within the tries; true only when all were written.
    bool EFS2_DIAG_WRITE(int32_t fd, uint32_t offset, const uint8_t* data, uint32_t size);

    CResponseQueue& SyncQueue() { return sync_; }
    CResponseQueue& DelayedQueue() { return delayed_; }
    CCommManager& Comm() { return comm_; }

private:
    // Sends the request built in the buffer; a request that did not fit is refused unsent. Only
    // an answer that repeats what echo asks is taken.
    bool exchange(int timeoutMs, const EchoRule& echo = {});
    // The NV write packet with its 128-byte data field; echo tells the answer apart.
    bool nvWrite(uint16_t itemId, const uint8_t* data, int length, uint16_t* status, const EchoRule& echo);

    std::recursive_mutex requestMutex_;  // requests of one context never overlap
    CDiagPacketBuffer buffer_;
    CCommManager comm_;
    bool portOpen_ = false;
    int comPort_ = 0;
    uint32_t logFlags_ = kDefaultLogMask;
    CViriLog log_;
    bool modemSwitchAllowed_ = true;
    CResponseQueue sync_;
    CResponseQueue async_;
    CResponseQueue delayed_;
    CPacketRouter router_{&async_, &sync_};
    std::unique_ptr<CListenerDispatcher> dispatcher_;
    TimeOutTable timeouts_{};
    // Phone file system (diag_ftm_efs.cpp).
    bool efsWriteFrom(std::FILE* file, const uint8_t* memory, uint32_t size, const char* localFile, const char* efsFile);
    // Copies the open phone file to local, bounded by the size the phone reports for it.
    bool efsReadInto(int32_t fd, const char* efsFile, const std::string& local);
    EfsProgressCallBack efsProgress_ = nullptr;
    EfsDirCallBack efsDirEntry_ = nullptr;
    ResourceContext efsUser_ = nullptr;
};

}  // namespace diaglink
