// The engine object: construction, the first initialisation of a run, and the clean-up at exit.
#include "engine/update_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <utility>

#include "engine/engine_state.h"
#include "engine/package_codes.h"
#include "engine/package_kind.h"
#include "engine/reporting.h"
#include "part_names.h"
#include "platform/clock.h"
#include "streamdl/warning_sink.h"

namespace engine {

namespace {

// The step weights of the first initialisation of a run, by step code.
constexpr std::array<std::pair<unsigned, int>, kWeightedPhases.size()> kFirstWeights{
    {{2, 32}, {6, 32}, {3, 15}, {11, 20}, {7, 5}, {8, 5}, {13, 1}, {9, 5}, {10, 5}, {14, 1}}};

void SetFirstWeights(EngineState& s) {
    s.windows = {};
    for (const auto& [code, range] : kFirstWeights) s.windows[code] = {0, range};
    s.freeWindow = {0, 100};
}

const char* DeletedPartWord(uint32_t partType) {
    switch (partType) {
        case kPartitionTablePart: return "partition";
        case kOtpBootLoaderPart: return "obl";
        case kPrimaryBootLoaderPart: return "pbl";
        case kChipsetSblHeaderPart: return "qcsblhd_cfgdata";
        case kChipsetSblPart: return "qcsbl";
        case kOemSblHeaderPart: return "oemsblhd";
        case kOemSblPart: return "oemsbl";
        case kAmssHeaderPart: return "amsshd";
        case kAmssPart: return "amss";
        case kAppsHeaderPart: return "apphd";
        case kAppsPart: return "app";
        case kEfsArchivePart: return "efs";
        case kCefsPart: return "cefs";
        case kPlainIniPart: return "plainini";
        case kProductSpecificPart: return "product_spec";
        case kTemplateNvBackupPart: return "brt_template";
        case kBackupListPart: return "spec_devices";
        case kCustomisationFilePart: return "vantel_file";
        case kSmsOnExitPart: return "sms_on_exit";
        case kUnwantedListPart: return "unwanted";
        default: return nullptr;
    }
}


}  // namespace

CUpdateEngine::CUpdateEngine(EngineProfile profile)
    : nvWorker(profile.nvBuild), templateWorker(profile.nvBuild), profile_(std::move(profile)) {
    {
        std::lock_guard lock(State().mutex);
        ShareProfile(State());
    }
    // What the download library says without failing (an image it skipped) belongs in the
    // update's log, beside its errors. The log lives in the process's engine state, so the sink
    // stays when an engine goes (one engine may replace another).
    streamdl::SetWarningSink([](const std::string& line) { WriteLog("\tKLIB WARNING: " + line); });
}

void CUpdateEngine::ShareProfile(EngineStateFields& s) const {
    s.createsLog = profile_.createsLog;
    s.announcesStreamingReset = profile_.announcesStreamingReset;
    s.downloadPercentToFull = profile_.downloadPercentToFull;
}

CUpdateEngine::~CUpdateEngine() = default;

void CUpdateEngine::_SetCallBack(EngineCallback fn) {
    WriteLog("Function: _SetCallBack() ...");
    {
        std::lock_guard lock(State().mutex);
        State().callback = fn;
    }
    WriteLog("Function: _SetCallBack(): DONE");
}

void CUpdateEngine::FirstInitialisation() {
    if (firstInitDone) return;
    std::error_code ec;
    const std::string workDir = std::filesystem::current_path(ec).string();
    {
        EngineState& s = State();
        std::lock_guard lock(s.mutex);
        s.workDir = workDir;
        ShareProfile(s);
        SetFirstWeights(s);
        s.parts.clear();
    }
    steps = {};
    for (EngineFileRecord& r : fileRecords) r.Clear();
    flashProgrammer.Clear();
    firstInitDone = true;
    WriteLog("\n\n");
    WriteLog(workDir);
    WriteLog(profile_.versionText);
    ReportMessage(msg::kEngineVersion, profile_.versionText);
}

void CUpdateEngine::_BeforeExit() {
    WriteLog("Function: _BeforeExit() ...");
    CloseExtensions();
    if (phoneConnected) {
        KLIB_ClosePort(diagHandle);
        platform::PauseFor(profile_.exitPortPause);
        diagHandle = nullptr;
        if (modemHandle != nullptr) {
            QLIB_DisconnectServer(modemHandle);
            platform::PauseFor(profile_.exitPortPause);
            modemHandle = nullptr;
        }
        phoneConnected = false;
    }
    packageExtracted = false;
    if (packageOpen) {
        UCE_ClosePackage();
        packageOpen = false;
    }
    if (uceResult == 0) DeleteFiles();
    flashProgrammer.Clear();
    for (EngineFileRecord& r : fileRecords) r.Clear();
    if (firstInitDone) {
        std::lock_guard lock(State().mutex);
        State().workDir.clear();
        State().callback = nullptr;
    }
    WriteLog("Function: _BeforeExit(): DONE");
}

int CUpdateEngine::DeleteFiles() {
    std::vector<ExtractedPart> parts;
    {
        std::lock_guard lock(State().mutex);
        if (!IsExtractedToFiles(State().packageKind)) return 0;
        parts = State().parts;
    }
    const std::string workDir = PartsFolder();
    WriteLog("Function: DeleteFiles() ...");
    for (const ExtractedPart& part : parts) {
        if (part.partType == 0) break;
        if (part.partType == kQcnTemplatePart) {
            WriteLog("\tFunction: DeleteFiles(): qcn_template");
            continue;
        }
        const char* word = DeletedPartWord(part.partType);
        if (word == nullptr && part.partType != kProgrammerPart) {
            WriteLog("\tFunction: DeleteFiles(): default");
            continue;
        }
        if (word != nullptr) WriteLog(std::string("\tFunction: DeleteFiles(): ") + word);
        // Only a regular file this process extracted, under its plain name in the work directory.
        if (workDir.empty() || !IsPlainFileName(part.fileName)) continue;
        const std::string path = workDir + "/" + part.fileName;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    }
    WriteLog("Function: DeleteFiles(): DONE");
    return 0;
}

}  // namespace engine
