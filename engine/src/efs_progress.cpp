// Progress of an EFS download within step 3's window: unpacking, folders, then the file bytes
// the diagnostic link reports as it writes.
#include <algorithm>
#include <limits>
#include <string>

#include "engine/engine_state.h"
#include "engine/reporting.h"

namespace engine {

void ReportEFSProgress(int subStep, uint32_t total, uint32_t done) {
    // Single precision and truncation, as the bar has always moved.
    const float f = total == 0 ? 0.0f : std::min(1.0f, static_cast<float>(done) / static_cast<float>(total));
    int value = 0;
    switch (subStep) {
        case 1: value = static_cast<int>(f * 5.0f); break;
        case 2: value = static_cast<int>(f * 10.0f) + 5; break;
        case 3: value = static_cast<int>(f * 85.0f) + 15; break;
        default: return;
    }
    ReportStatus(3, static_cast<unsigned>(value));
}

unsigned char EFSProgressCallback(const char* /*localName*/, const char* efsName, int /*operation*/, int /*reserved*/,
                                  uint32_t bytesDone, uint32_t fileBytes, ResourceContext /*handle*/) {
    uint64_t total = 0;
    uint64_t counted = 0;
    {
        std::lock_guard lock(State().mutex);
        total = State().efsTotal;
        counted = State().efsCounted;
    }
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    ReportEFSProgress(3, static_cast<uint32_t>(std::min(total, kMax)), static_cast<uint32_t>(std::min(counted + bytesDone, kMax)));
    const std::string name = efsName != nullptr ? efsName : "";
    std::lock_guard lock(State().mutex);
    // A file counts once, when its last chunk (within 32 bytes of its end) has gone.
    if (name != State().lastEfsFile && bytesDone >= fileBytes - 32u) {
        State().lastEfsFile = name;
        State().efsCounted += fileBytes;
    }
    return 1;
}

}  // namespace engine
