#pragma once
// The update engine: one object per process holding everything about the phone being updated and
// the package being written to it. Programs reach it only through the Engine_ functions.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine.h"
#include "engine/engine_profile.h"
#include "engine/messages.h"
#include "klib.h"
#include "nvtools/korvel_nv.h"
#include "qlib.h"
#include "uce.h"

namespace engine {

struct EngineStateFields;

// One image or support file: a path (parts written to files) or bytes inside the package (parts
// kept in memory). Neither means "not present".
struct EngineFileRecord {
    std::string path;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    bool HasPath() const { return !path.empty(); }
    bool HasData() const { return data != nullptr; }
    bool Present() const { return HasPath() || HasData(); }
    void Clear() { *this = EngineFileRecord{}; }
};

// The engine's file records, in their order.
enum Record : int {
    kPartitionTable,
    kOtpBootLoader,
    kPrimaryBootLoader,
    kChipsetSbl,
    kChipsetSblHeader,
    kOemSbl,
    kOemSblHeader,
    kAmssImage,
    kAmssHeader,
    kAppsImage,
    kAppsHeader,
    kAppsBootLoader,
    kAppsBootLoaderHeader,
    kCefsImage,
    kQcnTemplate,
    kTemplateNvBackup,
    kFactoryNvBackup,
    kPlainIni,
    kProductSpecific,
    kCustomisationFile,
    kEfsArchive,
    kBackupList,
    kSmsOnExit,
    kUnwantedList,
    kRecordCount
};

// The read-only mappings behind the image slots while a download runs.
struct ImageMapping {
    int fd = -1;
    void* address = nullptr;
    size_t length = 0;
};
struct CImageFileSet {
    std::array<ImageMapping, KLIB_IMAGE_SLOTS> slots{};
};

class CUpdateEngine {
public:
    explicit CUpdateEngine(EngineProfile profile = EngineProfile::EndUser());
    virtual ~CUpdateEngine();
    CUpdateEngine(const CUpdateEngine&) = delete;
    CUpdateEngine& operator=(const CUpdateEngine&) = delete;

    const EngineProfile& Profile() const { return profile_; }

    // The C interface's methods.
    void _SetCallBack(EngineCallback fn);
    virtual int _Initialization(int port);
    int _GetAvailablePorts(char* ports, int* count);
    virtual int _Update();
    void _BeforeExit();
    // Virtual so that the service program's engine can remove its own extraction folder too.
    virtual int DeleteFiles();

    // Package step, part files and version record.
    int Files();
    int UCE(const char* path);
    int SearchForFiles(int mode);
    int SearchForUCC();
    int CheckSWVersion(int mode, const char* amssPath);
    // The text from the first marker in the file up to the next zero byte or the end of the file,
    // at most 4096 characters (empty when the marker is absent or the file is no readable regular
    // file of at most 256 MiB).
    static void GetNewSWVersion(std::string& out, const char* file, const char* marker);
    // The first occurrence of marker in data[0, length), or nullptr.
    static const uint8_t* bfind(const uint8_t* data, const char* marker, size_t length);

    // Software-download preconditions and version comparison.
    int CheckPreconditions();
    // Virtual so that the service program's engine can differ and a download can be exercised
    // without a whole package behind it.
    virtual int CheckAndSetSWDLPreconditions(int mode);
    int GetSWDLMask();
    int CheckIfFilesExists(std::string& name);
    static int CmpVersions(const char* phone, const char* package);

    // Phone search and identification.
    // The IMEI as 16 hexadecimal characters (type nibble first), or "IImeiNotFound"; nullptr: diagHandle.
    std::string ReadIMEI(ResourceContext handle = nullptr);
    bool EnumCOM_USBPorts(char* out, int* count, int* size);
    int FindModemForDiag(int diagPort, int* other);
    virtual int ChangePortAfterEnumeration();

    // Downloads, resets and mode steps. Virtual so that the update sequence can be exercised step
    // by step and the service program's engine can differ.
    virtual int DownloadSW();
    virtual int DownloadCEFS();
    virtual int ResetPhone(int wait);
    virtual int ResetPhoneDL();
    virtual int GoOffline();
    int GoOnline();
    virtual int DisableKeyboard();
    int EnableKeyboard();
    void InitializeDataStructure(KLIB_ImageTable* table, CImageFileSet* files);
    // Maps the file read-only into mapping; the mapping's address, or nullptr.
    const void* LoadData(const char* path, uint32_t* size, ImageMapping* mapping);
    void DeleteDataStructure(KLIB_ImageTable* table, CImageFileSet* files);
    // The programmer's security mode from its file name.
    static uint8_t SecurityMode(const std::string& programmerPath);

    // The customisation download: nothing in this engine.
    virtual int DownloadCUST();

