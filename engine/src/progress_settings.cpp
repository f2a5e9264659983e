// ProgressSettings: how the steps of a run share the overall 0 to 100 % bar.
#include <array>
#include <bitset>
#include <cstdint>

#include "engine/engine_state.h"
#include "engine/reporting.h"
#include "engine/update_engine.h"

namespace engine {

namespace {

// One window of a mask row; code 0 ends the row.
struct MaskWindow {
    uint8_t code = 0;
    uint8_t base = 0;
    uint8_t range = 0;
};
using MaskRow = std::array<MaskWindow, 8>;

// The windows of the fixed sequence by mask (row i is mask i + 1): 1 software, 2 CEFS, 4 EFS,
// 8 customisation, 16 NV template. Phases a row does not name keep their windows.
constexpr std::array<MaskRow, 31> kMaskWindows{{
    {{{2, 0, 100}}},
    {{{6, 5, 90}, {9, 0, 5}, {10, 95, 5}}},
    {{{2, 0, 45}, {6, 50, 45}, {9, 45, 5}, {10, 95, 5}}},
    {{{3, 0, 100}}},
    {{{2, 0, 60}, {3, 60, 40}}},
    {{{3, 60, 40}, {6, 5, 50}, {9, 0, 5}, {10, 55, 5}}},
    {{{2, 0, 35}, {3, 80, 20}, {6, 40, 35}, {9, 35, 5}, {10, 75, 5}}},
    {{{11, 0, 100}}},
    {{{2, 0, 60}, {11, 60, 40}}},
    {{{6, 5, 50}, {9, 0, 5}, {10, 55, 5}, {11, 60, 40}}},
    {{{2, 0, 35}, {6, 40, 35}, {9, 35, 5}, {10, 75, 5}, {11, 80, 20}}},
    {{{3, 0, 40}, {11, 40, 60}}},
    {{{2, 0, 35}, {3, 35, 35}, {11, 70, 30}}},
    {{{3, 40, 35}, {6, 5, 30}, {9, 0, 5}, {10, 35, 5}, {11, 75, 25}}},
    {{{2, 0, 30}, {3, 70, 10}, {6, 35, 30}, {9, 30, 5}, {10, 65, 5}, {11, 80, 20}}},
    {{{13, 0, 100}, {14, 0, 100}}},
    {{{2, 0, 99}, {13, 99, 1}, {14, 99, 1}}},
    {{{6, 5, 89}, {9, 0, 5}, {10, 94, 5}, {13, 99, 1}, {14, 99, 1}}},
    {{{2, 0, 44}, {6, 49, 44}, {9, 44, 5}, {10, 93, 5}, {13, 98, 2}, {14, 98, 2}}},
    {{{3, 0, 95}, {13, 95, 5}, {14, 95, 5}}},
    {{{2, 0, 60}, {3, 60, 39}, {13, 99, 1}, {14, 99, 1}}},
    {{{3, 65, 34}, {6, 5, 55}, {9, 0, 5}, {10, 60, 5}, {13, 99, 1}, {14, 99, 1}}},
    {{{2, 0, 32}, {3, 74, 25}, {6, 37, 32}, {9, 32, 5}, {10, 69, 5}, {13, 99, 1}, {14, 99, 1}}},
    {{{11, 0, 95}, {13, 95, 5}, {14, 95, 5}}},
    {{{2, 0, 59}, {11, 59, 40}, {13, 99, 1}, {14, 99, 1}}},
    {{{6, 5, 49}, {9, 0, 5}, {10, 54, 5}, {11, 59, 40}, {13, 99, 1}, {14, 99, 1}}},
    {{{2, 0, 32}, {6, 37, 32}, {9, 32, 5}, {10, 69, 5}, {11, 74, 25}, {13, 99, 1}, {14, 99, 1}}},
    {{{3, 0, 47}, {11, 47, 47}, {13, 94, 6}, {14, 94, 6}}},
    {{{2, 0, 44}, {3, 44, 25}, {11, 69, 30}, {13, 99, 1}, {14, 99, 1}}},
    {{{3, 44, 25}, {6, 5, 34}, {9, 0, 5}, {10, 39, 5}, {11, 69, 30}, {13, 99, 1}, {14, 99, 1}}},
    {{{2, 0, 27}, {3, 64, 15}, {6, 32, 27}, {9, 27, 5}, {10, 59, 5}, {11, 79, 20}, {13, 99, 1}, {14, 99, 1}}},
}};

int RecordMask(const std::array<EngineFileRecord, kRecordCount>& r) {
    const auto has = [&r](Record i) { return r[i].Present(); };
    int mask = 0;
    if (has(kAmssImage) && has(kAmssHeader) && has(kPartitionTable)) mask |= 1;
    if (has(kCefsImage) && has(kPartitionTable)) mask |= 2;
    if (has(kEfsArchive)) mask |= 4;
    if (has(kCustomisationFile) || (has(kPlainIni) && has(kProductSpecific))) mask |= 8;
    if (has(kQcnTemplate) || has(kTemplateNvBackup)) mask |= 16;
    return mask;
}

void ApplyMaskRow(EngineState& s, const MaskRow& row) {
    for (const MaskWindow& w : row) {
        if (w.code == 0) break;
        s.windows[w.code] = {w.base, w.range};
    }
    // The NV backup and restore ride in the windows of the qcn backup and restore.
    for (const MaskWindow& w : row) {
        if (w.code == 9) s.windows[7] = s.windows[9];
        if (w.code == 10) s.windows[8] = s.windows[10];
    }
}

}  // namespace

int CUpdateEngine::ProgressSettings(int fromList) {
    WriteLog("Function: ProgressSettings() ...");
    int defaults = 0;
    if (fromList == 1) {
        EngineState& s = State();
        std::lock_guard lock(s.mutex);
        // A phase listed twice keeps its first place: scaling it twice would push it past 100 %.
        std::bitset<kPhaseSlots> listed;
        int sum = 0;
        for (const UCE_OperationEntry& step : steps) {
            if (step.code == 0) break;
            if (!IsWeightedPhase(step.code)) {
                ++defaults;
                continue;
            }
            if (listed.test(step.code)) continue;
            listed.set(step.code);
            s.windows[step.code].base = sum;
            sum += s.windows[step.code].range;
        }
        // Nothing weighted to share out: the windows stay as they are.
        if (sum > 0) {
            const float scale = 100.0f / static_cast<float>(sum);
            for (size_t code = 0; code < listed.size(); ++code) {
                if (!listed.test(code)) continue;
                PhaseWindow& w = s.windows[code];
                w.base = static_cast<int>(static_cast<float>(w.base) * scale);
                w.range = static_cast<int>(static_cast<float>(w.range) * scale);
            }
        }
    } else if (fromList == 0) {
        const int mask = RecordMask(fileRecords);
        if (mask != 0) {
            std::lock_guard lock(State().mutex);
            ApplyMaskRow(State(), kMaskWindows[static_cast<size_t>(mask - 1)]);
        }
    }
    for (int i = 0; i < defaults; ++i) WriteLog("\tFunction: ProgressSettings(): default");
    WriteLog("Function: ProgressSettings(): DONE");
    return 0;
}

}  // namespace engine
