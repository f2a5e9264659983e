#pragma once
// What the developer sheet makes of the engine's messages (its own table, not the update
// dialog's), and its programmer list.
#include <optional>
#include <string>
#include <vector>

#include "quiltor/quiltor_controller.h"

namespace quiltor {

// The paths the engine reports with codes 935 to 979 go to slot code - 935 of 64.
inline constexpr int kSheetPathSlots = 64;
inline constexpr int kFirstPathCode = 935;
inline constexpr int kLastPathCode = 979;

enum class SheetQuestion { None, SoftMismatch, UninitializedNv };

struct SheetMessageEffect {
    bool shown = false;            // false: the message only moved the progress bar
    std::optional<int> comPort;    // codes 1 to 99: the COM text, the slot's port; the list disabled
    std::optional<std::string> line;
    LineImage image = LineImage::Information;
    bool red = false;              // status colour red and "Update" disabled
    std::optional<std::string> statusText;
    std::optional<bool> programmerKnown;
    std::optional<int> programmerIndex;
    std::optional<bool> programmerListEnabled;
    std::optional<int> pathSlot;   // the text goes into this slot of the path table
    SheetQuestion question = SheetQuestion::None;
    bool clearAnswer = false;      // 980, or a question not shown: the engine's text becomes empty
};

// The sheet's message table with the little history it keeps between messages.
class SheetMessageTable {
public:
    SheetMessageEffect Process(int code, const std::string& text);

private:
    std::string previous_;
    std::string beforePrevious_;
    int lastCode_ = 0;
    std::string lastNewSw_;    // 901
    std::string lastNewSwHw_;  // 908
};

// The text of 927 as a programmer slot: a number 0..7, anything else 0.
int ProgrammerIndexOf(const std::string& text);

struct ProgrammerEntry {
    std::string name;  // the file name without its folder
    int slot = 0;      // the path's slot, the entry's item data
    bool operator==(const ProgrammerEntry&) const = default;
};
// The first eight path slots (the engine's flash programmer slots) whose path contains ".HEX",
// case ignored.
std::vector<ProgrammerEntry> ProgrammerEntries(const std::vector<std::string>& storedPaths);
// The row of the remembered programmer's slot, else the first row; -1 for an empty list.
int ProgrammerRow(const std::vector<ProgrammerEntry>& entries, int rememberedSlot);

}  // namespace quiltor
