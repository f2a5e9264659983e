/*
 * Holds the single process-wide state and the locked accessors to it. Slots and the frame taker
 * are handed out as shared pointers and the profile as a copy, so callers work on them after the
 * lock is released.
 */
#include "klib_state.h"

namespace streamdl {

KlibState& State() {
    static KlibState* state = new KlibState;
    return *state;
}

std::shared_ptr<CDownloadPort> FindSlot(ResourceContext handle) {
    if (handle == nullptr) return nullptr;
    KlibState& s = State();
    std::lock_guard lock(s.tableMutex);
    for (const auto& slot : s.slots)
        if (slot && slot->handle() == handle) return slot;
    return nullptr;
}

void SetFrameTaker(std::shared_ptr<FrameTaker> taker) {
    KlibState& s = State();
    std::lock_guard lock(s.takerMutex);
    s.frameTaker = std::move(taker);
}

std::shared_ptr<FrameTaker> CurrentFrameTaker() {
    KlibState& s = State();
    std::lock_guard lock(s.takerMutex);
    // The returned reference keeps the taker alive even if SetFrameTaker replaces it meanwhile.
    return s.frameTaker;
}

void SetProfile(const KlibProfile& profile) {
    KlibState& s = State();
    std::lock_guard lock(s.profileMutex);
    s.profile = profile;
}

KlibProfile CurrentProfile() {
    KlibState& s = State();
    std::lock_guard lock(s.profileMutex);
    return s.profile;
}

}  // namespace streamdl
