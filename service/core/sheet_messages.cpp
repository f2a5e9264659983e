/*
 * Turns each engine code and text into a set of changes for the sheet. Process first drops repeats
 * by comparing with the last code and the last two texts, then takes the effect from the shared
 * table, then applies the sheet's own exceptions. Its history advances only on messages that are
 * shown, so the order of calls matters. The programmer helpers turn stored paths into list entries
 * and a remembered slot into a list row.
 */
#include "quiltor/sheet_messages.h"

#include <algorithm>
#include <cctype>

#include "callback_table.h"

namespace quiltor {

namespace {

constexpr char kNoPhone[] = "No phone connected";

// Error codes that turn the status red without the word "Error".
bool ErrorWithoutText(int code) {
    switch (code) {
        case 808: case 826: case 827: case 830: case 832: case 836: case 837: return true;
        default: return false;
    }
}

}  // namespace

SheetMessageEffect SheetMessageTable::Process(int code, const std::string& text) {
    SheetMessageEffect e;
    // Either match is enough: the same code with a new text is a repeat, and so is the same text
    // under a new code.
    const bool repeated = text.empty() || text == previous_ || code == lastCode_ ||
                          // An engine that finds no phone alternates two messages; the second round shows nothing new.
                          (previous_ == kNoPhone && text == beforePrevious_);
    if (repeated) {
        // A question not asked is refused: the engine must not take its own text back as the answer.
        e.clearAnswer = code >= 980 && code <= 982;
        return e;
    }
    e.shown = true;
    // The code itself is the port number here: code 7 sets COM port 7.
    if (code >= 1 && code <= 99) {
        e.comPort = code;
        e.programmerListEnabled = false;
    }
    // The update dialog's table without its picture, its IMEI and its unattended station; the
    // sheet's own rules follow.
    const detail::CodeEffect base = detail::EffectOf(code, text, false);
    if (base.hasLine) {
        e.line = base.line;
        e.image = base.image;
    }
    if (base.storePath) e.pathSlot = code - kFirstPathCode;
    e.clearAnswer = base.question;
    if (base.error) {
        e.red = true;
        if (!ErrorWithoutText(code) && base.statusText != nullptr) e.statusText = base.statusText;
    }
    switch (code) {
        case 901:
        case 908: {
            // Each code remembers its own last text, so a value that comes back after other
            // messages adds no second line.
            std::string& last = code == 901 ? lastNewSw_ : lastNewSwHw_;
            if (text == last) e.line.reset();
            last = text;
            break;
        }
        case 801: e.programmerKnown = false; break;
        case 904:
            e.programmerKnown = true;
            e.programmerIndex = 0;
            e.programmerListEnabled = true;
            break;
        case 927:
            e.programmerKnown = true;
            // Text "5" selects index 5 and closes the list, whereas 904 goes back to index 0 and
            // opens it.
            e.programmerIndex = ProgrammerIndexOf(text);
            e.programmerListEnabled = false;
            break;
        case 981:
        case 982:
            e.line.reset();
            e.question = code == 981 ? SheetQuestion::SoftMismatch : SheetQuestion::UninitializedNv;
            break;
        default: break;
    }
    // The older text must be saved before previous_ is overwritten, or the alternation test above
    // would compare with the wrong message.
    beforePrevious_ = previous_;
    previous_ = text;
    lastCode_ = code;
    return e;
}

int ProgrammerIndexOf(const std::string& text) {
    // "8", "12" and empty text all give 0, the same as a real "0".
    return text.size() == 1 && text[0] >= '0' && text[0] <= '7' ? text[0] - '0' : 0;
}

std::vector<ProgrammerEntry> ProgrammerEntries(const std::vector<std::string>& storedPaths) {
    std::vector<ProgrammerEntry> entries;
    const size_t count = std::min<size_t>(storedPaths.size(), 8);
    for (size_t slot = 0; slot < count; ++slot) {
        std::string lower = storedPaths[slot];
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Skipped slots leave gaps, so each entry carries its slot number: .hex files in slots 0
        // and 2 become rows 0 and 1.
        if (lower.find(".hex") == std::string::npos) continue;
        const std::string& path = storedPaths[slot];
        const size_t cut = path.find_last_of("/\\");
        entries.push_back({cut == std::string::npos ? path : path.substr(cut + 1), static_cast<int>(slot)});
    }
    return entries;
}

int ProgrammerRow(const std::vector<ProgrammerEntry>& entries, int rememberedSlot) {
    if (entries.empty()) return -1;
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.slot == rememberedSlot; });
    // With entries for slots 0 and 2, remembered slot 2 gives row 1, while slot 1 is not listed
    // and falls back to row 0.
    return it == entries.end() ? 0 : static_cast<int>(it - entries.begin());
}

}  // namespace quiltor
