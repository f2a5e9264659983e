// The update: the package's step list in order, or the fixed sequence without a package.
#include <cstring>
#include <string>

#include "engine/engine_state.h"
#include "engine/package_codes.h"
#include "engine/package_kind.h"
#include "engine/reporting.h"
#include "engine/update_engine.h"

namespace engine {

namespace {


// The steps run one after the other; the first that fails ends the update.
class StepRunner {
public:
    explicit StepRunner(CUpdateEngine& e) : e_(e) {}

    // While the phone is in download mode, or waits for its streaming-mode reset, the steps that
    // need diagnostic mode are left out.
    bool Skipped() const { return e_.emergencyDl != 0 || e_.pendingDlReset != 0; }
    // A pending streaming-mode reset is made before a step that needs diagnostic mode.
    bool ResetFirst() {
        // Only the value 1 asks for a reset here; with 0 the step goes straight on.
        if (e_.pendingDlReset != 1) return true;
        // Cleared before the attempt, so a reset that fails is not tried again by a later caller,
        // and Skipped() no longer counts it.
        e_.pendingDlReset = 0;
        return e_.ResetPhoneDL() >= 0;
    }
    // Runs the step unless it is skipped; false when it failed.
    template <class Step>
    bool Unless(bool skip, Step step) {
        // The skip test comes first, so a skipped step is never called and counts as a success.
        // Steps answer with an int, and only a negative one is a failure: ResetPhone may return 1.
        return skip || step() >= 0;
    }
    bool SilentBackup(bool byList) {
        // The flag object lives until the function returns, so it spans the whole backup.
        ActiveFlag silent(&EngineState::silentBackup);
        return e_.BRTBackup(byList ? 1 : 0) >= 0;
    }
    bool SoftwareDownload() {
        if (e_.DownloadSW() < 0) return false;
        // Reached only after a successful download. If DownloadSW left a pending reset, Skipped()
        // stays true through pendingDlReset until ResetFirst() has made it.
        e_.emergencyDl = 0;
        return true;
    }
    bool CefsDownload() {
        if (e_.DownloadCEFS() < 0) return false;
        // The phone that was in download mode is back in diagnostic mode with its new file system.
        if (e_.emergencyDl == 1 || e_.pendingDlReset == 1) {
            e_.emergencyDl = 0;
            e_.pendingDlReset = 0;
            // Kept set, this flag would make every later software step pass without a download.
            e_.cefsFailed = false;
        }
        return true;
    }
    bool EfsDownload() { return (IsMemoryPackage(PackageKind()) ? e_.DownloadEFSRam() : e_.DownloadEFS()) >= 0; }