    // Progress windows of the steps: from the package's step list, or from the records present.
    int ProgressSettings(int fromList);

    // EFS download and phone file steps.
    virtual int DownloadEFS();
    virtual int DownloadEFSRam();
    int GetZipSize();
    int FreeMobileSpaceCondition(unsigned neededKB);
    virtual int DeleteUnwanted();
    // Copies one line (up to CR, LF, a zero byte or end; at most outSize - 1 characters, the
    // rest of a longer line is passed over) into out and moves *cursor past its end; true when
    // a character follows. end is one past the last character.
    static bool ReadLine(const char** cursor, char* out, size_t outSize, const char* end);
    // Every CR and every LF before end or a zero byte, plus one for a last line without either.
    static int CountLines(const char* text, const char* end);
    // A local path as a phone path of UTF-8 names.
    static std::string BuildEFSPath(const std::string& localPath);
    static std::string GetTempWorkDir();

    // NV steps.
    virtual int BRTBackup(int byList);
    virtual int BRTRestore();
    virtual int DownloadBRT();
    virtual int CNVBackup();
    int CKorvelNVBackup(const std::string& listPath, const std::string& brtPath);
    int CKorvelNVBackupRam(const std::string& brtPath, const char* listText, int listLength);
    int CKorvelNVBackupAll(const std::string& brtPath, int lastId);
    int CKorvelNVRestore(const std::string& brtPath);
    int CKorvelNVRestoreRam(const uint8_t* image, int size);

    // The first initialisation of a run: work directory, buffers, step weights, first log lines.
    void FirstInitialisation();

    // ---- the engine's fields ----
    ResourceContext diagHandle = nullptr;
    ResourceContext modemHandle = nullptr;
    int comPort = 0;
    std::string spc;
    uint32_t chipHwVersion = 0;
    uint32_t mobileModel = 0;
    std::string phoneSwRevision;
    std::string phoneModelString;
    std::string newSwVersionText, newSwModel, newSwVersion, phoneSwVersion, newCustomization, phoneCustomization,
        phoneSwKey, newSwKey;
    nvtools::CKorvelNV nvWorker;
    // The template NV step's own worker: a template written between a backup and its restore
    // never replaces the backed-up items.
    nvtools::CKorvelNV templateWorker;
    std::string brtFileName;
    std::string smsFileName;
    int swdlCheckResult = -1;
    int uceResult = -1;
    int fileCount = -1;
    std::string imei;
    bool firstInitDone = false;
    bool phoneConnected = false;
    bool smsFilePending = false;
    bool packageHasVersionInfo = false;
    bool phoneHasModelString = false;
    bool cefsFailed = false;
    int pendingDlReset = 0;
    KLIB_ImageTable imageTable{};
    CImageFileSet imageFiles;
    EngineFileRecord flashProgrammer;
    std::array<EngineFileRecord, kRecordCount> fileRecords;
    int swdlMask = 0;
    int overridePartitionTable = 0;
    int multiBoot = 0;
    int emergencyDl = 0;
    std::array<UCE_OperationEntry, UCE_MAX_OPERATIONS> steps{};
    std::string packagePath;
    int iUCC_exist = 0;
    bool packageOpen = false;
    bool packageExtracted = false;
    int efsNeededKB = 0;

protected:
    // Closes what the service program's engine opens on the diagnostic handle before the ports go.
    virtual void CloseExtensions() {}
    // The diagnostic handle is about to close, also while the phone is kept (its number opened
    // afresh after a reset): what the service program's engine has working on it goes first.
    virtual void DiagHandleClosing() {}
    // The service program's engine announces the EFS download, the deletion of phone files and
    // the NV steps as they start (914, 924, 917, 918, 921, 922), and itself reports a phone short
    // of free space (828).
    virtual void AnnounceStep(const Message& /*announcement*/) {}
    virtual void SpaceShortfall() {}

    // A restore the worker finished below the acceptance percentage. 0: refused as it is (the
    // step logs it and fails without a message); the service program's engine runs it once more
    // on the same worker and gives that run's result, 1 or -1.
    virtual int NvRestoreBelowBar(nvtools::CKorvelNV& /*worker*/, bool /*fromMemory*/) { return 0; }

    // ---- package step and software-download preconditions ----
    // Opens the run's package: sets iUCC_exist, packagePath and uceResult; 0, or -1 when Files
    // must fail. The service program's engine looks for a "*.ucc" file first.
    virtual int ChoosePackage();
    // The package's flash programmer part (mode 1 of SearchForFiles).
    virtual void TakeProgrammerPart(const EngineFileRecord& record) { flashProgrammer = record; }
    // The flash programmer among the work directory's regular files (mode 0, names sorted); the
    // number of files taken.
    virtual int FindProgrammerFiles(const std::string& workDir, const std::vector<std::string>& names);
    // Told at the end of a search whose records are paths (file packages and no package).
    virtual void FilesFound() {}
    // The new software against the phone (model, key, version): 0 when a download may run, -1
    // when not. The service program's engine lets a downgrade pass with a warning.
    virtual int CheckNewSoftwareAgainstPhone();

