// The customisation download: the customisation module makes the NV array from the plain ini
// through the script the product-specific archive carries, or reads it from the customisation
// file, and writes it into the phone; its progress and messages come back as the step's progress
// and log lines.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/engine_state.h"
#include "engine/package_codes.h"
#include "engine/reporting.h"
#include "service/service_messages.h"
#include "service/service_update_engine.h"

namespace service {

namespace {

// The script's conversion fills this much of the plain ini half; writing the items the rest.
constexpr int kConversionShare = 80;
constexpr size_t kLastMessageSize = 1024;
// The module makes its temporary folders under this prefix, each of them fresh and private.
constexpr const char* kTempFolderPrefix = "tempNV";

// The module's callbacks take no context: which half runs, and what was reported last, is the
// process's. The flags are set on the engine's thread and read on the module's script thread.
std::atomic<bool> g_iniHalf{false};
std::atomic<bool> g_converting{false};
std::atomic<bool> g_fileHalf{false};
std::mutex g_progressMutex;
int g_lastCurrent = 0;
int g_lastPercent = 0;

// Sets the half's flags while the half runs; every way out of it clears them.
class HalfRunning {
public:
    explicit HalfRunning(std::atomic<bool>& half, std::atomic<bool>* converting = nullptr)
        : half_(half), converting_(converting) {
        half_ = true;
        if (converting_ != nullptr) *converting_ = true;
    }
    ~HalfRunning() {
        if (converting_ != nullptr) *converting_ = false;
        half_ = false;
    }
    HalfRunning(const HalfRunning&) = delete;
    HalfRunning& operator=(const HalfRunning&) = delete;

private:
    std::atomic<bool>& half_;
    std::atomic<bool>* converting_;
};

// share × current / total, truncated; current taken within 0..total.
int ShareOf(int share, int total, int current) {
    const int64_t done = std::clamp(current, 0, total);
    return static_cast<int>(done * share / total);
}

void VantelProgressCallback(int total, int current) {
    // A report without a total has no share of anything.
    if (total <= 0) return;
    int percent = 0;
    {
        std::lock_guard lock(g_progressMutex);
        if (current == g_lastCurrent) return;
        g_lastCurrent = current;
        if (g_iniHalf) {
            percent = g_converting ? ShareOf(kConversionShare, total, current)
                                   : kConversionShare + ShareOf(100 - kConversionShare, total, current);
        } else if (g_fileHalf) {
            percent = ShareOf(100, total, current);
        } else {
            return;
        }
        if (percent == g_lastPercent) return;
        g_lastPercent = percent;
    }
    // Into the step's own window of the overall bar, the one of its step code.
    engine::ReportStatus(engine::kCustomisationStep, static_cast<unsigned>(percent));
}

void VantelMessageCallback(const char* text) {
    engine::WriteLog(std::string("\tVANTEL MSG: ") + (text != nullptr ? text : ""));
}

// The module's latest error, as the log keeps it.
void LogLastMessage(CustomisationModule& module) {
    std::array<char, kLastMessageSize> text{};
    const int code = module.GetLastMessage(text.data(), text.size());
    text.back() = '\0';
    engine::WriteLog("\tVANTEL LAST MSG: " + std::to_string(code) + ", " + text.data());
}

int Failed(const char* line) {
    engine::WriteLog(line);
    engine::ReportMessage(msg::kNvItemsError);
    return -1;
}

}  // namespace

bool ServiceUpdateEngine::OpenCustomisation() {
    if (customisationOpen) return true;
    if (customisation_ == nullptr) return false;
    if (customisation_->InitWithHandle(diagHandle, 0) != 0) {
        // Whatever the failed create left would stand on the phone's handle with its callbacks
        // until the next attempt: it goes now.
        customisation_->Close();
        return false;
    }
    customisation_->SetCallbacks(&VantelProgressCallback, &VantelMessageCallback);
    customisationOpen = true;
    return true;
}

void ServiceUpdateEngine::CloseCustomisation() {
    if (!customisationOpen) return;
    customisation_->Close();
    customisationOpen = false;
}

// made: the result of the command that made the NV array. The array goes into the phone; false,
// with the failure logged and told, when it was not made or not written.
bool ServiceUpdateEngine::WriteNvArray(int made, const char* notMadeLine) {
    if (made != 0) {
        LogLastMessage(*customisation_);
        Failed(notMadeLine);
        return false;
    }
    // The conversion, where there was one, is over: the download fills the rest of the bar.
    g_converting = false;
    if (customisation_->NVArray2Mobile() != 0) {
        LogLastMessage(*customisation_);
        Failed("Function: DownloadCUST(): ERROR, during NV array download");
        return false;
    }
    LogLastMessage(*customisation_);
    engine::WriteLog("Function: DownloadCUST(): DONE");
    return true;
}

int ServiceUpdateEngine::DownloadCUST() {
    engine::WriteLog("Function: DownloadCUST() ...");
    const std::string& plainIni = fileRecords[engine::kPlainIni].path;
    const std::string& archive = fileRecords[engine::kProductSpecific].path;
    const std::string& customisationFile = fileRecords[engine::kCustomisationFile].path;
    constexpr const char* kCannotOpen = "Function: DownloadCUST(): ERROR, during initialization";

    if (!plainIni.empty() && !archive.empty()) {
        HalfRunning half(g_iniHalf, &g_converting);
        engine::ReportMessage(msg::kDownloadingNvItems);
        if (!OpenCustomisation()) return Failed(kCannotOpen);
        // In the work directory, beside the files it serves; the module makes a folder of its own there.
        const std::string workDir = engine::WorkDirectory();
        const std::string tempFolder = workDir.empty() ? kTempFolderPrefix : workDir + "/" + kTempFolderPrefix;
        if (!WriteNvArray(customisation_->ConvertPlainIni(plainIni, archive, tempFolder),
                          "Function: DownloadCUST: ERROR(), during NV convert"))
            return -1;
    } else {
        engine::WriteLog("\tFunction: DownloadCUST(): WARNING, cant find file, ini and script");
    }

    if (!customisationFile.empty()) {
        HalfRunning half(g_fileHalf);
        engine::ReportMessage(msg::kDownloadingNvFile);
        if (!OpenCustomisation()) return Failed(kCannotOpen);
        if (!WriteNvArray(customisation_->File2NVArray(customisationFile),
                          "Function: DownloadCUST(): ERROR, during vantel file write"))
            return -1;
    } else {
        engine::WriteLog("\tFunction: DownloadCUST(): WARNING, cant find file, vantel.vt");
    }
    return 0;
}

}  // namespace service
