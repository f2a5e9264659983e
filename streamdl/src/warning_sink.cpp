/*
 * Routes warning lines to a replaceable sink, or to stderr when none is set.
 */
#include <cstdio>

#include "klib_state.h"

namespace streamdl {

void SetWarningSink(WarningSink sink) {
    KlibState& s = State();
    std::lock_guard lock(s.warningMutex);
    s.warningSink = std::move(sink);
}

void EmitWarning(const std::string& line) {
    WarningSink sink;
    {
        KlibState& s = State();
        std::lock_guard lock(s.warningMutex);
        // Copied so the sink runs after the lock is released and may itself call SetWarningSink.
        sink = s.warningSink;
    }
    if (sink)
        sink(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace streamdl
