#pragma once
// The values in which the two programs' engines differ, chosen when the engine is created. The
// service program's engine starts from Service() and overrides a few steps on top.
#include <chrono>
#include <cstddef>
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
    // The streaming library's reports of a download: its reset of the programmer (step 30) is also
    // announced with 137, and the byte percentage is counted in 64-bit integers and reported up to
    // 100 (the end-user engine stops at 99).
    bool announcesStreamingReset = false;
    bool downloadPercentToFull = false;
    // Pause after closing each port at exit.
    std::chrono::milliseconds exitPortPause{200};
    // ---- package step and preconditions ----
    // The EFS archive's unpacked size is measured when the files are searched (efsNeededKB).
    bool sizesEfsArchive = true;
    // CheckSWVersion names the customisation's kind with message 934 ("CEFS" or "EFS-DELTA").
    bool announcesCustomisationKind = true;
    // A failed software-download check of a package's download step fails CheckPreconditions.
    bool swdlCheckFailsInitialisation = true;

    // ---- Phone search and identification ----
    // The search's fixed pauses.
    struct SearchPauses {
        std::chrono::milliseconds afterOpen{100};        // after opening a diagnostic port to search it
        std::chrono::milliseconds betweenPings{20};      // before each ping
        std::chrono::milliseconds modemAttempt{1000};    // after each attempt to open the modem port
        std::chrono::milliseconds giveUpModem{2000};     // a held phone given up: after closing its modem port
        std::chrono::milliseconds giveUpDiag{200};       //   and after closing its diagnostic port
        std::chrono::milliseconds refusedModem{2000};    // a phone refused once identification began (low
        std::chrono::milliseconds refusedDiag{200};      //   battery or any later failure): the same two
        std::chrono::milliseconds noListModem{200};      // no port list: after closing a modem port still held
        std::chrono::milliseconds openFailedModem{2000}; // a diagnostic port that would not open: the same
        std::chrono::milliseconds noAnswerDiag{200};     // after closing a diagnostic port that did not answer
        std::chrono::milliseconds noPhoneModem{200};     // no phone answered: after closing a modem port still held
        std::chrono::milliseconds modemBusyDiag{2000};   // modem port not to be had: after closing the diagnostic
        std::chrono::milliseconds modemBusyDlDiag{200};  //   port (phone in diagnostic mode; in download mode)
    };
    SearchPauses search;
    // A held phone that is given up loses its diagnostic port first (else its modem port first).
    bool giveUpDiagFirst = false;
    // How many {vendor, product} pairs of the phones' USB table count (the table comes from the settings).
    size_t usbDeviceRows = 7;
    // The customisation checks of the identification: free space for it (838), and the package's
    // customisation against the phone's (836, 837).
    bool customisationChecks = true;
    // An unreadable customisation version of the phone ends the identification (832); else it
    // counts as empty.
    bool customisationVersionRequired = true;
    // The wait for the modem's answer to an AT command.
    std::chrono::milliseconds atAnswerTimeout{2000};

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
        p.announcesStreamingReset = true;
        p.downloadPercentToFull = true;
        p.exitPortPause = std::chrono::milliseconds(100);
        p.sizesEfsArchive = false;
        p.announcesCustomisationKind = false;
        p.swdlCheckFailsInitialisation = false;
        p.search.afterOpen = std::chrono::milliseconds(0);
        p.search.giveUpModem = std::chrono::milliseconds(1000);
        p.search.giveUpDiag = std::chrono::milliseconds(100);
        p.search.refusedModem = std::chrono::milliseconds(100);
        p.search.refusedDiag = std::chrono::milliseconds(100);
        p.search.noListModem = std::chrono::milliseconds(100);
        p.search.openFailedModem = std::chrono::milliseconds(1000);
        p.search.noAnswerDiag = std::chrono::milliseconds(100);
        p.search.noPhoneModem = std::chrono::milliseconds(100);
        p.search.modemBusyDiag = std::chrono::milliseconds(100);
        p.search.modemBusyDlDiag = std::chrono::milliseconds(100);
        p.giveUpDiagFirst = true;
        p.usbDeviceRows = 4;
        p.customisationChecks = false;
        p.customisationVersionRequired = false;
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
