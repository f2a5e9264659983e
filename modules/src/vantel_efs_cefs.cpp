// The commands that change the phone's file system as a whole or restore its NV items: the EFS
// download of a ZIP archive, the CEFS download with the NV backup and restore around it, its
// emergency form for a phone whose CEFS download failed, and the NV restores.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/update_engine.h"
#include "engine/zip_archive.h"
#include "modules/plain_ini.h"
#include "modules/vantel_python_module.h"
#include "platform/clock.h"
#include "platform/hex_text.h"
#include "vantel_local_copies.h"

namespace modules {

namespace {

using namespace std::chrono_literals;

constexpr platform::Millis kBeforeArchiveOpen = 40ms;
constexpr platform::Millis kAfterArchiveOpen = 10ms;
constexpr platform::Millis kAfterArchiveClose = 10ms;
constexpr platform::Millis kAfterModeChange = 50ms;
constexpr platform::Millis kBeforeCleanUp = 50ms;

constexpr int kEfsMode = 3;
constexpr int kImeiItem = 550;
constexpr int kBackupAllLastId = 3600;

constexpr const char* kEfsTag = "VantelPythonModule: OnCmdEFSDownload2Mobile()";
constexpr const char* kCefsTag = "VantelPythonModule: OnCmdVantelCEFSDownload()";
constexpr const char* kBackupTag = "VantelPythonModule: OnCmdVantelCEFSDownload(): Backing up NV items from mobile";
constexpr const char* kRestoreTag = "VantelPythonModule: OnCmdVantelCEFSDownload(): Restoring NV items to mobile";
constexpr const char* kDownloadingCefs = "Downloading CEFS to mobile ...";
constexpr const char* kRestoringNv = "Restoring NV items to mobile ...";

// The phone path of a local relative path: each part, split at '/' and '\', as the phone's UTF-8
// name of its escaped form, joined with '/'. Empty when a part does not decode to one phone name,
// which would move the file elsewhere on the phone.
std::string ToPhonePath(const std::string& localPath) { return engine::CUpdateEngine::BuildEFSPath(localPath); }

// NV 550 holds a type nibble and the 15 digits, two a byte from byte 1, low nibble first.
std::string ImeiText(const std::array<std::uint8_t, kNvPacketDataSize>& item) {
    return platform::BytesToSwappedHex(item.data() + 1, 8).substr(1);
}

// The phone file that "Vrem.ini" names: its folder values, each with "/", and its file name
// value. A path longer than a phone path names no file: the folders add up without end.
struct SmsOnExitFile {
    bool named = false;
    std::string phonePath;
};

std::optional<SmsOnExitFile> ReadVremIni(const std::string& path) {
    std::vector<std::string> lines;
    if (!ReadPlainIniLines(path, lines)) return std::nullopt;
    SmsOnExitFile file;
    for (const std::string& line : lines) {
        const std::optional<PlainIniItem> item = ParsePlainIniItem(line);
        if (!item) continue;
        if (item->key == "EfsErrorFolder") {
            file.phonePath += item->value + "/";
        } else if (item->key == "ErrorIniFileName") {
            file.phonePath += item->value;
            file.named = true;
        }
        if (file.phonePath.size() > kMaxPhonePathLength) return SmsOnExitFile{};
        if (file.named) break;
    }
    return file;
}

// The first "backup*.csv" file of the folder, the letters in any case and in name order as
// Windows lists them (case-blind), or nothing.
std::optional<std::string> FindBackupList(const std::string& folder) {
    std::optional<std::string> found;
    std::string foundKey;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::string key = name;
        for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const bool matches =
            key.size() >= 10 && key.compare(0, 6, "backup") == 0 && key.compare(key.size() - 4, 4, ".csv") == 0;
        std::error_code typeError;
        if (!matches || !it->is_regular_file(typeError)) continue;
        if (!found || key < foundKey || (key == foundKey && name < *found)) {
            found = name;
            foundKey = key;
        }
    }
    return found;
}

// The IMEI text from NV 550; nothing (error -563 set) when the phone does not give the item.
std::optional<std::string> ReadImei(CVantelPythonModule& module) {
    std::array<std::uint8_t, kNvPacketDataSize> item{};
    std::uint16_t status = 0;
    if (!module.GetPhoneLayer()->NvRead(kImeiItem, item.data(), static_cast<int>(item.size()), &status) ||
        status != 0) {
        module.SetError(-563);
        return std::nullopt;
    }
    return ImeiText(item);
}

// The SMSonExit file that "Vrem.ini" in the work folder names; nothing (logged) without the ini.
std::optional<SmsOnExitFile> ReadSmsOnExitIni(CVantelPythonModule& module) {
    std::optional<SmsOnExitFile> file = ReadVremIni(module.GetSavedFolder() + "/Vrem.ini");
    if (!file) module.WriteModuleLog(kPhoneLogLevel, std::string(kCefsTag) + ", cant find Vrem.ini file");
    return file;
}

// A file of phone data that this module left in the work folder (the IMEI's backup or copy): a
// regular file, never what a link at its name stands for, which could hand the phone any file of
// this user, another phone's backup among them.
bool IsOwnPhoneData(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

// Puts the local copy back in its folders on the phone; the copy goes once it is there.
void WriteBackSmsOnExit(CVantelPythonModule& module, const std::string& localCopy, const std::string& phonePath) {
    CVantelPhoneLayer& layer = *module.GetPhoneLayer();
    MakePhoneFolders(&layer, phonePath);
    if (IsOwnPhoneData(localCopy) && layer.EfsWrite(localCopy, phonePath)) {
        ::unlink(localCopy.c_str());
    } else {
        module.WriteModuleLog(kPhoneLogLevel, std::string(kCefsTag) + ", cant write SMSonExit file");
    }
}

}  // namespace

// --- EFS download ---------------------------------------------------------------------------------

bool CVantelPythonModule::OnCmdEFSDownload2Mobile(const std::string& archive, const std::string& tempFolder) {
    const std::string tag = kEfsTag;
    WriteModuleLog(kPhoneLogLevel, tag + "...");
    SetEfsBusy(true);
    SetStatus(VantelCommand::EfsDownload, 0);
    const auto fail = [this](int code) {
        if (code != 0) SetError(code);
        SetStatus(VantelCommand::EfsDownload, -1);
        SetEfsBusy(false);
        return false;
    };
    if (PhoneUnusable() || IsAbortSet()) return fail(0);

    platform::PauseFor(kBeforeArchiveOpen);
    // The whole archive is checked when it opens: an entry that would land outside the folder, a
    // link or sizes past the limit refuse it as a missing archive does.
    engine::ZipArchive zip;
    if (zip.OpenFile(AbsolutePath(archive)) != engine::ZipOpenResult::Ok) return fail(-236);
    platform::PauseFor(kAfterArchiveOpen);

    // The named folder is only the prefix of a fresh private one of this run.
    engine::PrivateTempFolder extracted;
    if (!CreateNamedTempFolder(extracted, tempFolder.empty() ? savedFolder_ + "/tempEFSRoot" +
                                                                   std::to_string(phoneLayer_->GetComNumber())
                                                             : tempFolder))
        return fail(-238);

    WriteModuleLog(kPhoneLogLevel, tag + ": Unpacking zip archive ...");
    BeginEfsProgress(0);
    ReportProgress(100, 0);
    // The entries outlive the archive: the folder order keeps views into their names.
    const std::vector<engine::ZipEntry> entries = zip.Entries();
    std::vector<std::string_view> folders;
    std::vector<std::size_t> files;
    std::uint64_t totalBytes = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].directory) {
            folders.push_back(entries[i].name);
        } else {
            files.push_back(i);
            totalBytes += entries[i].size;
        }
        // A file that does not unpack whole (bad check sum, full disk) fails the download before
        // the phone is touched, rather than leave it without that file.
        if (!zip.ExtractTo(i, extracted.path())) {
            WriteModuleLog(kPhoneLogLevel, tag + ": ERROR, cant unpack " + entries[i].name);
            return fail(-236);
        }
        ReportEfsProgress(1, entries.size(), i + 1);
        if (IsAbortSet()) return fail(0);
    }
    zip.Close();
    BeginEfsProgress(totalBytes);
    platform::PauseFor(kAfterArchiveClose);

    bool derived = false;
    const std::vector<std::string_view> order = engine::EfsFolderOrder(std::move(folders), entries, files, derived);
    if (derived) SetError(-241);

    if (!phoneLayer_->DiagControl(kEfsMode)) return fail(0);
    platform::PauseFor(kAfterModeChange);

    WriteModuleLog(kPhoneLogLevel, tag + ": Creating directory structure on mobile ...");
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::string phonePath = ToPhonePath(std::string(order[k]));
        if (IsAbortSet()) return fail(0);
        // An existing folder refuses; that is fine.
        if (!phonePath.empty()) phoneLayer_->EfsMkdir(phonePath);
        ReportEfsProgress(2, order.size(), k + 1);
    }

    WriteModuleLog(kPhoneLogLevel, tag + ": Downloading files to mobile ...");
    for (const std::size_t index : files) {
        const engine::ZipEntry& entry = entries[index];
        const std::string phonePath = ToPhonePath(entry.name);
        if (IsAbortSet()) return fail(0);
        if (phonePath.empty() || !phoneLayer_->EfsWrite(extracted.path() + "/" + entry.name, phonePath)) {
            SetError(-550);
            WriteModuleLog(kPhoneLogLevel, "Error during write " + (phonePath.empty() ? entry.name : phonePath) +
                                               " file to phone, ErrNr: -550: KLIB");
        }
    }

    platform::PauseFor(kBeforeCleanUp);
    extracted.Remove();
    ReportProgress(100, 100);
    SetStatus(VantelCommand::EfsDownload, 1);
    SetEfsBusy(false);
    WriteModuleLog(kPhoneLogLevel, tag + ": DONE");
    return true;
}

