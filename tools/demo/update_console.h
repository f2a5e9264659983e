#pragma once
// The engine's reports as the end-user program shows them: each message with its code, and the
// overall progress as a bar, redrawn in place on a terminal and a line per tenth otherwise.
#include <cstdint>
#include <mutex>
#include <set>

namespace demo {

class UpdateConsole {
public:
    explicit UpdateConsole(bool redraw);
    // The engine's callback for the console that is attached (reports before one is attached or
    // after it went are dropped). It may run on the download library's thread.
    static int64_t Callback(int progress, int code, const char* text);
    void Attach();
    void Detach();
    // Ends the bar's line, so that what follows starts on a line of its own.
    void EndBar();
    bool Saw(int code) const;
    int Messages() const;

private:
    void Report(int progress, int code, const char* text);
    void DrawBar(int progress);

    mutable std::mutex mutex_;
    const bool redraw_;
    bool barShown_ = false;
    int lastProgress_ = -1;
    int lastTenth_ = -1;
    int messages_ = 0;
    std::set<int> codes_;
};

}  // namespace demo
