// The software and CEFS downloads, the resets and the mode steps.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine_text.h"
#include "engine/engine_state.h"
#include "engine/package_kind.h"
#include "engine/reporting.h"
#include "engine/update_engine.h"
#include "imei_file_name.h"
#include "modem_port.h"
#include "part_names.h"
#include "platform/clock.h"
#include "platform/com_port.h"
#include "platform/file_io.h"

namespace engine {

namespace {

using std::chrono::milliseconds;

// A phone that was downloaded or reset needs this long to start before it is asked again, then
// each attempt that finds no phone is followed by the retry pause.
constexpr milliseconds kReturnPause{15000};
constexpr milliseconds kRetryPause{2000};
constexpr int kResetTries = 120;
constexpr milliseconds kModemOpenPause{1000};

// QLIB_DIAG_CONTROL_F modes.
constexpr uint16_t kModeOffline = 1;
constexpr uint16_t kModeReset = 2;
constexpr uint16_t kModeOnline = 4;

// The software download's slots in the order they are filled; the CEFS download's slots.
constexpr std::array<int, 14> kSoftwareSlots{
    KLIB_SLOT_PROGRAMMER_HEX, KLIB_SLOT_PARTITION_TABLE,    KLIB_SLOT_OTP_BOOT_LOADER, KLIB_SLOT_PRIMARY_BOOT_LOADER,
    KLIB_SLOT_CHIPSET_SBL_HEADER, KLIB_SLOT_CHIPSET_SBL, KLIB_SLOT_OEM_SBL,          KLIB_SLOT_OEM_SBL_HEADER,
    KLIB_SLOT_AMSS,           KLIB_SLOT_AMSS_HEADER,        KLIB_SLOT_APPS,            KLIB_SLOT_APPS_HEADER,
    KLIB_SLOT_APPS_BOOT_LOADER, KLIB_SLOT_APPS_BOOT_LOADER_HEADER};
constexpr std::array<int, 3> kCefsSlots{KLIB_SLOT_PROGRAMMER_HEX, KLIB_SLOT_PARTITION_TABLE, KLIB_SLOT_CEFS};

// Slots 1 to 14 hold the first fourteen records, in record order.
static_assert(kPartitionTable + 1 == KLIB_SLOT_PARTITION_TABLE && kChipsetSbl + 1 == KLIB_SLOT_CHIPSET_SBL &&
              kChipsetSblHeader + 1 == KLIB_SLOT_CHIPSET_SBL_HEADER && kAmssHeader + 1 == KLIB_SLOT_AMSS_HEADER &&
              kAppsBootLoaderHeader + 1 == KLIB_SLOT_APPS_BOOT_LOADER_HEADER && kCefsImage + 1 == KLIB_SLOT_CEFS);
const EngineFileRecord& RecordOfSlot(const CUpdateEngine& e, int slot) {
    return slot == KLIB_SLOT_PROGRAMMER_HEX ? e.flashProgrammer : e.fileRecords[static_cast<size_t>(slot - 1)];
}

// An sms-on-exit ini larger than this is no ini; a line of it holds 1,023 characters at most.
constexpr uint64_t kMaxIniSize = 1u << 20;
constexpr size_t kIniLineBuffer = 1024;
// The folder in the work directory that keeps the phone's sms-on-exit file until it is back.
constexpr const char* kSmsCopyFolder = "SMSonExit";

void ReleaseMapping(ImageMapping& m) {
    if (m.address != nullptr) ::munmap(m.address, m.length);
    if (m.fd >= 0) ::close(m.fd);
    m = ImageMapping{};
}

// The image table of one download: filled from the records (mapped files for packages whose
// parts are files, the package's own bytes for packages kept in memory), its mappings released
// when the download is over. A record that is present but yields no bytes (missing, not a
// regular file, empty) leaves the table incomplete, before anything reaches the phone.
class DownloadImages {
public:
    template <size_t N>
    DownloadImages(CUpdateEngine& e, const std::array<int, N>& slots)
        : e_(e), inMemory_(IsMemoryPackage(PackageKind())) {
        e.InitializeDataStructure(&e.imageTable, &e.imageFiles);
        uint64_t total = 0;
        for (const int slot : slots) {
            if (!Load(slot)) {
                complete_ = false;
                return;
            }
            if (e.imageTable.slot[slot].data != nullptr) total += e.imageTable.slot[slot].size;
        }
        std::lock_guard lock(State().mutex);
        State().downloadTotal = total;
    }
    ~DownloadImages() { Release(); }
    DownloadImages(const DownloadImages&) = delete;
    DownloadImages& operator=(const DownloadImages&) = delete;

