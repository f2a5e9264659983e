#pragma once
// The NV backup and restore worker: copies NV items between the phone (over a diagnostic-link
// handle) and an item list, which is kept in memory or stored as a .brt file.
//
// One worker class serves the three programs' builds; which one is a value chosen at creation:
// - EndUser: the end-user engine's worker.
// - ServiceEngine: the service engine's worker; it also writes the .brt file after a memory
//   backup and an "all" backup, and its memory restore always reads the image it is given.
// - Customisation: the customisation module's worker; file forms only, its own list reading,
//   a phone check before it touches the phone, and its own error texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nvtools/nv_item.h"
#include "qlib.h"

namespace nvtools {

enum class NvWorkerBuild { EndUser, ServiceEngine, Customisation };

// Called before each item's request with the item id and the run's percent so far.
using NvProgressCallback = void (*)(int nvId, int percent);
// The download library's report function (step, status, item bytes, total bytes).
using NvStreamingCallback = void (*)(int step, int status, int itemBytes, int totalBytes);

// Callers accept a backup or restore only at this percentage or above.
inline constexpr int kNvAcceptedPercent = 90;
// Range backups read at most ids 0..kNvLastRangeId.
inline constexpr int kNvLastRangeId = 4000;

inline constexpr const char* kNvNoError = "No error";
inline constexpr const char* kNvListOpenError = "NV list open failed";
inline constexpr const char* kNvNoPhoneError = "No phone connnected";

class CKorvelNV {
public:
    explicit CKorvelNV(NvWorkerBuild build = NvWorkerBuild::EndUser);
    ~CKorvelNV();
    CKorvelNV(const CKorvelNV&) = delete;
    CKorvelNV& operator=(const CKorvelNV&) = delete;

    NvWorkerBuild Build() const { return build_; }

    // Set-up.
    void SetProgressCallback(NvProgressCallback fn) { progress_ = fn; }
    void SetHandle(ResourceContext handle);
    void SetFiles(const std::string& listPath, const std::string& brtPath);
    // The list text is copied; its length bounds every read of it.
    void SetListBuffer(const char* text, int length, const std::string& brtPath);
    // The image is copied; a size of 0 or less means "restore the items the list holds".
    void SetBrtBuffer(const uint8_t* image, int size);
    // Keeps a copy of the service programming code (wiped when cleared or replaced).
    void SetSPC(const char* code);
    void ClearSPC();

    // Runs: 1 on success, 0 on failure. Counts saturate at the 16-bit maximum.
    int Backup(short* savedCount, int* percent, bool fromMemory = false);
    int Restore(short* restoredCount, int* percent, bool fromMemory = false);
    int BackupAll(int lastId, short* savedCount);

    // Reads an indexed item element by element: 1 read (item data set), 5 not initialised, 0 failed.
    int ReadArrayItem(CNVItem& item);
    // Writes an item of more than 128 bytes element by element; the number of elements the
    // phone accepted (none for an item of more than 256 elements, which cannot be addressed).
    int WriteArrayItem(const CNVItem& item);
    // Writes every item of the list to the phone.
    int RestoreItems(short* restoredCount, int* percent);

    // The list against the .brt path or image that was set up.
    int WriteBrtFile();
    int ReadBrtFile();
    int ReadBrtBuffer();

    const std::string& GetLastError() const { return lastError_; }
    // The result of the last backup, or the items to restore.
    const CNVItemList& Items() const { return items_; }
    CNVItemList& Items() { return items_; }

    // Customisation build: its own port handling, which nothing in the system calls. Connect
    // opens the COM port through the download library, registers the streaming callback, lets
    // the link settle for 250 ms and reads the link's mode flags; Disconnect closes what
    // Connect opened.
    bool Connect(uint16_t comPort, NvStreamingCallback streamingCallback);
    void Disconnect();
    // Switches the diagnostic link's text log "QLog.txt" (log flags 14) on or off.
    bool SetLinkLogging(bool on);

private:
    enum class ItemRead { Saved, NotInitialised, Failed };
    struct RunCounts {
        int processed = 0;
        int saved = 0;
    };

    ItemRead backupItem(CNVItem& item);
    void backupListed(int32_t id, std::string_view name, RunCounts& counts);
    bool writeItem(const CNVItem& item);
    void sendSpc();
    void report(int id, int percent);
    bool phoneAnswers();

    int backupFromListText(std::string_view text, int lineCount, RunCounts& counts);
    int backupFromListFile(RunCounts& counts);
    int backupFromListBuffer(RunCounts& counts);
    int customisationBackupFromListFile(RunCounts& counts);
    int backupRange(int lastId, RunCounts& counts);

    NvWorkerBuild build_;
    ResourceContext handle_ = nullptr;
    bool ownsHandle_ = false;
    std::string listPath_;
    std::string brtPath_;
    std::string listText_;
    std::vector<uint8_t> brtImage_;
    bool brtImageGiven_ = false;
    std::string spc_;
    bool hasSpc_ = false;
    NvProgressCallback progress_ = nullptr;
    std::string lastError_ = kNvNoError;
    CNVItemList items_;
    unsigned char modeFlags_[4] = {};
};

}  // namespace nvtools
