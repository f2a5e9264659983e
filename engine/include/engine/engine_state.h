#pragma once
// The state the engine shares with the callbacks it hands to the libraries it drives: one copy per
// process. The download library may report on its own thread while the engine waits in a
// download, so every field is read and written under the one mutex.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine.h"

namespace engine {

// One step's share of the overall 0 to 100 % bar.
struct PhaseWindow {
    int base = 0;
    int range = 0;
};

// A part the package reader delivered: a file name (parts written to files) or the part's bytes
// (parts kept in memory).
struct ExtractedPart {
    std::string name;      // the part's name (parts kept in memory)
    std::string fileName;  // the file it was written to (parts written to files)
    const void* data = nullptr;
    uint32_t partType = 0;
    uint32_t size = 0;
};

inline constexpr int kMaxExtractedParts = 128;
// Report types: the weighted step codes, the free window and messages.
inline constexpr std::array<unsigned, 10> kWeightedPhases{2, 3, 6, 7, 8, 9, 10, 11, 13, 14};
// The windows are kept by step code: one slot past the highest.
inline constexpr size_t kPhaseSlots = kWeightedPhases.back() + 1;
inline constexpr unsigned kFreeWindow = 101;
inline constexpr unsigned kMessage = 100;

// A step code with a window of its own in the overall bar.
constexpr bool IsWeightedPhase(unsigned code) {
    for (unsigned phase : kWeightedPhases)
        if (phase == code) return true;
    return false;
}

// The shared fields, each with its value at program start.
struct EngineStateFields {
    EngineCallback callback = nullptr;
    int code = 0;
    std::string text;
    int progress = 0;
    // Windows by step code (those of kWeightedPhases are used) and the free window.
    std::array<PhaseWindow, kPhaseSlots> windows{};
    PhaseWindow freeWindow{0, 100};

    bool initialising = false;
    bool inUpdate = false;
    bool swDownloadActive = false;
    bool cefsDownloadActive = false;
    bool silentBackup = false;
    bool brtBackupActive = false;
    bool brtRestoreActive = false;
    bool templateDownloadActive = false;
    bool cnvBackupActive = false;

    int packageKind = 0;
    std::vector<ExtractedPart> parts;  // at most kMaxExtractedParts

    std::string workDir;    // empty until the first initialisation
    bool createsLog = false;
    // The engine's profile, for the download library's callback (EngineProfile).
    bool announcesStreamingReset = false;
    bool downloadPercentToFull = false;

    uint64_t downloadTotal = 1;
    int lastDownloadStep = 0;
    int lastDownloadPercent = 0;
    // Reports of programmer log frames in the running download (ProgrammerLogTally).
    int programmerLogFrames = 0;

    uint64_t efsTotal = 0;
    uint64_t efsCounted = 0;
    std::string lastEfsFile;

    int lastNvPercent = 0;
    int lastExtractPercent = 0;
    int lastExtractStatus = 0;
    uint32_t lastPartType = 0;
};

struct EngineState : EngineStateFields {
    std::mutex mutex;
};

// The process's one state.
EngineState& State();
// Back to the state at program start (tests that run several engines in one process).
void ResetState();

// One flag of the state, read under its lock.
bool StateFlag(bool EngineStateFields::*flag);
// The work directory (empty before the first initialisation), read under the state's lock.
std::string WorkDirectory();

// Sets one flag of the state under its lock for the life of the object, then clears it.
class ActiveFlag {
public:
    explicit ActiveFlag(bool EngineState::*flag);
    ~ActiveFlag();
    ActiveFlag(const ActiveFlag&) = delete;
    ActiveFlag& operator=(const ActiveFlag&) = delete;

private:
    bool EngineState::*flag_;
};

}  // namespace engine
