#include "engine/engine_state.h"

namespace engine {

EngineState& State() {
    static EngineState state;
    return state;
}

void ResetState() {
    EngineState& s = State();
    std::lock_guard lock(s.mutex);
    s.callback = nullptr;
    s.code = 0;
    s.text.clear();
    s.progress = 0;
    s.windows = {};
    s.freeWindow = {0, 100};
    s.initialising = s.inUpdate = s.swDownloadActive = s.cefsDownloadActive = s.silentBackup = false;
    s.brtBackupActive = s.brtRestoreActive = s.templateDownloadActive = s.cnvBackupActive = false;
    s.packageKind = 0;
    s.parts.clear();
    s.workDir.clear();
    s.createsLog = false;
    s.downloadTotal = 1;
    s.lastDownloadStep = s.lastDownloadPercent = 0;
    s.efsTotal = s.efsCounted = 0;
    s.lastEfsFile.clear();
    s.lastNvPercent = s.lastExtractPercent = s.lastExtractStatus = 0;
    s.lastPartType = 0;
}

ActiveFlag::ActiveFlag(bool EngineState::*flag) : flag_(flag) {
    std::lock_guard lock(State().mutex);
    State().*flag_ = true;
}

ActiveFlag::~ActiveFlag() {
    std::lock_guard lock(State().mutex);
    State().*flag_ = false;
}

}  // namespace engine
