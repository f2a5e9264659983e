// The NV steps: the phone's NV items backed up before a download and restored after it, the
// package's template NV items, and the phone's own compressed NV backup.
#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <string>

#include "engine/engine_state.h"
#include "engine/package_kind.h"
#include "engine/reporting.h"
#include "engine/update_engine.h"
#include "imei_file_name.h"
#include "part_names.h"
#include "platform/clock.h"

namespace engine {

namespace {

using nvtools::CKorvelNV;

constexpr unsigned kCnvNeededKB = 4000;
constexpr auto kCnvRetryPause = std::chrono::milliseconds(1000);

// The log lines of one worker step, all made from the step's name.
struct WorkerTexts {
    std::string start, done, belowBar, failed;
    explicit WorkerTexts(const std::string& step)
        : start("Function: " + step + "() ..."),
          done("Function: " + step + "(): DONE 1"),
          belowBar("Function: " + step + "(): ERROR, less percantage"),
          failed("Function: " + step + "(): ERROR 1") {}
};
const WorkerTexts kBackupTexts("CKorvelNVBackup");
const WorkerTexts kBackupRamTexts("CKorvelNVBackupRam");
const WorkerTexts kRestoreTexts("CKorvelNVRestore");
const WorkerTexts kRestoreRamTexts("CKorvelNVRestoreRam");

// A plain name lives in the work directory, wherever the current directory has moved since.
std::string InWorkDir(const std::string& name) {
    const std::string workDir = WorkDirectory();
    if (workDir.empty() || !IsPlainFileName(name)) return name;
    return workDir + "/" + name;
}

// What every NV step hands its worker, in this order: progress receiver, phone, the source the
// caller sets, and the service programming code (an earlier one is wiped when there is none).
template <class SetSource>
void SetUpWorker(CKorvelNV& worker, ResourceContext phone, const std::string& spc, SetSource setSource) {
    worker.SetProgressCallback(&NVProgressCallback);
    worker.SetHandle(phone);
    setSource(worker);
    if (spc.empty())
        worker.ClearSPC();
    else
        worker.SetSPC(spc.c_str());
}

bool Accepted(int percent) { return percent >= nvtools::kNvAcceptedPercent; }

// The end-user worker keeps memory and "all" backups in memory only; the engine writes them to
// the .brt file itself, so a restore after a crash or in a new process still finds them.
bool EngineWritesFile(const CKorvelNV& worker) { return worker.Build() == nvtools::NvWorkerBuild::EndUser; }

int JudgeBackup(const WorkerTexts& texts, bool ran, int percent) {
    if (!ran) {
        WriteLog(texts.failed);
        return -1;
    }
    if (Accepted(percent)) {
        WriteLog(texts.done);
        return 1;
    }
    WriteLog(texts.belowBar);
    ReportMessage(msg::kUninitialisedItems);
    return -1;
}

// The end of a step: its DONE line and 0, or its ERROR line, its message and -1.
int FinishStep(bool ok, const char* doneLine, const char* errorLine, const Message& failure) {
    if (ok) {
        WriteLog(doneLine);
        return 0;
    }
    WriteLog(errorLine);
    ReportMessage(failure);
    return -1;
}

}  // namespace

int CUpdateEngine::BRTBackup(int byList) {
    WriteLog("Function: BRTBackup() ...");
    ActiveFlag active(&EngineState::brtBackupActive);
    AnnounceStep(msg::kBackingUpBrt);
    constexpr const char* kDone = "Function: BRTBackup(): DONE";
    constexpr const char* kError = "Function: BRTBackup(): ERROR";
    brtFileName = NamedAfterImei(imei, ".brt");
    // Without an IMEI read from the phone the backup has no name of its own.
    if (brtFileName.empty())
        return FinishStep(false, kDone, kError, msg::kBrtBackupError);
    int result = -1;
    if (byList != 0) {
        WriteLog("\tFunction: BRTBackup(): list");
        const int kind = PackageKind();
        const EngineFileRecord& list = fileRecords[kBackupList];
        if (IsFilePackage(kind)) {
            result = CKorvelNVBackup(list.path, InWorkDir(brtFileName));
        } else if (IsMemoryPackage(kind)) {
            const int length = static_cast<int>(std::min<uint32_t>(list.size, INT_MAX));
            result = CKorvelNVBackupRam(InWorkDir(brtFileName), reinterpret_cast<const char*>(list.data), length);
        } else {
            return FinishStep(true, kDone, kError, msg::kBrtBackupError);
        }
    } else {
        WriteLog("\tFunction: BRTBackup(): all");
        result = CKorvelNVBackupAll(InWorkDir(brtFileName), profile_.allBackupLastId);
    }
    return FinishStep(result > 0, kDone, kError, msg::kBrtBackupError);
}

int CUpdateEngine::CKorvelNVBackup(const std::string& listPath, const std::string& brtPath) {
    WriteLog(kBackupTexts.start);
    SetUpWorker(nvWorker, diagHandle, spc, [&](CKorvelNV& w) { w.SetFiles(listPath, brtPath); });
    short saved = 0;
    int percent = 0;
    // The worker writes the file itself, and only for a backup this step accepts.
    const bool ran = nvWorker.Backup(&saved, &percent, false) != 0;
    return JudgeBackup(kBackupTexts, ran, percent);
}

int CUpdateEngine::CKorvelNVBackupRam(const std::string& brtPath, const char* listText, int listLength) {
    WriteLog(kBackupRamTexts.start);
    SetUpWorker(nvWorker, diagHandle, spc, [&](CKorvelNV& w) { w.SetListBuffer(listText, listLength, brtPath); });
    short saved = 0;
    int percent = 0;
    bool ran = nvWorker.Backup(&saved, &percent, true) != 0;
    // A refused backup never replaces an earlier file; a file that cannot be written fails the backup.
    if (ran && Accepted(percent) && EngineWritesFile(nvWorker)) ran = nvWorker.WriteBrtFile() != 0;
    return JudgeBackup(kBackupRamTexts, ran, percent);
}

int CUpdateEngine::CKorvelNVBackupAll(const std::string& brtPath, int lastId) {
    WriteLog("Function: CKorvelNVBackupAll() ...");
    SetUpWorker(nvWorker, diagHandle, spc, [&](CKorvelNV& w) { w.SetFiles("", brtPath); });
    short saved = 0;
    bool ran = nvWorker.BackupAll(lastId, &saved) != 0;
    // A range in which the phone gave nothing is no backup to keep in place of an earlier file.
    if (ran && saved > 0 && EngineWritesFile(nvWorker)) ran = nvWorker.WriteBrtFile() != 0;
    if (!ran) {
        WriteLog("Function: CKorvelNVBackupAll(): ERROR");
        return -1;
    }
    WriteLog("Function: CKorvelNVBackupAll(): DONE");
    return 1;
}

int CUpdateEngine::BRTRestore() {
    WriteLog("Function: BRTRestore() ...");
    ActiveFlag active(&EngineState::brtRestoreActive);
    AnnounceStep(msg::kRestoringBrt);
    // A run that found the phone in download mode never read its IMEI, so the backup an earlier
    // run left has no name yet; by the restore the phone answers in diagnostic mode again.
    if (imei.empty()) {
        const std::string id = ReadIMEI();
        if (id != kImeiNotFound) {
            imei = id;
            brtFileName = NamedAfterImei(imei, ".brt");
        }
    }
    const int kind = PackageKind();
    int result = 1;
    if (IsFilePackage(kind) || profile_.nvRestoreFromFileOnly)
        result = CKorvelNVRestore(InWorkDir(brtFileName));
    else if (IsMemoryPackage(kind)) {
        // The items backed up by an earlier run of the program (one that ended before its
        // restore) are only in their file; this run's worker holds none.
        const std::string file = InWorkDir(brtFileName);
        std::error_code ec;
        if (nvWorker.Items().GetCount() == 0 && std::filesystem::is_regular_file(file, ec)) {
            WriteLog("\tFunction: BRTRestore(): from file");
            result = CKorvelNVRestore(file);
        } else {
            result = CKorvelNVRestoreRam(nullptr, 0);
        }
    }
    return FinishStep(result > 0, "Function: BRTRestore(): DONE", "Function: BRTRestore(): ERROR",
                      msg::kBrtRestoreError);
}

int CUpdateEngine::CKorvelNVRestore(const std::string& brtPath) {
    return NvRestore(nvWorker, false, brtPath, nullptr, 0);
}

int CUpdateEngine::CKorvelNVRestoreRam(const uint8_t* image, int size) {
    return NvRestore(nvWorker, true, std::string(), image, size);
}

int CUpdateEngine::NvRestore(CKorvelNV& worker, bool fromMemory, const std::string& brtPath, const uint8_t* image,
                             int size) {
    const WorkerTexts& texts = fromMemory ? kRestoreRamTexts : kRestoreTexts;
    WriteLog(texts.start);
    SetUpWorker(worker, diagHandle, spc, [&](CKorvelNV& w) {
        if (fromMemory)
            w.SetBrtBuffer(image, size);
        else
            w.SetFiles("", brtPath);
    });
    short restored = 0;
    int percent = 0;
    if (worker.Restore(&restored, &percent, fromMemory) == 0) {
        WriteLog(texts.failed);
        return -1;
    }
    if (Accepted(percent)) {
        WriteLog(texts.done);
        return 1;
    }
    if (const int again = NvRestoreBelowBar(worker, fromMemory); again != 0) return again;
    WriteLog(texts.belowBar);
    return -1;
}

int CUpdateEngine::DownloadBRT() {
    WriteLog("Function: DownloadBRT() ...");
    const EngineFileRecord& templateRecord = fileRecords[kTemplateNvBackup];
    if (!templateRecord.Present()) {
        WriteLog("\tFunction: DownloadBRT(): WARNING, can not find file");
        return 0;
    }
    ActiveFlag active(&EngineState::templateDownloadActive);
    AnnounceStep(msg::kDownloadingBrt);
    const int kind = PackageKind();
    int result = 1;
    if (IsFilePackage(kind)) {
        result = NvRestore(templateWorker, false, templateRecord.path, nullptr, 0);
    } else if (IsMemoryPackage(kind)) {
        // A record without bytes restores nothing, never the items of an earlier template.
        templateWorker.Items().RemoveAll();
        const int size = static_cast<int>(std::min<uint32_t>(templateRecord.size, INT_MAX));
        result = NvRestore(templateWorker, true, std::string(), templateRecord.data, size);
    }
    return FinishStep(result >= 1, "Function: DownloadBRT(): DONE", "Function: DownloadBRT(): ERROR, during download",
                      msg::kBrtDownloadError);
}

int CUpdateEngine::CNVBackup() {
    WriteLog("Function: CNVBackup() ...");
    ActiveFlag active(&EngineState::cnvBackupActive);
    AnnounceStep(msg::kBackingUpCnv);
    if (FreeMobileSpaceCondition(kCnvNeededKB) != 0) {
        ReportMessage(profile_.cnvNoSpaceMessage);
        return -1;
    }
    bool made = QLIB_DIAG_NV_CNV_DIAG_BACKUP_F(diagHandle) != 0;
    if (!made) {
        WriteLog("Function: CNVBackup(): ERROR for Zorbin");
        platform::PauseFor(kCnvRetryPause);
        made = QLIB_DIAG_NV_CNV_DIAG_BACKUP_F(diagHandle) != 0;
    }
    return FinishStep(made, "Function: CNVBackup(): DONE", "Function: CNVBackup(): ERROR 2", msg::kCnvBackupError);
}

}  // namespace engine
