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
    // ---- package step and preconditions ----
    // The EFS archive's unpacked size is measured when the files are searched (efsNeededKB).
    bool sizesEfsArchive = true;
    // CheckSWVersion names the customisation's kind with message 934 ("CEFS" or "EFS-DELTA").
    bool announcesCustomisationKind = true;
    // A failed software-download check of a package's download step fails CheckPreconditions.
    bool swdlCheckFailsInitialisation = true;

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
        p.sizesEfsArchive = false;
        p.announcesCustomisationKind = false;
        p.swdlCheckFailsInitialisation = false;
        return p;
    }
};

}  // namespace engine
