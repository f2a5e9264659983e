/*
 * Holds the process's one state, built on first use, and locks its mutex for each access; State()
 * itself takes no lock, so its callers must.
 */
#include "engine/engine_state.h"

namespace engine {

EngineState& State() {
    static EngineState state;
    return state;
}

void ResetState() {
    EngineState& s = State();
    std::lock_guard lock(s.mutex);
    // Replaces the base fields alone; the mutex held here is not assigned.
    static_cast<EngineStateFields&>(s) = EngineStateFields{};
}

ActiveFlag::ActiveFlag(bool EngineState::*flag) : flag_(flag) {
    std::lock_guard lock(State().mutex);
    State().*flag_ = true;
}

ActiveFlag::~ActiveFlag() {
    std::lock_guard lock(State().mutex);
    State().*flag_ = false;
}

bool StateFlag(bool EngineStateFields::*flag) {
    std::lock_guard lock(State().mutex);
    return State().*flag;
}

std::string WorkDirectory() {
    std::lock_guard lock(State().mutex);
    return State().workDir;
}

}  // namespace engine
