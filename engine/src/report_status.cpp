// ReportStatus: the one way messages and progress reach the registered callback.
#include <cstdio>
#include <string>

#include "engine/engine_state.h"
#include "engine/reporting.h"

namespace engine {

namespace {

struct Delivery {
    EngineCallback callback = nullptr;
    int progress = 0;
    int code = 0;
};

// A message's code and text become the state's latest; what to hand the callback.
Delivery TakeMessage(EngineState& s, int code, const char* text) {
    s.code = code;
    s.text = text != nullptr ? text : "";
    return {s.callback, s.progress, s.code};
}

}  // namespace

void ReportStatus(unsigned type, unsigned value, const char* text) {
    if (type != kMessage && type != kFreeWindow && !IsWeightedPhase(type)) {
        std::fputs("\nDEF", stdout);
        return;
    }
    EngineState& s = State();
    Delivery d;
    std::string copy;
    {
        std::lock_guard lock(s.mutex);
        if (type == kMessage) {
            d = TakeMessage(s, static_cast<int>(value), text);
            copy = s.text;
        } else {
            if ((type == 3 && s.cnvBackupActive) || (type == 7 && s.silentBackup)) return;
            const PhaseWindow w = type == kFreeWindow ? s.freeWindow : s.windows[type];
            // value / 100 x range in single precision, truncated toward zero.
            const float share = static_cast<float>(value) / 100.0f * static_cast<float>(w.range);
            s.progress = w.base + static_cast<int>(share);
            d = {s.callback, s.progress, s.code};
        }
    }
    // Called outside the lock with copies: a receiver may report again, or run on another thread.
    if (d.callback != nullptr) d.callback(d.progress, d.code, copy.c_str());
}

void ReportQuestion(int code, char* text) {
    EngineState& s = State();
    Delivery d;
    {
        std::lock_guard lock(s.mutex);
        d = TakeMessage(s, code, text);
    }
    if (d.callback != nullptr) d.callback(d.progress, d.code, text);
}

}  // namespace engine
