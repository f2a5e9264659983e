#pragma once
// Colour words of the status label: high byte 0xFF = no colour, 0x80 = a system colour whose index
// is the low 24 bits, anything else an RGB value in the low 24 bits (red in the lowest byte).
#include <cstdint>
#include <functional>
#include <optional>

namespace quiltor {

inline constexpr uint32_t kNoColor = 0xFF000000u;
inline constexpr uint32_t kSystemColorFlag = 0x80000000u;

// The system colour indexes the label uses.
inline constexpr int kColorWindow = 5;
inline constexpr int kColorWindowText = 8;
inline constexpr int kColorBtnFace = 15;
inline constexpr int kColorBtnText = 18;

constexpr uint32_t ColorWord(uint8_t red, uint8_t green, uint8_t blue) {
    return uint32_t{red} | (uint32_t{green} << 8) | (uint32_t{blue} << 16);
}
constexpr uint32_t SystemColorWord(int index) { return kSystemColorFlag | (static_cast<uint32_t>(index) & 0xFFFFFFu); }

// The update dialog's status colours.
inline constexpr uint32_t kPurple = ColorWord(128, 0, 128);
inline constexpr uint32_t kGreen = ColorWord(0, 128, 0);
inline constexpr uint32_t kLightGreen = ColorWord(120, 220, 30);
inline constexpr uint32_t kRed = ColorWord(255, 0, 0);

// The RGB value of a colour word (red in the lowest byte), or nullopt for no colour; system colours
// through sysColor (index -> RGB value).
std::optional<uint32_t> ResolveColor(uint32_t word, const std::function<uint32_t(int index)>& sysColor);

}  // namespace quiltor
