#pragma once
// The customisation module "VANTEL_PYTHON": a Python module whose scripts turn the key/value lines
// of a plain ini file into NV items (the NV array) through the script commands it offers, and
// its phone layer, through which those commands and its own read and write the phone.
//
// Every command that runs Python does so on the interpreter's owner thread while the caller
// waits, and comes back to the saved folder after each call into a script.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "modules/error_table.h"
#include "modules/module_python.h"
#include "modules/vantel_phone_layer.h"
#include "nvtools/nv_item.h"

namespace modules {

using VantelProgressCallback = void (*)(int total, int current);
using VantelMessageCallback = void (*)(const char* text);

inline constexpr const char* kVantelModuleName = "VANTEL_PYTHON";
inline constexpr const char* kVantelModuleVersionText = "ver.1.2.7.0";
// Log level of the phone commands; the conversions write at kLevelAlways.
inline constexpr unsigned kPhoneLogLevel = 128;

// One status word per command: 0 while it runs, 1 after success, -1 after failure.
enum class VantelCommand : int {
    Connect,
    Disconnect,
    ConvertPlainIni,
    UploadContentIni,
    FileRead,
    NvArrayDownload,
    FileWrite,
    EfsDownload,
    CefsDownload,
    CefsEmergency,
    QcnRestore,
    BrtRestore,
    Count
};

// An NV item or array item travels in a packet of 128 data bytes; no item of the array is larger.
inline constexpr int kNvPacketDataSize = 128;
// A phone file's copy in the NV array; real customisation files are a few hundred bytes.
inline constexpr int kMaxPhoneFileEntrySize = 1 << 20;
// The attribute record of a phone file that did not exist: the path (zero-padded to 130 bytes),
// 0x00FF, 1, 0 and ten zero bytes.
inline constexpr std::size_t kNewFileAttributeSize = 144;
inline constexpr std::size_t kAttributePathField = 130;
// The longest phone path: one that leaves the path field's last byte zero.
inline constexpr std::size_t kMaxPhonePathLength = kAttributePathField - 1;

class CVantelPythonModule : public CModulePython {
public:
    explicit CVantelPythonModule(std::string suffix);
    ~CVantelPythonModule() override;

    // The customisation module that is the process's current Python module, or null.
    static CVantelPythonModule* Active();

    bool OnInit() override;
    bool OnStartupCompleted() override;
    bool OnClose() override;
    bool InscribeOwnPythonIdentifiers() override;

    // --- Conversions (paths from the caller) ---------------------------------------------------
    bool OnCmdConvertPlainIni(const std::string& plainIni, const std::string& script);
    bool OnCmdConvertNVZip(const std::string& plainIni, const std::string& archive, const std::string& tempFolder);
    bool OnCmdUploadContentIni(const std::string& plainIni, const std::string& script, const std::string& contentIni);
    bool OnCmdUploadingNVZip(const std::string& plainIni, const std::string& archive, const std::string& tempFolder,
                             const std::string& contentIni);
    bool OnCmdRunScript(const std::string& script, const std::string& folders);

    // --- The customisation file and the NV array's download --------------------------------------
    // An empty name writes "vantel.vt"; reading replaces the whole NV array.
    bool OnCmdNV_Array2VantelFile(const std::string& fileName);
    bool OnCmdVantelFile2NV_Array(const std::string& fileName);
    bool OnCmdNV_Array2Mobile();

    // --- EFS and CEFS downloads, NV restores ----------------------------------------------------
    bool OnCmdEFSDownload2Mobile(const std::string& archive, const std::string& tempFolder);
    bool OnCmdVantelCEFSDownload(const std::string& cefsImage, const std::string& partitionTable, bool listBackup,
                                 const std::string& spc);
    bool OnCmdVantelCEFSEmerg(const std::string& cefsImage, const std::string& partitionTable, const std::string& spc);
    bool _RestoreBRT(const std::string& backupFile, const std::string& spc);
    bool _RestoreQCN(int first, bool flag, int second);

    // --- Phone commands -------------------------------------------------------------------------
    bool OnCmdConnect(const std::string& comNumberText, bool downloadMode);
    bool OnCmdConnect(ResourceContext handle, bool downloadMode);
    bool OnCmdDisconnect();
    bool OnCmdRestartPhone(bool wait);
    // The polls for the phone after a restart: at most this many, 2 s apart (120 unless set).
    void SetRestartPingLimit(int tries) { restartPingLimit_ = tries; }

    // --- Script commands (the Python functions parse their arguments and call these) -----------
    // Each sets the error code on failure and gives nothing.
    void CmdMessage(const std::string& text);
    std::optional<std::string> ReadValueFromIniFile(std::string_view key);
    void WriteNVItem(const std::string& key, const std::string& value, int id, int offset, int length, int type,
                     int size);
    void WriteNVArrayItem(const std::string& key, const std::string& value, int id, int offset, int length, int type,
                          int index, int size);
    void WriteNVItemFile(const std::string& key, const std::string& value, const std::string& path, int offset,
                         int length, int type, int size);
    std::optional<std::string> ReadNVItem(const std::string& key, int id, int offset, int length, int type, int size);
    std::optional<std::string> ReadNVArrayItem(const std::string& key, int id, int offset, int length, int type,
                                               int index, int size);
    std::optional<std::string> ReadNVItemFile(const std::string& key, const std::string& path, int offset, int length,
                                              int type, int size);
    // The text of NV item 2808, or nothing.
    std::optional<std::string> GetPhoneSWVersion();

