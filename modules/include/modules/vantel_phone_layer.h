#pragma once
// The customisation module's way to the phone: one phone handle, opened here on a COM port or
// handed over open by the engine; the phone's platform from its extended build id; the
// diagnostic-link operations the module's commands use; NV backup and restore through the
// customisation build of the NV worker; and the CEFS download through the download library.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "klib.h"
#include "nvtools/korvel_nv.h"
#include "qlib.h"

namespace modules {

class CVantelPythonModule;

// Connection states.
inline constexpr int kPhoneNotConnected = 0;
inline constexpr int kPhoneConnected = 1;
inline constexpr int kPhoneFailed = -1;

inline constexpr int kPlatformUnknown = 32;

// The platform of a mobile model id: 247 gives 1, 226 gives 2, 209 gives 3, any other 1.
int PlatformOfModel(std::uint32_t mobileModel);
// The flash programmer's file name of a platform, or null for one that has none.
const char* ProgrammerFileOfPlatform(int platform);

struct PhoneBuildId {
    std::uint32_t chipHwVersion = 0;
    std::uint32_t mobileModel = 0;
    std::string swRevision;
    std::string modelText;
};

struct EfsStatFsResult {
    std::uint32_t errorNo = 0, fsId = 0, fsType = 0, blockSize = 0, totalBlocks = 0, availBlocks = 0, freeBlocks = 0,
                  maxFileSize = 0, nfiles = 0, maxNfiles = 0;
};

class CVantelPhoneLayer {
public:
    // The layer reports to its module; the module outlives it. The layer becomes the one that the
    // library callbacks reach.
    explicit CVantelPhoneLayer(CVantelPythonModule& module);
    ~CVantelPhoneLayer();
    CVantelPhoneLayer(const CVantelPhoneLayer&) = delete;
    CVantelPhoneLayer& operator=(const CVantelPhoneLayer&) = delete;

    // 0, -500 (no handle) or -501 (no answer; the port stays open until Disconnect).
    int ConnectByPort(int comNumber, bool downloadMode);
    int ConnectWithHandle(ResourceContext handle, bool downloadMode);
    // Closes a port this layer opened; a handed-over handle stays open and loses our callbacks.
    // Either way the layer holds no handle afterwards.
    void Disconnect();

    bool NvRead(int id, std::uint8_t* buffer, int length, std::uint16_t* status);
    bool NvWrite(int id, const std::uint8_t* data, int length, std::uint16_t* status);
    // One raw request with the 200 ms time-out; responseSize holds the capacity and gets the size.
    bool SendRaw(std::uint16_t requestSize, const std::uint8_t* request, std::uint16_t* responseSize,
                 std::uint8_t* response);
    // The raw form of an NV packet: command, item id (16 bits, little-endian), 128 data bytes
    // (an indexed item's index first) and the status word.
    static constexpr std::uint16_t kNvRawPacketSize = 133;
    static constexpr std::uint8_t kNvRawRead = 0x26;
    static constexpr std::uint8_t kNvRawWrite = 0x27;
    using NvRawPacket = std::array<std::uint8_t, kNvRawPacketSize>;
    static NvRawPacket MakeNvRawPacket(std::uint8_t command, int id);
    // Sends the packet with SendRaw; true with the status (the answer's byte two places before its
    // end) only when a whole answer for this item and element came back. A raw answer is matched
    // by its first byte alone, so a late answer to an earlier request must not speak for this one.
    bool ExchangeNvRaw(const NvRawPacket& request, NvRawPacket& response, std::uint8_t& status);
    bool EfsRead(const std::string& phonePath, const std::string& localFile);
    bool EfsWrite(const std::string& localFile, const std::string& phonePath);
    bool EfsMkdir(const std::string& phonePath);
    bool EfsStatFs(const std::string& path, EfsStatFsResult& out);
    // 1 offline, 2 reset; the EFS download sends 3.
    bool DiagControl(int mode);
    // One diagnostic ping.
    bool Ping();
    // A ping after the phone restarted; a port of the layer's own is opened anew when the phone
    // does not answer on it.
    bool PingAfterRestart();

    // Maps the platform's programmer (from the module's saved folder), the partition table and the
    // CEFS image, downloads, releases the mappings, then waits for the phone to answer again.
    bool DownloadCEFS(const std::string& cefsImage, const std::string& partitionTable);

    // 1 success, -1 failure.
    int BackupAllNV(const std::string& backupFile, int lastId, const std::string& spc);
    // 1 with at least 90 % of the listed items saved, -2 with fewer, -1 on failure.
    int BackupListNV(const std::string& listFile, const std::string& backupFile, const std::string& spc);
    // 1 with at least 90 % restored (a second run when the first stays below), -1 otherwise.
    int RestoreNV(const std::string& backupFile, const std::string& spc);
    bool RestoreQCN() { return true; }

    int GetComNumber() const { return comNumber_; }
    int GetConnectionState() const { return state_; }
    void SetConnectionState(int state) { state_ = state; }
    int GetPlatform() const { return platform_; }
    const PhoneBuildId& GetBuildId() const { return buildId_; }
    bool IsHandleFromOutside() const { return handleFromOutside_; }
    ResourceContext GetHandle() const { return handle_; }

    // The library callbacks (KLIB_Callback and EfsProgressCallBack) of the layer that is current.
    static void KlibEventCallback(int step, int status, int itemBytes, int totalBytes);
    static unsigned char EfsProgressCallback(const char* localName, const char* phoneName, int operation, int reserved,
                                             std::uint32_t bytesDone, std::uint32_t fileSize, ResourceContext handle);
    // The NV worker's progress callback.
    static void WorkerProgress(int nvId, int percent);
    // The byte total of the CEFS download the callback turns into percentages.
    static void SetDownloadByteTotal(std::uint64_t total);

    // The phone is pinged this many times after a CEFS download, a second apart, after 15 s.
    static constexpr int kCefsPingTries = 60;

private:
    // Registers both library callbacks on the handle.
    void RegisterCallbacks();
    // Keeps the build id and, the first time, the platform, when the phone answers the request.
    void ReadBuildId();
    // Set-up common to the worker runs.
    void PrepareWorker(const std::string& listFile, const std::string& backupFile, const std::string& spc);

    CVantelPythonModule& module_;
    int comNumber_ = 0;
    int state_ = kPhoneNotConnected;
    PhoneBuildId buildId_;
    int platform_ = kPlatformUnknown;
    bool handleFromOutside_ = false;
    nvtools::CKorvelNV worker_{nvtools::NvWorkerBuild::Customisation};
    ResourceContext handle_ = nullptr;
};

}  // namespace modules
