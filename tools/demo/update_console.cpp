/*
 * Turns the engine's callbacks into printed messages with a progress bar beneath them. The static
 * Callback finds the console through a global pointer, so reports are dropped before Attach and
 * after Detach. Report then updates the bar state and the record of codes under one mutex, which
 * Saw and Messages also take.
 */
#include "update_console.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace demo {
namespace {

std::atomic<UpdateConsole*> g_attached{nullptr};
constexpr int kBarWidth = 40;

// The engine's texts are its own: shown up to a line's worth, without control characters.
std::string Printable(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0' && out.size() < 200; ++p) {
        // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and
        // turn into spaces.
        const auto c = static_cast<unsigned char>(*p);
        out += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    }
    return out;
}

}  // namespace

UpdateConsole::UpdateConsole(bool redraw) : redraw_(redraw) {}

int64_t UpdateConsole::Callback(int progress, int code, const char* text) {
    if (UpdateConsole* console = g_attached.load()) console->Report(progress, code, text != nullptr ? text : "");
    return 0;
}

void UpdateConsole::Attach() { g_attached = this; }

void UpdateConsole::Detach() {
    UpdateConsole* self = this;
    // Clears the pointer only if it still names this console, so another one attached since stays
    // in place.
    g_attached.compare_exchange_strong(self, nullptr);
    EndBar();
}

void UpdateConsole::EndBar() {
    std::lock_guard lock(mutex_);
    // Without redraw the bar already ended its own line, so a newline here would leave a blank
    // one.
    if (barShown_ && redraw_) std::printf("\n");
    barShown_ = false;
    std::fflush(stdout);
}

bool UpdateConsole::Saw(int code) const {
    std::lock_guard lock(mutex_);
    return codes_.count(code) > 0;
}

int UpdateConsole::Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

void UpdateConsole::Report(int progress, int code, const char* text) {
    std::lock_guard lock(mutex_);
    // Progress reports repeat the last message's code with an empty text; a message has a text.
    if (*text != '\0') {
        if (barShown_ && redraw_) std::printf("\r\033[K");
        barShown_ = false;
        std::printf("   [%3d %%] %3d  %s\n", progress, code, Printable(text).c_str());
        if (code == 902) std::printf("           (the user is asked here; the demo answers yes)\n");
        codes_.insert(code);
        ++messages_;
    }
    DrawBar(progress);
    std::fflush(stdout);
}

// Expects the caller to hold the mutex. With redraw, an unchanged value is skipped only while the
// bar is still on screen, so it returns after a message. Otherwise one line is printed per ten
// percent: after 40, the values 41 to 49 print nothing.
void UpdateConsole::DrawBar(int progress) {
    if (progress < 0) progress = 0;
    if (progress > 100) progress = 100;
    const int tenth = progress / 10;
    if (redraw_ ? progress == lastProgress_ && barShown_ : tenth == lastTenth_) return;
    lastProgress_ = progress;
    lastTenth_ = tenth;
    // At 55 percent this gives 22 marks and 18 dots. The clamping above keeps both counts from
    // going negative.
    const int filled = progress * kBarWidth / 100;
    std::printf("%s   progress [%s%s] %3d %%%s", redraw_ ? "\r" : "", std::string(filled, '#').c_str(),
                std::string(kBarWidth - filled, '.').c_str(), progress, redraw_ ? "" : "\n");
    barShown_ = true;
}

}  // namespace demo