    // --- Host accessors -------------------------------------------------------------------------
    void SetCallbacks(VantelProgressCallback progress, VantelMessageCallback message);
    // Calls the progress callback, then keeps both values; current never passes total.
    void ReportProgress(int total, int current);
    void SetStatusText(const std::string& text);
    std::string GetStatusText() const;
    int GetLastError(std::string& text) const { return errorState_.Get(text); }
    int GetErrorCode() const { return errorState_.GetCode(); }
    void SetError(int code) { errorState_.Set(code); }
    void SetAbort(bool stop) { stop_.store(stop); }
    bool IsAbortSet() const { return stop_.load(); }
    int GetPhoneState() const;
    void SetPhoneState(int state);
    int GetProgressTotal() const;
    int GetProgressCurrent() const;
    // Free space of the phone's file system in KiB; 0 when it cannot be had.
    int GetFreeEfsSpace();
    std::string GetModuleVersion() const;
    void LogLine(const std::string& text, std::source_location where = std::source_location::current());
    // Phase 1 archive entries, 2 folders, 3 bytes: 0-5, 5-15, 15-100 of the EFS download's bar.
    void ReportEfsProgress(int phase, std::uint64_t total, std::uint64_t done);
    void SetEfsBusy(bool busy) { efsBusy_.store(busy); }
    // A new EFS download of this many bytes, none written yet.
    void BeginEfsProgress(std::uint64_t totalBytes) {
        efsTotalBytes_.store(totalBytes);
        efsCompletedBytes_.store(0);
    }
    std::uint64_t GetEfsTotalBytes() const { return efsTotalBytes_.load(); }
    std::uint64_t AddEfsCompletedBytes(std::uint64_t bytes) { return efsCompletedBytes_ += bytes; }
    std::uint64_t GetEfsCompletedBytes() const { return efsCompletedBytes_.load(); }

    int GetCommandStatus(VantelCommand command) const { return status_[Index(command)]; }
    CVantelPhoneLayer* GetPhoneLayer() const { return phoneLayer_.get(); }
    const std::string& GetSavedFolder() const { return savedFolder_; }
    nvtools::CNVItemList& ItemList() { return itemList_; }
    nvtools::CNVItemList& NamedList() { return namedList_; }
    // The plain ini of the latest conversion or upload (absolute), which ReadValueFromIniFile reads.
    static std::string GetPlainIniPath();

    // Writes a line to the module's log at the level, under the caller's source file and line.
    void WriteModuleLog(unsigned level, const std::string& text,
                        std::source_location where = std::source_location::current());

private:
    struct Script;
    enum class Direction { Convert, Upload };

    static constexpr std::size_t Index(VantelCommand command) { return static_cast<std::size_t>(command); }
    void SetStatus(VantelCommand command, int value) { status_[Index(command)] = value; }
    bool PhoneUnusable() const;
    // Both progress values back to 0, without a report to the host.
    void ClearProgressValues();

    // Owner thread.
    bool ConvertOnOwner(const std::string& plainIni, const std::string& script);
    bool UploadOnOwner(const std::string& plainIni, const std::string& script, const std::string& contentIni);
    // Status 0, the entry checks, the NV array emptied, the script loaded and its begin hook run.
    bool StartScriptRun(VantelCommand command, Direction direction, const std::string& plainIni,
                        const std::string& script, Script& loaded);
    bool LoadScript(const std::string& script, Script& loaded);
    // HandleOnBegin or HandleOnFinish: true when missing or "OK".
    bool CallBoundaryHook(Script& loaded, const char* name, Direction direction);
    // Runs the conversion or upload of a script inside an archive.
    bool RunArchive(const char* command, const std::string& archive, const std::string& tempFolder,
                    const std::function<bool(const std::string& script)>& run);
    void RestoreFolder() const;

    // Script command parts: each check sets the error code when it fails.
    bool CheckFieldSizes(int length, int size);
    bool CheckNvItem(int id, int size);
    bool CheckArrayIndex(int index);
    bool StoreFileCommand(const std::string& key, const std::string& path, int length, int size);
    // The listed item, or the item read from the phone and listed; null when there is none (the
    // reason set). Reads apply the text field rule to what the phone holds, writes did so before.
    nvtools::CNVItem* ReadPlainItem(int id, int type, int& length, int& size, bool forWrite);
    nvtools::CNVItem* ReadArrayEntry(int id, int index, int type, int& length, int& size, bool forWrite);
    nvtools::CNVItem* ReadFileEntry(const std::string& path, int size, bool forWrite);
    static void SetPlainIniPath(const std::string& path);

    VantelProgressCallback progressCallback_ = nullptr;
    VantelMessageCallback messageCallback_ = nullptr;
    std::string currentKey_;
    int currentNvId_ = 0;
    std::string currentFile_;
    std::unique_ptr<CVantelPhoneLayer> phoneLayer_;
    std::string savedFolder_;
    mutable std::mutex reportMutex_;  // status text and progress values: library threads report too
    std::string statusText_ = "#";
    int progressTotal_ = 0;
    int progressCurrent_ = 0;
    std::atomic<bool> efsBusy_{false};
    std::atomic<std::uint64_t> efsTotalBytes_{0};
    std::atomic<std::uint64_t> efsCompletedBytes_{0};
    CModuleErrorState errorState_;
    nvtools::CNVItemList itemList_;
    nvtools::CNVItemList namedList_;
    std::array<int, static_cast<std::size_t>(VantelCommand::Count)> status_{};
    std::atomic<bool> stop_{false};
    int restartPingLimit_ = 120;
};

}  // namespace modules
