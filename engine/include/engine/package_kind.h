#pragma once
// The kind of the open package says where its parts are: written to files (kinds 5 and 6, and
// no package at all) or kept in memory (kinds 7 and 8).
#include <mutex>

#include "engine/engine_state.h"

namespace engine {

inline int PackageKind() {
    std::lock_guard lock(State().mutex);
    return State().packageKind;
}

// Parts that the package reader wrote to files (and this process may delete again).
inline bool IsExtractedToFiles(int kind) { return kind == 5 || kind == 6; }
inline bool IsFilePackage(int kind) { return kind == 0 || IsExtractedToFiles(kind); }
inline bool IsMemoryPackage(int kind) { return kind == 7 || kind == 8; }

}  // namespace engine
