// ReportStatus: the one way messages and progress reach the registered callback.
#include <cstdio>
#include <string>

#include "engine/engine_state.h"
#include "engine/reporting.h"

namespace engine {

void ReportStatus(unsigned type, unsigned value, const char* text) {
    if (type != kMessage && type != kFreeWindow && !IsWeightedPhase(type)) {
        std::fputs("\nDEF", stdout);
        return;
    }
    EngineState& s = State();
    EngineCallback callback = nullptr;
    int progress = 0;
    int code = 0;
    std::string copy;
    {
        std::lock_guard lock(s.mutex);
        if (type == kMessage) {
            s.code = static_cast<int>(value);
            s.text = text != nullptr ? text : "";
            copy = s.text;
        } else {
            if ((type == 3 && s.cnvBackupActive) || (type == 7 && s.silentBackup)) return;
            const PhaseWindow w = type == kFreeWindow ? s.freeWindow : s.windows[type];
            // value / 100 x range in single precision, truncated toward zero.
            const float share = static_cast<float>(value) / 100.0f * static_cast<float>(w.range);
            s.progress = w.base + static_cast<int>(share);
        }
        callback = s.callback;
        progress = s.progress;
        code = s.code;
    }
    // Called outside the lock with copies: a receiver may report again, or run on another thread.
    if (callback != nullptr) callback(progress, code, copy.c_str());
}

}  // namespace engine