    bool Complete() const { return complete_; }
    bool InMemory() const { return inMemory_; }
    void Release() {
        if (!inMemory_ && !released_) e_.DeleteDataStructure(&e_.imageTable, &e_.imageFiles);
        released_ = true;
    }

private:
    bool Load(int slot) {
        const EngineFileRecord& record = RecordOfSlot(e_, slot);
        KLIB_ImageEntry& entry = e_.imageTable.slot[slot];
        if (inMemory_) {
            if (!record.HasData()) return true;
            entry = {record.data, record.size};
            return record.size != 0;
        }
        if (!record.HasPath()) return true;
        uint32_t size = 0;
        const void* data = e_.LoadData(record.path.c_str(), &size, &e_.imageFiles.slots[static_cast<size_t>(slot)]);
        entry = {static_cast<const uint8_t*>(data), size};
        return data != nullptr;
    }

    CUpdateEngine& e_;
    const bool inMemory_;
    bool complete_ = true;
    bool released_ = false;
};

// Waits out a phone's restart: the start pause, then attempts (each told its number from 0)
// until one finds the phone.
template <class Attempt>
bool AwaitPhone(int tries, Attempt attempt) {
    platform::PauseFor(kReturnPause);
    for (int i = 0; i < tries; ++i) {
        if (attempt(i)) return true;
        platform::PauseFor(kRetryPause);
    }
    return false;
}

// The phone path named by the sms-on-exit ini, when it names one.
struct SmsOnExitIni {
    bool opened = false;
    bool named = false;
    std::string phonePath;
};

SmsOnExitIni ReadSmsOnExitIni(const std::string& path) {
    SmsOnExitIni ini;
    std::vector<uint8_t> bytes;
    if (platform::ReadRegularFile(path, kMaxIniSize, bytes) != platform::OpenReadResult::Ok) return ini;
    ini.opened = true;
    std::string folder;
    const char* cursor = reinterpret_cast<const char*>(bytes.data());
    const char* const end = cursor + bytes.size();
    char line[kIniLineBuffer];
    while (cursor < end) {
        CUpdateEngine::ReadLine(&cursor, line, sizeof line, end);
        const std::string_view text(line);
        // A line that filled the buffer was cut: a cut value could name another phone file.
        if (text.size() >= sizeof line - 1) continue;
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string key = Trim(text.substr(0, equals));
        const std::string value = Trim(text.substr(equals + 1));
        if (key == "EfsErrorFolder") {
            folder = value + "/";
        } else if (key == "ErrorIniFileName") {
            ini.phonePath = folder + value;
            ini.named = true;
            break;
        }
    }
    return ini;
}

// Every folder of a phone path from the root down ("/a/b/f" gives "/a" and "/a/b").
std::vector<std::string> PhoneFolders(const std::string& path) {
    std::vector<std::string> folders;
    for (size_t at = 0;;) {
        const size_t slash = path.find('/', at);
        if (slash == std::string::npos) break;
        if (slash > at) folders.push_back(path.substr(0, slash));
        at = slash + 1;
    }
    return folders;
}

// The folder of the local sms-on-exit copies: this user's alone (0700, no link), held open so
// that every name used below it stays inside the folder that was checked.
class SmsCopyFolder {
public:
    SmsCopyFolder() = default;
    ~SmsCopyFolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    SmsCopyFolder(const SmsCopyFolder&) = delete;
    SmsCopyFolder& operator=(const SmsCopyFolder&) = delete;

