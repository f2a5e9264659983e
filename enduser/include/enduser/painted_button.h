#pragma once
// Colours of the painted buttons and frames, as COLORREF values (0x00BBGGRR).
#include <cstdint>

namespace enduser {

using ColorRef = std::uint32_t;

inline constexpr ColorRef kColorWhite = 0xFFFFFF;
inline constexpr ColorRef kColorBlack = 0x000000;
inline constexpr ColorRef kColorLight = 0xDFDFDF;
inline constexpr ColorRef kColorShadow = 0x808080;
inline constexpr ColorRef kColorButtonFill = 0x9C2A77;
inline constexpr ColorRef kColorPanel = 0xF2F0EE;
// The face of the dialogs behind their painted texts.
inline constexpr ColorRef kColorDialogFace = 0xF0F0F0;

inline constexpr int RedOf(ColorRef c) { return static_cast<int>(c & 0xFF); }
inline constexpr int GreenOf(ColorRef c) { return static_cast<int>((c >> 8) & 0xFF); }
inline constexpr int BlueOf(ColorRef c) { return static_cast<int>((c >> 16) & 0xFF); }

// x, y, width, height.
struct Area {
    int x, y, width, height;
};

// The two 3-D frames of a button: raised when up, flat dark when pressed.
struct ButtonFrameColors {
    ColorRef outerTopLeft, outerBottomRight, innerTopLeft, innerBottomRight;
};
inline constexpr ButtonFrameColors FrameColorsFor(bool pressed) {
    return pressed ? ButtonFrameColors{kColorBlack, kColorBlack, kColorShadow, kColorShadow}
                   : ButtonFrameColors{kColorWhite, kColorBlack, kColorLight, kColorShadow};
}

}  // namespace enduser