// --- CEFS download and its emergency form ---------------------------------------------------------

bool CVantelPythonModule::OnCmdVantelCEFSDownload(const std::string& cefsImage, const std::string& partitionTable,
                                                  bool listBackup, const std::string& spc) {
    WriteModuleLog(kPhoneLogLevel, std::string(kCefsTag) + "...");
    SetStatus(VantelCommand::CefsDownload, 0);
    // Every failure leaves the phone marked unusable: only the emergency command goes on from here.
    const auto fail = [this](int code) {
        if (code != 0) SetError(code);
        SetPhoneState(kPhoneFailed);
        SetStatus(VantelCommand::CefsDownload, -1);
        return false;
    };
    if (PhoneUnusable() || IsAbortSet() || cefsImage.empty() || partitionTable.empty()) return fail(0);
    ClearProgressValues();
    const std::optional<std::string> imei = ReadImei(*this);
    if (!imei) return fail(0);

    // The phone's SMSonExit file is kept beside the backup until the new CEFS image is in.
    const std::string localCopy = savedFolder_ + "/" + *imei + ".ini";
    const std::optional<SmsOnExitFile> sms = ReadSmsOnExitIni(*this);
    bool smsSaved = false;
    if (sms) {
        // Without a file name there is nothing to read, and no local name to read into.
        smsSaved = sms->named && phoneLayer_->EfsRead(sms->phonePath, localCopy);
        if (!smsSaved) WriteModuleLog(kPhoneLogLevel, std::string(kCefsTag) + ", cant read SMSonExit file");
    }

    const std::string backupFile = savedFolder_ + "/" + *imei + ".brt";
    WriteModuleLog(kPhoneLogLevel, std::string(kBackupTag) + " ...");
    SetStatusText("Backing up NV items from mobile ...");
    ReportProgress(100, 0);
    bool backedUp = false;
    if (listBackup) {
        const std::optional<std::string> list = FindBackupList(savedFolder_);
        if (!list) {
            WriteModuleLog(kPhoneLogLevel, std::string(kBackupTag) + ": ERROR, cant find backup*.csv file");
        } else {
            WriteModuleLog(kPhoneLogLevel, std::string(kBackupTag) + ": device list: " + *list);
            const int result = phoneLayer_->BackupListNV(savedFolder_ + "/" + *list, backupFile, spc);
            backedUp = result == 1;
            if (result == -2) {
                WriteModuleLog(kPhoneLogLevel, std::string(kBackupTag) + ": ERROR, list, less than 90 percent");
            } else if (!backedUp) {
                WriteModuleLog(kPhoneLogLevel, std::string(kBackupTag) + ": ERROR, list, failed");
            }
        }
    } else {
        backedUp = phoneLayer_->BackupAllNV(backupFile, kBackupAllLastId, spc) == 1;
        if (!backedUp) WriteModuleLog(kPhoneLogLevel, std::string(kBackupTag) + ": ERROR, all");
    }
    if (!backedUp) return fail(-561);
    ReportProgress(100, 100);
    WriteModuleLog(kPhoneLogLevel, std::string(kBackupTag) + ": DONE");
    SetStatusText(kDownloadingCefs);

    if (!phoneLayer_->DownloadCEFS(cefsImage, partitionTable) || !phoneLayer_->Ping()) return fail(-560);

    WriteModuleLog(kPhoneLogLevel, std::string(kRestoreTag) + " ...");
    SetStatusText(kRestoringNv);
    if (smsSaved) WriteBackSmsOnExit(*this, localCopy, sms->phonePath);
    ReportProgress(100, 0);
    // The backup stays on the disk, for the emergency command and as a record.
    if (!IsOwnPhoneData(backupFile) || phoneLayer_->RestoreNV(backupFile, spc) != 1) return fail(-562);
    ReportProgress(100, 100);
    WriteModuleLog(kPhoneLogLevel, std::string(kRestoreTag) + ": DONE");
    SetStatus(VantelCommand::CefsDownload, 1);
    WriteModuleLog(kPhoneLogLevel, std::string(kCefsTag) + ": DONE");
    return true;
}