    // One entry of the step list.
    bool Run(const UCE_OperationEntry& entry, bool byList);

private:
    CUpdateEngine& e_;
};

// Returns false only for a step that was tried and failed, or for a failed pending reset;
// _Update() then ends the list.
bool StepRunner::Run(const UCE_OperationEntry& entry, bool byList) {
    CUpdateEngine& e = e_;
    switch (entry.code) {
        case kResetStep:
            // A pending streaming-mode reset takes the place of the ordinary one, so the phone is
            // not reset twice.
            if (e.pendingDlReset == 1) return ResetFirst();
            return Unless(e.emergencyDl != 0, [&] { return e.ResetPhone(1); });
        case kSoftwareStep:
            // A failed software check or an earlier CEFS failure leaves the download out but lets
            // the list go on.
            return e.swdlCheckResult != 0 || e.cefsFailed || SoftwareDownload();
        case kEfsStep:
            // ResetFirst() must come before Skipped(). With pendingDlReset 1 and emergencyDl 0 it
            // resets the phone and clears the flag, so Skipped() is false and the step runs; asked
            // the other way round, the step would be left out.
            return ResetFirst() && (Skipped() || EfsDownload());
        case kCefsStep:
            return CefsDownload();
        case kBackupStep:
            // No ResetFirst() here: with a reset pending the backup is left out, and the reset
            // stays for a later step.
            return Unless(Skipped(), [&] { return e.BRTBackup(byList ? 1 : 0); });
        case kRestoreStep:
            return ResetFirst() && Unless(Skipped(), [&] { return e.BRTRestore(); });
        case kQcnBackupStep:
            WriteLog("Function: _Update(): qcn_backup");
            return true;
        case kQcnRestoreStep:
            WriteLog("Function: _Update(): qcn_restore");
            return true;
        case kCustomisationStep:
            WriteLog("Function: _Update(): cust_download");
            // When the profile turns this step off, a pending reset is not made here either.
            return !e.Profile().custStepDownloads || (ResetFirst() && Unless(Skipped(), [&] { return e.DownloadCUST(); }));
        case kCnvBackupStep:
            return ResetFirst() && Unless(Skipped(), [&] { return e.CNVBackup(); });
        case kTemplateStep:
            return ResetFirst() && Unless(Skipped(), [&] { return e.DownloadBRT(); });
        case kQcnDownloadStep:
            WriteLog("Function: _Update(): qcn_download");
            return true;
        case kSpcStep:
            WriteLog("Function: _Update(), spc_enabled");
            // strnlen bounds the copy, so a text that fills its whole array without a closing zero
            // is still read correctly.
            e.spc.assign(entry.text, strnlen(entry.text, sizeof entry.text));
            return true;
        case kSilentBackupStep:
            return Skipped() || SilentBackup(byList);
        case kUnwantedStep:
            return ResetFirst() && Unless(Skipped(), [&] { return e.DeleteUnwanted(); });
        case kOfflineStep:
            return ResetFirst() && Unless(Skipped(), [&] { return e.GoOffline(); });
        case kKeypadStep:
            return ResetFirst() && Unless(Skipped(), [&] { return e.DisableKeyboard(); });
        default:
            WriteLog("Function: _Update(): default");
            // An unknown code is passed over and does not end the update.
            return true;
    }
}

}  // namespace

int CUpdateEngine::_Update() {
    WriteLog("Function: _Update() ...");
    int found = 0;
    {
        // This flag covers the search for the phone alone; the block closes before any step runs.
        ActiveFlag updating(&EngineState::inUpdate);
        found = _Initialization(comPort);
    }
    if (found < 0) return -1;
    ReportStatus(kFreeWindow, 0);
    if (profile_.updateReportsStartAndSuccess) ReportMessage(msg::kDownloading);
    const bool byList = fileRecords[kBackupList].Present();
    StepRunner runner(*this);

    if (iUCC_exist == 1) {
        const auto failed = [] {
            ReportStatus(kFreeWindow, 0);
            return -1;
        };
        // Without this profile setting the list still runs, and Run() passes over its software
        // steps.
        if (swdlCheckResult != 0 && profile_.failedCheckStopsUpdate) return failed();
        for (const UCE_OperationEntry& entry : steps) {
            // Entries behind the end mark are never looked at; a list without a mark runs to the
            // end of the container.
            if (entry.code == kEndOfList) break;
            if (!runner.Run(entry, byList)) return failed();
        }
        if (profile_.updateReportsStartAndSuccess) ReportMessage(msg::kSuccess);
        WriteLog("Function: _Update(): DONE");
        return 0;
    }

    // Without a package the images present in the work directory decide the steps.
    const auto present = [this](std::initializer_list<Record> records) {
        for (const Record r : records)
            if (!fileRecords[r].Present()) return false;
        return true;
    };
    const bool software = present({kAmssHeader, kAmssImage, kPartitionTable});
    // The AMSS header is not asked for here, so this can stop the update even when software is
    // false.
    if (present({kAmssImage, kPartitionTable}) && swdlCheckResult != 0 && profile_.failedCheckStopsUpdate) {
        ReportStatus(kFreeWindow, 0);
        WriteLog("Function: _Update(): ERROR, None of software images was chosen");
        ReportMessage(msg::kNoImageChosen);
        return -1;
    }
    // This backup comes before the downloads because they replace what is on the phone.
    if (software || profile_.silentBackupWhateverImages) {
        if (!runner.Skipped() && !runner.SilentBackup(byList)) return -1;
    }
    if (software && swdlCheckResult == 0 && !cefsFailed) {
        // The CNV backup is left out only for emergencyDl, and its failure stops the download from
        // starting.
        if (!runner.Unless(emergencyDl != 0, [this] { return CNVBackup(); }) || !runner.SoftwareDownload()) return -1;
    }
    if (present({kCefsImage, kPartitionTable})) {
        // Skipped() is asked afresh after the CEFS download, which may have cleared the flags. A
        // phone that began in download mode thus gets no backup here but does get the restore.
        if (!runner.Unless(runner.Skipped(), [&] { return BRTBackup(byList ? 1 : 0); }) || !runner.CefsDownload() ||
            !runner.Unless(runner.Skipped(), [this] { return BRTRestore(); }))
            return -1;
    }
    // Needed when software was loaded in download mode and no CEFS download followed to clear the
    // pending reset.
    if (!runner.ResetFirst()) return -1;
    if (!runner.Skipped()) {
        // The tests run from left to right and stop at the first failure, so the phone is
        // restarted only after all the other steps succeeded.
        if (DownloadEFS() < 0 || DownloadCUST() < 0 || DownloadBRT() < 0 || DeleteUnwanted() < 0 || ResetPhone(1) < 0)
            return -1;
    }
    WriteLog("Function: _Update(): DONE");
    return 0;
}

int CUpdateEngine::DownloadCUST() { return 0; }

}  // namespace engine
