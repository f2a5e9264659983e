#pragma once
// What the frame decides from the UI state: whether the program may end, log off or suspend, the
// line the trace gets either way, and where the fixed-size frame goes on the screen.
namespace enduser {

struct UiShared;

inline constexpr char kKalvoTitle[] = "Zelq Velmora Trenvik V3.22";

// 1 and 10: an engine thread is identifying or writing the phone.
bool IsBusyState(int state);
inline bool MayClose(int state) { return !IsBusyState(state); }
inline bool MayLogOff(int state) { return !IsBusyState(state); }
inline bool MaySuspend(int state) { return !IsBusyState(state); }

struct CloseDecision {
    bool allowed;
    const char* traceLine;  // for WriteBreakTrace when tracing; nullptr for states with no line
};
CloseDecision DecideClose(int state);
// The state the frame decides by: the UI state, or 10 while the engine's update runs.
int FrameDecisionState(const UiShared& shared);

inline constexpr char kLogOffDeniedTrace[] = "Exit Windows Query Deny";
inline constexpr char kSuspendDeniedTrace[] = "Power down Broadcast Query Deny";

// The frame: 450 pixels wide, 433 high above its status bar.
inline constexpr int kFrameWidth = 450;
inline constexpr int kFrameHeightAboveStatusBar = 433;

struct FrameRect {
    int left, top, right, bottom;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

// The frame's window rectangle centred on a screen area (halves rounded toward zero); N is the
// frame's height beyond its client area, S the status bar's height.
FrameRect CentredFrameRect(int screenLeft, int screenTop, int screenWidth, int screenHeight, int nonClientHeight,
                           int statusBarHeight);

}  // namespace enduser