    // Downloads and update sequence: the IMEI of a phone that came back from a CEFS download in
    // download mode could not be read (827 is out). -1 ends the step; the service program's
    // engine asks the program for the NV backup to use instead (980), names brtFileName and
    // smsFileName after it and gives 0 to go on.
    virtual int ImeiUnreadableAfterCefs() { return -1; }
    // Called by DownloadSW and DownloadCEFS before anything is asked of the phone: false ends the
    // download with its error message. The service program's engine chooses the flash programmer
    // here and refuses to switch a phone in diagnostic mode to download mode without one.
    virtual bool ProgrammerReady() { return true; }
    // The folder the package's parts are extracted into and deleted from: the work directory here;
    // the service program's engine, of which several may share a work directory, uses its own.
    virtual std::string PartsFolder() const;

private:
    // The profile's values that the libraries' callbacks need, into the shared state.
    void ShareProfile(EngineStateFields& s) const;
    // One attempt (numbered from 0) to reach a phone back from a download or a reset.
    bool PhoneBackFromDownload(int attempt);
    bool PingOnItsPort(int attempt);
    void ReopenItsPort();

    // ---- package step ----
    int TakeExtractedParts();
    int SearchWorkDirectory();

    // A restore from a .brt file or image on the backup's or the template's worker.
    int NvRestore(nvtools::CKorvelNV& worker, bool fromMemory, const std::string& brtPath, const uint8_t* image,
                  int size);

    EngineProfile profile_;

    // ---- Phone search and identification (identification.cpp, port_search.cpp) ----
public:
    static constexpr const char* kImeiNotFound = "IImeiNotFound";
    // The most phones one enumeration asks for.
    static constexpr int kMaxListedPhones = 30;
    // One phone of EnumCOM_USBPorts' list: the COM numbers of its interfaces 0 (modem), 1
    // (diagnostic) and 2; 0 where it has none.
    struct PhonePortEntry {
        int modem = 0;
        int diag = 0;
        int other = 0;
    };

protected:
    // The ping that tells a phone in diagnostic mode.
    virtual bool PingDiagMode(ResourceContext handle);
    // Told once chipHwVersion and mobileModel hold the extended build id of the phone identified.
    virtual void BuildIdRead() {}
    // Whether a phone in download mode may be taken (a package without a CEFS step): 0, or -1
    // with its message sent. pass: 1 the held phone, 2 a phone the search found.
    virtual int DownloadModeCheck(int pass, bool streaming);
    // The held phone answered in download mode: logged, then checked as above; 0 keeps it.
    virtual int KeepHeldDownloadModePhone(bool streaming);

private:
    enum class ModemPath { Identification, Download, StreamingDownload };
    // The phones listed now (at most kMaxListedPhones); false when no list could be had.
    bool ListPhones(std::vector<PhonePortEntry>& out);
    // A diagnostic port opened with the engine's callbacks on it, or nullptr.
    ResourceContext OpenDiagPort(int com, std::chrono::milliseconds pause);
    // A phone back from a reset is a new device on its number, which the handle held before never
    // hears: that handle is dropped and the number opened afresh (as above).
    ResourceContext ReopenDiagPort(int com, std::chrono::milliseconds closePause, std::chrono::milliseconds openPause);
    // modemHandle on the phone's modem port: up to ten attempts, each logged with logFormat, and
    // only an open port counts. True when it is open, or when the phone lists no modem port.
    bool ConnectModemPort(int com, const char* logFormat);
    void DropModemPort(std::chrono::milliseconds pause);
    void DropDiagPort(std::chrono::milliseconds pause);
    // Both ports closed (modem port first) and the phone no longer held.
    void ReleasePorts(std::chrono::milliseconds modemPause, std::chrono::milliseconds diagPause);
    void AnnouncePort(const char* format, int com);
    static std::string WithNumber(const char* format, int number);

    int CheckHeldPhone(int port);
    void GiveUpPhone();
    void ForgetPhoneState();
    int SearchPhones(int port);
    int SearchEntry(const PhonePortEntry& entry);
    int IdentifyPhone(const PhonePortEntry& entry);
    int TakeDownloadModePhone(const PhonePortEntry& entry, bool streaming);
    int OpenModemPort(int com, ModemPath path);
    int CheckBattery();
    void TakeModelString();
    int ReadPhoneCustomisation();
    int CheckCustomisation();
    int RefusePhone();
};

}  // namespace engine
