#pragma once
// The record shared by the wizard, the frame, the engine threads and the engine callback. Numbers
// are atomic; texts are guarded by the strings lock (always taken before the trace lock).
#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "enduser/language.h"

namespace enduser {

// UI states of the wizard; 1 and 10 are the busy states in which the program refuses to end.
enum UiState : int {
    kStateCreate = 0,
    kStateInitialising = 1,
    kStateLanguage = 2,
    kStateWarning = 3,
    kStateConnect = 5,
    kStateSearching = 6,
    kStateFound = 7,
    kStateSameVersion = 8,
    kStateVersionChange = 9,
    kStateTransferring = 10,
    kStateEnd = 30,
};

struct UiShared {
    std::atomic<int> state{kStateCreate};
    std::atomic<int> repaintRequested{0};
    std::atomic<int> comPort{0};
    std::atomic<float> progress{0.0f};
    std::atomic<int> waitTextShown{0};
    std::atomic<int> statusInfoShown{0};
    std::atomic<int> fullEraseWarning{0};
    std::atomic<int> userAnswer{0};
    std::atomic<int> sameVersionAsked{0};
    std::atomic<int> phoneHasNewer{0};
    std::atomic<int> initFailed{0};
    std::atomic<int> licenseAgreed{0};
    // Set while the transmission thread is inside the engine's update, which identifies the phone
    // again (state 9) before it reports the download start: the program refuses to end as in
    // state 10, so it never disappears while the phone is written.
    std::atomic<int> engineUpdating{0};

    // Everything below is guarded by stringsLock.
    mutable std::mutex stringsLock;
    std::string phoneVersion;
    std::string packageVersion;
    std::string phoneModel;
    std::string packageModel;
    std::array<std::string, 4> msgLine;
    std::array<std::string, 2> lineBuffer;
    // Current language and UI font.
    LangText langText;
    std::string fontFace;
    int charset = 0;
    int codePage = 1252;
    std::string languageName;

    // A copy of one language line under the lock (empty when out of range).
    std::string Line(int number) const {
        std::lock_guard<std::mutex> lock(stringsLock);
        return langText.Get(number);
    }
    bool RightToLeft() const {
        std::lock_guard<std::mutex> lock(stringsLock);
        return IsRightToLeftCharset(charset);
    }
};

}  // namespace enduser