    bool Open(bool create) {
        const std::string workDir = WorkDirectory();
        if (workDir.empty()) return false;
        path_ = workDir + "/" + kSmsCopyFolder;
        if (create && ::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) return false;
        fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) return false;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        return true;
    }
    // The name inside the checked folder, whatever has become of the folder's path since.
    std::string PathOf(const std::string& name) const {
        std::string path = "/proc/self/fd/";
        path += std::to_string(fd_);
        path += '/';
        path += name;
        return path;
    }
    bool HoldsRegularFile(const std::string& name) const {
        struct stat st {};
        return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    void Remove(const std::string& name) const {
        ::unlinkat(fd_, name.c_str(), 0);
        // The folder goes with its last copy.
        ::rmdir(path_.c_str());
    }

private:
    int fd_ = -1;
    std::string path_;
};

// The phone's sms-on-exit file copied into the local copy named smsFileName.
bool SaveSmsOnExitFile(const CUpdateEngine& e, const std::string& phonePath) {
    if (phonePath.empty() || !IsPlainFileName(e.smsFileName)) return false;
    SmsCopyFolder folder;
    return folder.Open(true) && QLIB_EfsRead(e.diagHandle, phonePath.c_str(), folder.PathOf(e.smsFileName).c_str());
}

// A copy still in the folder never went back to the phone (its download failed, the phone did
// not return, or the write failed): the phone's file is no longer the one to keep.
bool SmsCopyWaiting(const CUpdateEngine& e) {
    SmsCopyFolder folder;
    return IsPlainFileName(e.smsFileName) && folder.Open(false) && folder.HoldsRegularFile(e.smsFileName);
}

// The local copy written back to the phone (its folders made first) and then deleted.
bool RestoreSmsOnExitFile(const CUpdateEngine& e, const std::string& phonePath) {
    for (const std::string& folder : PhoneFolders(phonePath)) QLIB_EFS2_DIAG_MKDIR(e.diagHandle, folder.c_str());
    SmsCopyFolder folder;
    if (phonePath.empty() || !IsPlainFileName(e.smsFileName) || !folder.Open(false) ||
        !folder.HoldsRegularFile(e.smsFileName) ||
        !QLIB_EfsWrite(e.diagHandle, folder.PathOf(e.smsFileName).c_str(), phonePath.c_str()))
        return false;
    folder.Remove(e.smsFileName);
    return true;
}

// The texts of GoOffline and GoOnline, DisableKeyboard and EnableKeyboard.
struct ControlTexts {
    const char* start;
    const char* done;
    const char* error;
};
struct KeyboardTexts {
    const char* start;
    const char* connect;
    const char* noModem;
    const char* sendFailed;
    const char* done;
};

int ControlStep(ResourceContext phone, uint16_t mode, const ControlTexts& texts, const Message* failure) {
    WriteLog(texts.start);
    if (QLIB_DIAG_CONTROL_F(phone, mode)) {
        WriteLog(texts.done);
        return 0;
    }
    WriteLog(texts.error);
    if (failure != nullptr) ReportMessage(*failure);
    return -1;
}

// One AT command to the phone's modem port in raw mode, the port opened first when needed.
template <size_t N>
int KeyboardStep(CUpdateEngine& e, const char (&command)[N], const KeyboardTexts& texts, const Message* failure) {
    WriteLog(texts.start);
    if (e.modemHandle == nullptr) {
        int other = 0;
        const int modemPort = e.FindModemForDiag(e.comPort, &other);
        WriteLog(texts.connect);
        // Without a modem port there is nothing to connect to: a handle for it would reach no phone.
        if (modemPort >= platform::kMinComNumber && modemPort <= platform::kMaxComNumber) {
            e.modemHandle = ConnectModemServer(modemPort);
            platform::PauseFor(kModemOpenPause);
        }
    }
    if (e.modemHandle == nullptr) {
        WriteLog(texts.noModem);
        if (failure != nullptr) ReportMessage(*failure);
        return -1;
    }
    // A port that cannot be put into raw mode takes no AT command: the step passes without it.
    if (QLIB_SetPacketMode(e.modemHandle, 2)) {
        std::array<uint8_t, 4096> response{};
        uint16_t responseSize = static_cast<uint16_t>(response.size());
        // The command with its terminating zero.
        if (!QLIB_SendRAW(e.modemHandle, static_cast<uint16_t>(N), reinterpret_cast<const uint8_t*>(command),
                          &responseSize, response.data(), 2000)) {
            WriteLog(texts.sendFailed);
            if (failure != nullptr) ReportMessage(*failure);
            return -1;
        }
    }
    WriteLog(texts.done);
    return 0;
}

}  // namespace

// One attempt to reach a phone back from download mode: a ping on the port held, and (end-user
// engine) the search for it on ports the restart may have renumbered.
bool CUpdateEngine::PhoneBackFromDownload(int attempt) {
    if (!profile_.findPhoneAgainAfterReset) return PingOnItsPort(attempt);
    return KLIB_PingDiag(diagHandle, 1) == 1 || ChangePortAfterEnumeration() == 0;
}

// The service engine never looks for its phone elsewhere: one ping a try on its own port, which
// every try after the first opens afresh.
bool CUpdateEngine::PingOnItsPort(int attempt) {
    if (attempt > 0) ReopenItsPort();
    return diagHandle != nullptr && KLIB_PingDiag(diagHandle, 1) == 1;
}

// A phone back from a reset is a new device behind its own number, which the handle held before
// never hears. The modem port went with the old device too: the steps that need it open it again.
void CUpdateEngine::ReopenItsPort() {
    QLIB_DisconnectServer(modemHandle);
    modemHandle = nullptr;
    diagHandle = ReopenDiagPort(comPort, milliseconds::zero(), milliseconds::zero());
}

const void* CUpdateEngine::LoadData(const char* path, uint32_t* size, ImageMapping* mapping) {
    WriteLog("Function: LoadData() ...");
    if (size != nullptr) *size = 0;
    if (mapping == nullptr) return nullptr;
    ReleaseMapping(*mapping);
    int fd = -1;
    uint64_t length = 0;
    // Never a FIFO or a device: only a regular file, opened without waiting.
    const platform::OpenReadResult opened =
        path != nullptr ? platform::OpenRegularFileForRead(path, UINT32_MAX, fd, length)
                        : platform::OpenReadResult::OpenFailed;
    if (opened == platform::OpenReadResult::OpenFailed || opened == platform::OpenReadResult::NotRegular) {
        WriteLog("Function: LoadData(): ERROR, Open failed");
        return nullptr;
    }
    // An empty file maps to nothing (and one past 4 GiB has no 32-bit size).
    if (opened != platform::OpenReadResult::Ok || length == 0) {
        if (fd >= 0) ::close(fd);
        WriteLog("Function: LoadData(): ERROR, CreateFileMapping == NULL");
        return nullptr;
    }
    void* address = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
        ::close(fd);
        WriteLog("Function: LoadData(): ERROR, MapViewOfFile failed");
        return nullptr;
    }
    *mapping = ImageMapping{fd, address, static_cast<size_t>(length)};
    if (size != nullptr) *size = static_cast<uint32_t>(length);
    WriteLog("Function: LoadData(): DONE");
    return address;
}

