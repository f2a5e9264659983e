// The service program's judgement of the new software against the phone: a downgrade or the same
// version is the user's decision (a warning), a software or key of another phone is not.
#include <cstdlib>
#include <string>

#include "engine/engine_state.h"
#include "engine/reporting.h"
#include "service/service_update_engine.h"

namespace service {

namespace {

// Not sent while the software download runs: the check it repeats must not report twice.
void Tell(const engine::Message& m) {
    std::string line("\t");
    line += m.text;
    engine::WriteLog(line);
    if (!engine::StateFlag(&engine::EngineStateFields::swDownloadActive)) engine::ReportMessage(m);
}

long long VersionNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

int ServiceUpdateEngine::CheckNewSoftwareAgainstPhone() {
    if (!phoneHasModelString) Tell(engine::msg::kNoPhoneKeyInfo);
    if (!packageHasVersionInfo) Tell(engine::msg::kNoKeyInfo);
    if (!phoneHasModelString || !packageHasVersionInfo) {
        const int order = CmpVersions(phoneSwRevision.c_str(), newSwVersionText.c_str());
        if (order < 0) Tell(engine::msg::kDowngrade);
        if (order == 0) Tell(engine::msg::kSameVersion);
        return 0;
    }
    // A phone that names no model has nothing to compare.
    if (phoneModelString.empty()) return 0;
    if (phoneModelString != newSwModel) {
        engine::WriteLog("\tYour new SW does not match to your HW");
        if (!engine::StateFlag(&engine::EngineStateFields::swDownloadActive))
            engine::ReportMessage(engine::msg::kSoftwareMismatch);
        return -1;
    }
    if (newSwKey != phoneSwKey) {
        // Always told, even during the download.
        engine::WriteLog("\tYour new SWKey does not match to your phone SWKey");
        engine::ReportMessage(engine::msg::kKeyMismatch);
        return -1;
    }
    if (VersionNumber(newSwVersion) < VersionNumber(phoneSwVersion)) Tell(engine::msg::kDowngrade);
    if (newSwVersion == phoneSwVersion) Tell(engine::msg::kSameVersion);
    return 0;
}

}  // namespace service