bool CVantelPythonModule::OnCmdVantelCEFSEmerg(const std::string& cefsImage, const std::string& partitionTable,
                                               const std::string& spc) {
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: OnCmdVantelCEFSEmerg()...");
    SetStatus(VantelCommand::CefsEmergency, 0);
    const auto fail = [this](int code) {
        if (code != 0) SetError(code);
        SetStatus(VantelCommand::CefsEmergency, -1);
        return false;
    };
    // The way on after a failed CEFS download: neither the connection state nor the stop flag
    // holds it back.
    if (!phoneLayer_) return fail(0);
    ClearProgressValues();
    ReportProgress(100, 0);
    WriteModuleLog(kPhoneLogLevel, std::string(kBackupTag) + ": DONE");
    SetStatusText(kDownloadingCefs);
    if (!phoneLayer_->DownloadCEFS(cefsImage, partitionTable)) return fail(-560);

    WriteModuleLog(kPhoneLogLevel, std::string(kRestoreTag) + " ...");
    SetStatusText(kRestoringNv);
    ReportProgress(100, 0);
    const std::optional<std::string> imei = ReadImei(*this);
    if (!imei) return fail(0);
    // The SMSonExit file and the backup are those the failed download left.
    const std::optional<SmsOnExitFile> sms = ReadSmsOnExitIni(*this);
    if (sms && sms->named) WriteBackSmsOnExit(*this, savedFolder_ + "/" + *imei + ".ini", sms->phonePath);
    const std::string backupFile = savedFolder_ + "/" + *imei + ".brt";
    if (!IsOwnPhoneData(backupFile) || phoneLayer_->RestoreNV(backupFile, spc) != 1) {
        SetPhoneState(kPhoneFailed);
        return fail(-562);
    }
    ReportProgress(100, 100);
    WriteModuleLog(kPhoneLogLevel, std::string(kRestoreTag) + ": DONE");
    SetStatus(VantelCommand::CefsEmergency, 1);
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: OnCmdVantelCEFSEmerg(): DONE");
    return true;
}