void CUpdateEngine::InitializeDataStructure(KLIB_ImageTable* table, CImageFileSet* files) {
    WriteLog("Function: InitializeDataStructure() ...");
    if (table != nullptr) *table = KLIB_ImageTable{};
    // A mapping still held is released rather than forgotten.
    if (files != nullptr)
        for (ImageMapping& m : files->slots) ReleaseMapping(m);
    WriteLog("Function: InitializeDataStructure(): DONE");
}

void CUpdateEngine::DeleteDataStructure(KLIB_ImageTable* table, CImageFileSet* files) {
    WriteLog("Function: DeleteDataStructure() ...");
    if (files != nullptr)
        for (ImageMapping& m : files->slots) ReleaseMapping(m);
    if (table != nullptr) *table = KLIB_ImageTable{};
    WriteLog("Function: DeleteDataStructure(): DONE");
}

uint8_t CUpdateEngine::SecurityMode(const std::string& programmerPath) {
    const size_t slash = programmerPath.find_last_of("/\\");
    const std::string name = Lower(slash == std::string::npos ? programmerPath : programmerPath.substr(slash + 1));
    return name == "nprg6250sec.hex" || name == "nprg6280.hex" ? 1 : 0;
}

int CUpdateEngine::DownloadSW() {
    WriteLog("Function: DownloadSW() ...");
    AnnounceStep(msg::kDownloading);
    ActiveFlag active(&EngineState::swDownloadActive);
    if (CheckAndSetSWDLPreconditions(iUCC_exist) != 0 || !ProgrammerReady()) {
        WriteLog("Function: DownloadSW(): ERROR");
        ReportMessage(msg::kSoftwareError);
        return -1;
    }
    DownloadImages images(*this, kSoftwareSlots);
    if (!images.Complete()) {
        WriteLog("Function: DownloadSW(): ERROR");
        ReportMessage(msg::kSoftwareError);
        return -1;
    }
    const uint8_t securityMode = images.InMemory() ? 0 : SecurityMode(flashProgrammer.path);
    // A phone already in download mode is left there: its reset is made by a later step.
    if (emergencyDl != 0) pendingDlReset = 1;
    const int skipReset = pendingDlReset != 0 ? 1 : 0;
    KLIB_SetCallback(diagHandle, &KLIBMessageCallback);
    int written = 0;
    {
        ProgrammerLogTally tally;
        written = KLIB_DownloadSoftware(diagHandle, &imageTable, static_cast<uint8_t>(overridePartitionTable),
                                        skipReset, securityMode);
    }
    images.Release();
    if (written == 0) {
        ReportMessage(msg::kSoftwareError);
        emergencyDl = 1;
        return -1;
    }
    // Only a phone that was reset is awaited.
    if (skipReset == 0 &&
        !AwaitPhone(profile_.downloadReturnTries, [this](int attempt) { return PhoneBackFromDownload(attempt); })) {
        WriteLog("Function: DownloadSW(), reset, no phone connected");
        ReportMessage(msg::kNoPhone);
        return -1;
    }
    WriteLog("Function: DownloadSW(): DONE");
    return 0;
}

