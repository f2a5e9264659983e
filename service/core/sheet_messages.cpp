#include "quiltor/sheet_messages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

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
    if (text.empty() || text == previous_ || code == lastCode_) return e;
    // An engine that finds no phone alternates two messages; the second round shows nothing new.
    if (previous_ == kNoPhone && text == beforePrevious_) return e;
    e.shown = true;
    if (code >= 1 && code <= 99) {
        e.comPort = code;
        e.programmerListEnabled = false;
    }
    const auto addLine = [&e](std::string line, LineImage image = LineImage::Information) {
        e.line = std::move(line);
        e.image = image;
    };
    if (code >= kFirstPathCode && code <= kLastPathCode) {
        e.pathSlot = code - kFirstPathCode;
    } else if (code == 903) {
        addLine("Your phone HW ver.: " + text);
    } else if (code == 900) {
        addLine("Your phone SW ver.: " + text);
    } else if (code == 907) {
        addLine("Your phone customization ver.: " + text);
    } else if (code == 933) {
        addLine("New customization ver.: " + text);
    } else if (code == 901) {
        if (text != lastNewSw_) addLine("New SW ver.: " + text);
        lastNewSw_ = text;
    } else if (code == 908) {
        if (text != lastNewSwHw_) addLine("New SW is for HW ver.: " + text);
        lastNewSwHw_ = text;
    } else if (code == 905) {
        addLine("IMEI nr.: " + text);
    } else if (code == 802 || code == 906) {
        addLine(text, LineImage::Warning);
    } else if (code == 909 || code == 902) {
        // The library version and 902 show no line.
    } else if (code == 980) {
        e.clearAnswer = true;
    } else if (code == 981 || code == 982) {
        e.question = code == 981 ? SheetQuestion::SoftMismatch : SheetQuestion::UninitializedNv;
    } else if (code >= 800 && code <= 898) {
        addLine(text, LineImage::Error);
        e.red = true;
        if (!ErrorWithoutText(code)) e.statusText = "Error";
        if (code == 801) {
            e.statusText = "Disconnected";
            e.programmerKnown = false;
        }
    } else if (code == 904) {
        addLine(text);
        e.programmerKnown = true;
        e.programmerIndex = 0;
        e.programmerListEnabled = true;
    } else if (code == 927) {
        e.programmerKnown = true;
        e.programmerIndex = ProgrammerIndexOf(text);
        e.programmerListEnabled = false;
    } else {
        addLine(text);
    }
    beforePrevious_ = previous_;
    previous_ = text;
    lastCode_ = code;
    return e;
}

int ProgrammerIndexOf(const std::string& text) {
    return text.size() == 1 && text[0] >= '0' && text[0] <= '7' ? text[0] - '0' : 0;
}

std::vector<ProgrammerEntry> ProgrammerEntries(const std::vector<std::string>& storedPaths) {
    std::vector<ProgrammerEntry> entries;
    const size_t count = std::min<size_t>(storedPaths.size(), 8);
    for (size_t slot = 0; slot < count; ++slot) {
        std::string lower = storedPaths[slot];
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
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
    return it == entries.end() ? 0 : static_cast<int>(it - entries.begin());
}

std::string SheetWindowTitle(bool versionRead, int major, int minor, int build, int instanceNumber) {
    std::string title = "3GDovrel ver.";
    char buffer[48];
    if (versionRead) {
        std::snprintf(buffer, sizeof buffer, "%d.%d.%d", major, minor, build);
        title += buffer;
    }
    title += " ";
    if (instanceNumber > 1) {
        std::snprintf(buffer, sizeof buffer, " :%d", instanceNumber);
        title += buffer;
    }
    return title;
}

}  // namespace quiltor