// --- NV restores ----------------------------------------------------------------------------------

bool CVantelPythonModule::_RestoreBRT(const std::string& backupFile, const std::string& spc) {
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: _RestoreBRT()...");
    SetStatus(VantelCommand::BrtRestore, 0);
    if (PhoneUnusable()) {
        SetStatus(VantelCommand::BrtRestore, -1);
        return false;
    }
    ReportProgress(100, 0);
    if (phoneLayer_->RestoreNV(backupFile, spc) != 1) {
        SetError(-562);
        SetStatus(VantelCommand::BrtRestore, -1);
        return false;
    }
    ReportProgress(100, 100);
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: _RestoreBRT(): DONE");
    SetStatus(VantelCommand::BrtRestore, 1);
    return true;
}

bool CVantelPythonModule::_RestoreQCN(int /*first*/, bool /*flag*/, int /*second*/) {
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: _RestoreQCN()...");
    SetStatus(VantelCommand::QcnRestore, 0);
    if (PhoneUnusable()) {
        SetStatus(VantelCommand::QcnRestore, -1);
        return false;
    }
    ReportProgress(100, 0);
    // No QCN data reaches the phone: the phone layer's restore is a no-op.
    phoneLayer_->RestoreQCN();
    ReportProgress(100, 100);
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: _RestoreQCN(): DONE");
    SetStatus(VantelCommand::QcnRestore, 1);
    return true;
}

}  // namespace modules