int CUpdateEngine::DownloadCEFS() {
    WriteLog("Function: DownloadCEFS() ...");
    AnnounceStep(msg::kDownloadingCefs);
    ActiveFlag active(&EngineState::cefsDownloadActive);
    const auto refused = [] {
        WriteLog("Function: DownloadCEFS(): ERROR");
        ReportMessage(msg::kCefsError);
        return -1;
    };
    // The programmer is chosen and the images are mapped first, so that nothing is asked of the
    // phone for a download that cannot be made: one without its image or the partition table
    // would switch the phone to download mode for nothing, or flash nothing and pass.
    if (!ProgrammerReady()) return refused();
    DownloadImages images(*this, kCefsSlots);
    if (!images.Complete() || imageTable.slot[KLIB_SLOT_PARTITION_TABLE].data == nullptr ||
        imageTable.slot[KLIB_SLOT_CEFS].data == nullptr)
        return refused();
    // The phone file that the sms-on-exit ini names survives the new file system as a local copy.
    const EngineFileRecord& smsIni = fileRecords[kSmsOnExit];
    SmsOnExitIni ini;
    if (smsIni.HasPath()) {
        ini = ReadSmsOnExitIni(smsIni.path);
        if (!ini.opened) {
            ReportMessage(msg::kCefsError);
            return -1;
        }
        if (ini.named) smsFileName = NamedAfterImei(imei, ".ini");
        // A copy saved before a download that failed, or one still waiting, is the one to write
        // back: reading the phone's file now would replace it.
        if (emergencyDl != 0 || cefsFailed || (ini.named && SmsCopyWaiting(*this)))
            smsFilePending = true;
        else if (ini.named && SaveSmsOnExitFile(*this, ini.phonePath))
            smsFilePending = true;
        else
            WriteLog("\tFunction: DownloadCEFS(): cant read SMSonExit file");
    }
    KLIB_SetCallback(diagHandle, &KLIBMessageCallback);
    int written = 0;
    {
        ProgrammerLogTally tally;
        written = KLIB_DownloadCEFS(diagHandle, &imageTable, static_cast<uint8_t>(overridePartitionTable), 0);
    }
    images.Release();
    if (written == 0) {
        ReportMessage(msg::kCefsError);
        emergencyDl = 1;
        cefsFailed = true;
        return -1;
    }
    if (!AwaitPhone(profile_.downloadReturnTries, [this](int attempt) { return PhoneBackFromDownload(attempt); })) {
        WriteLog("Function: DownloadCEFS(), reset, no phone connected");
        ReportMessage(msg::kNoPhone);
        return -1;
    }
    // A phone that was found in download mode has not told its IMEI yet.
    if (emergencyDl == 1 || pendingDlReset == 1) {
        imei = ReadIMEI();
        if (imei == kImeiNotFound) {
            WriteLog("Function: DownloadCEFS(), can not read imei");
            ReportMessage(msg::kNoImei);
            if (ImeiUnreadableAfterCefs() < 0) return -1;
        } else {
            brtFileName = NamedAfterImei(imei, ".brt");
            smsFileName = NamedAfterImei(imei, ".ini");
        }
    }
    if (smsFilePending) {
        smsFilePending = false;
        if (smsIni.HasPath() && !RestoreSmsOnExitFile(*this, ini.phonePath))
            WriteLog("\tFunction: DownloadCEFS(): cant write SMSonExit file");
    }
    WriteLog("Function: DownloadCEFS: DONE");
    return 0;
}

