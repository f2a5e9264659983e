// The service program's NV steps: the restore run once more, and the backup file the program
// chooses for a phone that lost its IMEI.
#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/engine_state.h"
#include "engine/reporting.h"
#include "service/service_messages.h"
#include "service/service_update_engine.h"

namespace service {

namespace {

// The program is promised kAnswerSize bytes; the buffer has room past them, so that an answer
// that runs over is refused rather than written over the engine's stack.
constexpr size_t kAnswerRoom = 2 * msg::kAnswerSize;
using AnswerBuffer = std::array<char, kAnswerRoom>;

// The file the answer names: a whole path (a relative one from the work directory) of an existing
// regular file; empty for an empty answer, one of kAnswerSize bytes or more (it may be cut short),
// the question's text left as it was (a file may bear that name here), or one that names no such file.
std::string ChosenFile(const AnswerBuffer& answer) {
    const size_t length = ::strnlen(answer.data(), msg::kAnswerSize);
    if (length == 0 || length >= msg::kAnswerSize) return {};
    const std::string text(answer.data(), length);
    if (text == msg::kBackupFilePattern) return {};
    std::filesystem::path path(text);
    if (path.is_relative()) path = std::filesystem::path(engine::WorkDirectory()) / path;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return {};
    return path.string();
}

// The local name of a phone's sms-on-exit copy: the chosen file's name with ".ini" in place of
// its extension.
std::string IniNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
    return name + ".ini";
}

}  // namespace

int ServiceUpdateEngine::NvRestoreBelowBar(nvtools::CKorvelNV& worker, bool fromMemory) {
    short restored = 0;
    int percent = 0;
    // The second run must pass the same bar as the first: a phone left with a fraction of its
    // calibration and identity is no success, and nothing must report one.
    const bool accepted = worker.Restore(&restored, &percent, fromMemory) != 0 && percent >= nvtools::kNvAcceptedPercent;
    if (accepted) {
        engine::WriteLog(fromMemory ? "Function: CKorvelNVRestoreRam(): DONE 2" : "Function: CKorvelNVRestore(): DONE 2");
        return 1;
    }
    engine::WriteLog(fromMemory ? "Function: CKorvelNVRestoreRam(): ERROR 2" : "Function: CKorvelNVRestore(): ERROR 2");
    return -1;
}

int ServiceUpdateEngine::ImeiUnreadableAfterCefs() {
    engine::WriteLog("Function: DownloadCEFS(), choose backup file");
    AnswerBuffer answer{};
    std::strcpy(answer.data(), msg::kBackupFilePattern);
    engine::ReportQuestion(msg::kChooseBackupFile, answer.data());
    const std::string chosen = ChosenFile(answer);
    if (chosen.empty()) {
        engine::WriteLog("Function: DownloadCEFS(), backup file was not choosen");
        return -1;
    }
    engine::WriteLog("Function: DownloadCEFS(), backup file was choosen");
    // The whole path: a file of the same name in the work directory may be another phone's backup.
    brtFileName = chosen;
    smsFileName = IniNameOf(chosen);
    return 0;
}

}  // namespace service
