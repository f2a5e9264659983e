#pragma once
// The values in which the two programs' engines differ, chosen when the engine is created. The
// service program's engine starts from Service() and overrides a few steps on top.
#include <chrono>
#include <string>

#include "engine/messages.h"
#include "nvtools/korvel_nv.h"

namespace engine {

struct EngineProfile {
    std::string versionText = "2.0.8.3";
    // The end-user engine writes "updateFU.log" only when it already exists; the service engine creates it.
    bool createsLog = false;
    nvtools::NvWorkerBuild nvBuild = nvtools::NvWorkerBuild::EndUser;
    // Last NV id asked of the "all" backup (the worker reads 4,000 at most).
    int allBackupLastId = 4500;
    // Every package kind restores its NV backup from the .brt file (no in-memory restore).
    bool nvRestoreFromFileOnly = false;
    // What the CNV backup sends when the phone lacks the space for it.
    Message cnvNoSpaceMessage = msg::kNoSpaceForUpdate;
    // Pause after closing each port at exit.
    std::chrono::milliseconds exitPortPause{200};

    // Downloads, resets and the update sequence.
    // Attempts to reach the phone again after a download (each followed by 2 s when it fails).
    int downloadReturnTries = 120;
    // How a downloaded or reset phone is awaited: the end-user engine pings it and looks for it on
    // renumbered ports, and pings a phone reset in diagnostic mode on its own port; the service
    // engine only pings the streaming library's way (KLIB_PingDiag) on the port it has.
    bool findPhoneAgainAfterReset = true;
    // _Update reports 912 as it starts its steps and 932 when a package's steps all passed (the
    // service engine's DownloadSW announces 912 itself and nobody sends 932).
    bool updateReportsStartAndSuccess = true;
    // A failed software-download check ends _Update (the service engine only skips the download).
    bool failedCheckStopsUpdate = true;
    // Step code 11 runs DownloadCUST, reset first and skipped in download mode (the service engine);
    // otherwise it is only logged.
    bool custStepDownloads = false;
    // Without a package, the silent NV backup runs whatever images are present (the service engine).
    bool silentBackupWhateverImages = false;

    static EngineProfile EndUser() { return {}; }
    static EngineProfile Service() {
        EngineProfile p;
        p.versionText = "2.0.6.0";
        p.createsLog = true;
        p.nvBuild = nvtools::NvWorkerBuild::ServiceEngine;
        p.allBackupLastId = 3600;
        p.nvRestoreFromFileOnly = true;
        p.cnvNoSpaceMessage = msg::kCnvBackupError;
        p.exitPortPause = std::chrono::milliseconds(100);
        p.downloadReturnTries = 60;
        p.findPhoneAgainAfterReset = false;
        p.updateReportsStartAndSuccess = false;
        p.failedCheckStopsUpdate = false;
        p.custStepDownloads = true;
        p.silentBackupWhateverImages = true;
        return p;
    }
};

}  // namespace engine