int CUpdateEngine::ResetPhone(int wait) {
    WriteLog("Function: ResetPhone(): ...");
    ReportMessage(msg::kResetting);
    if (!QLIB_DIAG_CONTROL_F(diagHandle, kModeOffline)) {
        WriteLog("Function: ResetPhone(): ERROR 1");
        ReportMessage(msg::kResetError);
        return -1;
    }
    if (!QLIB_DIAG_CONTROL_F(diagHandle, kModeReset)) {
        WriteLog("Function: ResetPhone(): ERROR 2");
        ReportMessage(msg::kResetError);
        return -1;
    }
    if (wait != 0) {
        WriteLog("\tTrying to communicate ...");
        // The end-user engine's phone comes back on its own number but as a new device, which
        // the port held before the reset never hears: a failed ping opens the number anew.
        const auto back = [this](int attempt) {
            if (!profile_.findPhoneAgainAfterReset) return PingOnItsPort(attempt);
            if (QLIB_PingPhone(diagHandle)) return true;
            ReopenItsPort();
            return QLIB_PingPhone(diagHandle) != 0;
        };
        if (!AwaitPhone(kResetTries, back)) {
            WriteLog("Function: ResetPhone(): no phone connected");
            ReportMessage(msg::kNoPhone);
            return -1;
        }
    }
    ReportMessage(msg::kPhoneConnected);
    WriteLog("Function: ResetPhone(): DONE");
    return 1;
}

int CUpdateEngine::ResetPhoneDL() {
    WriteLog("Function: ResetPhoneDL(): ...");
    ReportMessage(msg::kResettingDl);
    if (!KLIB_ResetStreaming(diagHandle)) {
        WriteLog("Function: ResetPhoneDL(), error");
        ReportMessage(msg::kResetError);
        return -1;
    }
    if (AwaitPhone(kResetTries, [this](int attempt) { return PhoneBackFromDownload(attempt); })) {
        WriteLog("Function: ResetPhoneDL(): DONE");
        return 1;
    }
    WriteLog("Function: ResetPhoneDL(), no phone connected");
    ReportMessage(msg::kNoPhone);
    return -1;
}

int CUpdateEngine::GoOffline() {
    AnnounceStep(msg::kGoingOffline);
    return ControlStep(diagHandle, kModeOffline,
                       {"Function: GoOffline() ...", "Function: GoOffline(): DONE", "Function: GoOffline(): ERROR"},
                       &msg::kOfflineError);
}

int CUpdateEngine::GoOnline() {
    return ControlStep(diagHandle, kModeOnline,
                       {"Function: GoOnline() ...", "Function: GoOnline(): DONE", "Function: GoOnline(): ERROR"},
                       nullptr);
}

int CUpdateEngine::DisableKeyboard() {
    AnnounceStep(msg::kDisablingKeyboard);
    return KeyboardStep(*this, "AT+CMEC=1\r",
                        {"Function: DisableKeyboard() ...", "Function: DisableKeyboard(): QLIB_ConnectServer( iMODEM )",
                         "Function: DisableKeyboard(): ERROR, resource modem",
                         "Function: DisableKeyboard(): ERROR, send raw", "Function: DisableKeyboard(): DONE"},
                        &msg::kKeyboardError);
}

int CUpdateEngine::EnableKeyboard() {
    return KeyboardStep(*this, "AT+CMEC=0\r",
                        {"Function: EnableKeyboard() ...", "Function: EnableKeyboard(): QLIB_ConnectServer( iMODEM )",
                         "Function: EnableKeyboard(): ERROR, resource modem",
                         "Function: EnableKeyboard(): ERROR, send raw", "Function: EnableKeyboard(): DONE"},
                        nullptr);
}

}  // namespace engine
