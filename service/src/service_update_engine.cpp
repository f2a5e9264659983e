// The service program's engine: its values, its identification and the factory that makes it.
#include "service/service_update_engine.h"

#include <memory>
#include <utility>

#include "engine/engine_factory.h"
#include "engine/engine_state.h"
#include "engine/package_codes.h"
#include "engine/reporting.h"
#include "klib.h"
#include "streamdl/klib_profile.h"

namespace service {

namespace {

constexpr int kPlatformByDefault = 1;

// The platform a phone's build id names by its model number.
int PlatformOf(uint32_t mobileModel) {
    switch (mobileModel) {
        case 247: return 1;
        case 226: return 2;
        case 209: return 3;
        default: return kPlatformByDefault;
    }
}

std::unique_ptr<engine::CUpdateEngine> MakeServiceEngine() { return std::make_unique<ServiceUpdateEngine>(); }

}  // namespace

ServiceUpdateEngine::ServiceUpdateEngine(std::unique_ptr<CustomisationModule> customisation)
    : CUpdateEngine(engine::EngineProfile::Service()), customisation_(std::move(customisation)) {}

ServiceUpdateEngine::~ServiceUpdateEngine() {
    // An engine dropped without its exit step takes its module with it: the module's callbacks
    // would report into an engine that is gone.
    CloseCustomisation();
}

void UseServiceEngine() {
    streamdl::SetProfile(streamdl::ServiceProfile());
    engine::SetEngineFactory(&MakeServiceEngine);
}

int ServiceUpdateEngine::_Initialization(int port) {
    const int found = CUpdateEngine::_Initialization(port);
    if (found < 0 || !engine::StateFlag(&engine::EngineStateFields::inUpdate)) return found;
    // A download that is due but failed its checks (files missing, no images, broken pairs, the
    // wrong phone or key) must not leave the other steps to end in a success: the phone would
    // keep its old software while the program reports it updated. A downgrade or the same
    // version never fails the checks here.
    if (swdlCheckResult == 0 || !SoftwareDownloadDue()) return found;
    engine::WriteLog("Function: _Update(): ERROR, the software download failed its checks");
    engine::ReportMessage(engine::msg::kSoftwareError);
    engine::ReportStatus(engine::kFreeWindow, 0);
    return -1;
}

bool ServiceUpdateEngine::SoftwareDownloadDue() const {
    if (iUCC_exist == 1) {
        for (const UCE_OperationEntry& step : steps) {
            if (step.code == engine::kEndOfList) break;
            if (step.code == engine::kSoftwareStep) return true;
        }
        return false;
    }
    return fileRecords[engine::kAmssImage].Present() && fileRecords[engine::kPartitionTable].Present();
}

// The phone is given up, or the program exits: the module goes before the handle it works on,
// and the next phone tells its own platform.
void ServiceUpdateEngine::CloseExtensions() {
    CloseCustomisation();
    platform = kPlatformUnknown;
}

void ServiceUpdateEngine::AnnounceStep(const engine::Message& announcement) { engine::ReportMessage(announcement); }

void ServiceUpdateEngine::SpaceShortfall() { engine::ReportMessage(engine::msg::kNoSpaceForUpdate); }

// One ping of the streaming library, whose reports also reach the engine's log.
bool ServiceUpdateEngine::PingDiagMode(ResourceContext handle) { return KLIB_PingDiag(handle, 1) == 1; }

void ServiceUpdateEngine::BuildIdRead() {
    if (platform == kPlatformUnknown) platform = PlatformOf(mobileModel);
}

// Any phone in download mode is taken; one the search found there serves the first platform.
int ServiceUpdateEngine::DownloadModeCheck(int pass, bool /*streaming*/) {
    if (pass == 2) platform = kPlatformByDefault;
    return 0;
}

int ServiceUpdateEngine::KeepHeldDownloadModePhone(bool streaming) {
    engine::WriteLog(streaming ? "Function: _Initialization(): DONE, 2, STR DL mode"
                               : "Function: _Initialization(): DONE, 2, DL mode");
    return 0;
}

}  // namespace service
