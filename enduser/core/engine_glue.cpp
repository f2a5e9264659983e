#include "enduser/engine_glue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "enduser/trace_file.h"
#include "enduser/ui_shared.h"
#include "platform/clock.h"
#include "platform/utf_text.h"

namespace enduser {

namespace {

// What a code does beyond message lines, flags, state and status texts.
enum class Extra {
    kNone,
    kOnlyPastWarning,  // 801: "no phone" counts only once the update was started
    kPhoneHasNewer,
    kSameVersionAsked,
    kLibraryVersion,
    kDownloadStarted,
    kDownloadSuccessful,
    kCustomisationKind,
};

constexpr int kNoState = -1;

struct CodeRow {
    int first;
    int last;
    int firstLine = 0;  // LangText lines into msgLine[0], [1], ...; 0 for none
    int lineCount = 0;
    bool initFailed = false;
    int state = kNoState;
    Extra extra = Extra::kNone;
    // A status bar text the code sets: fixedText, or the reported text when that is null.
    std::string UiShared::*statusText = nullptr;
    const char* fixedText = nullptr;
};

// The engine's message codes and what each does to the wizard. Codes of 100 or more that are not
// here take the "Default Error" row.
const CodeRow kCodeTable[] = {
    {0, 0},
    {100, 100},
    {137, 137},
    {201, 201, 113, 2, false, kStateEnd},
    {202, 202, 115, 2, false, kStateEnd},
    {203, 203, 117, 4, false, kStateEnd},
    {204, 204, 121, 2, false, kStateEnd},
    {801, 801, 123, 4, false, kStateEnd, Extra::kOnlyPastWarning},
    {802, 807, 121, 2, true, kStateEnd},
    {808, 808, 0, 0, false, kStateEnd, Extra::kPhoneHasNewer},
    {809, 809, 58, 1, true, kStateEnd},
    {810, 810, 129, 2, true, kStateEnd},
    {812, 822, 129, 2, false, kStateEnd},
    {823, 823, 131, 4, false, kStateEnd},
    {824, 825, 127, 2, false, kStateEnd},
    {826, 827, 121, 2, false, kStateEnd},
    {828, 828, 135, 4, false, kStateEnd},
    {829, 829, 50, 1, false, kStateEnd},
    {830, 830, 121, 2, false, kStateEnd, Extra::kNone, &UiShared::packageVersion, "No Info"},
    {831, 831, 129, 2, false, kStateEnd},
    {832, 832, 129, 2, true, kStateEnd},
    {833, 835, 129, 2, false, kStateEnd},
    {836, 837, 127, 2, false, kStateEnd},
    {838, 838, 135, 4, false, kStateEnd},
    {900, 900, 0, 0, false, kNoState, Extra::kNone, &UiShared::phoneVersion},
    {901, 901, 0, 0, false, kNoState, Extra::kNone, &UiShared::packageVersion},
    {902, 902, 0, 0, false, kNoState, Extra::kSameVersionAsked},
    {903, 903, 0, 0, false, kNoState, Extra::kNone, &UiShared::phoneModel},
    {904, 905},
    {906, 906, 0, 0, false, kNoState, Extra::kNone, &UiShared::phoneVersion, "No Info"},
    {907, 907},
    {908, 908, 0, 0, false, kNoState, Extra::kNone, &UiShared::packageModel},
    {909, 909, 0, 0, false, kNoState, Extra::kLibraryVersion},
    {910, 910},
    {912, 912, 0, 0, false, kStateTransferring, Extra::kDownloadStarted},
    {932, 932, 0, 0, false, kNoState, Extra::kDownloadSuccessful},
    {933, 933},
    {934, 934, 0, 0, false, kNoState, Extra::kCustomisationKind},
};

const CodeRow* FindRow(int code) {
    for (const CodeRow& row : kCodeTable) {
        if (code >= row.first && code <= row.last) return &row;
    }
    return nullptr;
}

// The status texts are fixed 128-byte fields in the engine's interface: at most 127 bytes, never
// parting a character.
constexpr std::size_t kVersionTextMax = 127;

// A progress-only repeat comes with an empty text; it must not blank what the first report set.
void CopyVersionText(std::string& field, std::string_view text) {
    if (text.empty()) return;
    field.assign(text.substr(0, platform::Utf8PrefixLength(text, kVersionTextMax)));
}

// COM numbers on this platform; a port report outside them is never taken for a message code.
constexpr int kFirstComPort = 1;
constexpr int kLastComPort = 99;
constexpr int kNoPortCode = -1;

bool IsPortText(std::string_view text) {
    return text.starts_with("Phone connected on port: ") || text.starts_with("Phone reconnected on port: ");
}

// Caller holds shared.stringsLock.
void SetLines(UiShared& shared, int firstLine, int count) {
    for (int i = 0; i < count && i < static_cast<int>(shared.msgLine.size()); ++i) {
        shared.msgLine[static_cast<std::size_t>(i)] = shared.langText.Get(firstLine + i);
    }
}

void ClearLines(UiShared& shared) {
    std::lock_guard<std::mutex> lock(shared.stringsLock);
    for (std::string& line : shared.msgLine) line.clear();
}

// A failed engine call that reported nothing must not end on the success text.
constexpr int kFailureLine = 129;
constexpr int kFailureLineCount = 2;

bool SetFailureLinesIfSilent(UiShared& shared) {
    std::lock_guard<std::mutex> lock(shared.stringsLock);
    if (!shared.msgLine[0].empty()) return false;
    SetLines(shared, kFailureLine, kFailureLineCount);
    return true;
}

// The pauses are sliced so that a stop waits at most one slice.
constexpr int kPauseSliceMs = 100;

std::atomic<EngineGlue*> currentGlue{nullptr};
std::atomic<int> entriesRunning{0};

}  // namespace

struct EngineGlue::Impl {
    Impl(UiShared& s, EngineApi& e, ThreadEndPoster p) : shared(s), engine(e), post(std::move(p)) {}

    UiShared& shared;
    EngineApi& engine;
    ThreadEndPoster post;

    std::atomic<bool> stop{false};
    std::mutex stopLock;  // with stopWake: the answer wait ends at once on a stop
    std::condition_variable stopWake;

    std::mutex threadsLock;
    std::thread initThread;
    std::thread transThread;
    bool initStarted = false;
    bool transStarted = false;

    // The code of the last port report, so that its progress-only repeats stay port reports.
    std::atomic<int> lastPortCode{kNoPortCode};

    bool Stopping() const { return stop.load(); }

    // Nothing reaches the UI thread once the program is ending.
    void Post(int state) {
        if (Stopping() || !post) return;
        post(state);
    }

    // False when a stop ended the pause.
    bool Pause(int milliseconds) {
        for (int left = milliseconds; left > 0; left -= kPauseSliceMs) {
            if (Stopping()) return false;
            platform::PauseFor(platform::Millis(std::min(left, kPauseSliceMs)));
        }
        return !Stopping();
    }

    // The user's answer to the same-version question; 0 when a stop ended the wait.
    int WaitForAnswer() {
        std::unique_lock<std::mutex> lock(stopLock);
        for (;;) {
            const int answer = shared.userAnswer.load();
            if (answer != 0) return answer;
            if (stopWake.wait_for(lock, platform::Millis(kAnswerPollMs), [this] { return stop.load(); })) return 0;
        }
    }

    void PortReport(int port) {
        if (port < kFirstComPort || port > kLastComPort) return;
        shared.comPort.store(port);
        int searching = kStateSearching;
        if (shared.state.compare_exchange_strong(searching, kStateFound)) shared.repaintRequested.store(1);
    }
};

EngineGlue::EngineGlue(UiShared& shared, EngineApi& engine, ThreadEndPoster post)
    : impl_(std::make_unique<Impl>(shared, engine, std::move(post))) {
    currentGlue.store(this);
}

EngineGlue::~EngineGlue() {
    RequestStop();
    WaitForStop();
    EngineGlue* self = this;
    currentGlue.compare_exchange_strong(self, nullptr);
    // A report that already found this glue finishes before the glue goes away.
    while (entriesRunning.load() != 0) std::this_thread::yield();
}

void EngineGlue::StartInitThread() {
    std::lock_guard<std::mutex> lock(impl_->threadsLock);
    if (impl_->initStarted || stopping()) return;
    impl_->initStarted = true;
    impl_->initThread = std::thread([this] { InitThreadProc(); });
}

void EngineGlue::StartTransThread() {
    std::lock_guard<std::mutex> lock(impl_->threadsLock);
    if (impl_->transStarted || stopping()) return;
    impl_->transStarted = true;
    impl_->transThread = std::thread([this] { TransThreadProc(); });
}

void EngineGlue::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(impl_->stopLock);
        impl_->stop.store(true);
    }
    impl_->stopWake.notify_all();
}

void EngineGlue::WaitForStop() {
    // Workers never take this lock, so holding it while joining cannot deadlock.
    std::lock_guard<std::mutex> lock(impl_->threadsLock);
    if (impl_->initThread.joinable()) impl_->initThread.join();
    if (impl_->transThread.joinable()) impl_->transThread.join();
}

bool EngineGlue::stopping() const { return impl_->Stopping(); }

void EngineGlue::InitThreadProc() {
    Impl& d = *impl_;
    if (d.Stopping()) return;
    d.engine.SetCallBack(&EngineGlue::LibCallbackEntry);
    if (d.Stopping()) return;
    const int result = d.engine.Initialization(0);
    TraceLine(result >= 0 ? "End Initialisation: Init success!\n" : "End Initialisation: Init FAIL!\n");
    if (d.Stopping()) return;
    if (d.shared.initFailed.load() == 1) {
        d.shared.state.store(kStateEnd);
        d.Post(kStateEnd);
        return;
    }
    // Whatever else identification found shows only once the update is started.
    ClearLines(d.shared);
    d.shared.state.store(kStateLanguage);
    d.Post(kStateLanguage);
}

void EngineGlue::TransThreadProc() {
    Impl& d = *impl_;
    UiShared& shared = d.shared;
    shared.sameVersionAsked.store(0);
    shared.phoneHasNewer.store(0);
    if (d.Stopping()) return;
    const int initResult = d.engine.Initialization(0);
    if (d.Stopping()) return;

    if (initResult < 0) {
        // The lines before the end page: with its first line empty the page reads as a success.
        if (shared.phoneHasNewer.load() == 1) {
            std::string trace;
            {
                std::lock_guard<std::mutex> lock(shared.stringsLock);
                shared.msgLine[0] = shared.langText.Get(109) + " " + shared.phoneVersion;
                shared.msgLine[1] = shared.langText.Get(110);
                shared.msgLine[2] = shared.langText.Get(111);
                shared.msgLine[3].clear();
                trace = "File " + shared.packageVersion + " < Mobile " + shared.phoneVersion + "!\n";
            }
            TraceLine(trace);
        } else if (SetFailureLinesIfSilent(shared)) {
            TraceLine("TransThreadProc: Init FAIL without a message!\n");
        }
        shared.state.store(kStateEnd);
        shared.repaintRequested.store(1);
        d.Post(kStateEnd);
        TraceLine("TransThreadProc: Init FAIL!\n");
        return;
    }

    TraceLine("TransThreadProc: Init OK!\n");
    if (!d.Pause(kBeforeSameVersionCheckMs)) return;

    if (shared.sameVersionAsked.load() == 1) {
        shared.userAnswer.store(0);
        shared.state.store(kStateSameVersion);
        shared.repaintRequested.store(1);
        const int answer = d.WaitForAnswer();
        if (answer == 0) return;  // stopped
        if (answer == 2) {
            ClearLines(shared);
            d.Post(kStateSameVersion);
            std::string trace;
            {
                std::lock_guard<std::mutex> lock(shared.stringsLock);
                trace = "File " + shared.packageVersion + " = Mobile " + shared.phoneVersion + ". User break!\n";
            }
            TraceLine(trace);
            return;
        }
    }

    shared.state.store(kStateVersionChange);
    shared.repaintRequested.store(1);
    if (!d.Pause(kBeforeUpdateMs)) return;

    shared.engineUpdating.store(1);
    const int updateResult = d.engine.Update();
    shared.engineUpdating.store(0);
    if (d.Stopping()) return;
    if (updateResult == 0) {
        shared.progress.store(100.0f);
        shared.state.store(kStateEnd);
        d.Post(kStateEnd);
        TraceLine("TransThreadProc: Update success!\n");
        return;
    }
    if (SetFailureLinesIfSilent(shared)) TraceLine("TransThreadProc: Update FAIL without a message!\n");
    shared.state.store(kStateEnd);
    d.Post(kStateEnd);
    TraceLine("TransThreadProc: Update FAIL!\n");
}

int64_t EngineGlue::LibCallback(int progress, int code, const char* text) {
    Impl& d = *impl_;
    UiShared& shared = d.shared;
    const std::string_view message = text ? std::string_view(text) : std::string_view();
    shared.progress.store(static_cast<float>(progress));
    if (TracingOn()) {
        TraceLine(" Pos: " + std::to_string(progress) + " / Msg: " + std::to_string(code) + " - " +
                  std::string(message) + "\n");
    }

    // Port reports carry the COM number as their code; they are known by their text, or as a
    // progress-only repeat of such a report.
    if (IsPortText(message)) {
        d.lastPortCode.store(code);
        d.PortReport(code);
        return 0;
    }
    if (message.empty() && code == d.lastPortCode.load()) {
        d.PortReport(code);
        return 0;
    }
    if (!message.empty()) d.lastPortCode.store(kNoPortCode);
    if (code >= kFirstComPort && code <= kLastComPort) {
        d.PortReport(code);
        return 0;
    }

    const CodeRow* row = FindRow(code);
    if (row == nullptr) {
        if (code < 100) return 0;  // a negative code means nothing to the wizard
        {
            std::lock_guard<std::mutex> lock(shared.stringsLock);
            shared.msgLine[0] = "Default Error";
            shared.msgLine[1] = "Lib Callback";
            shared.state.store(kStateEnd);
        }
        TraceLine("Callback default Error!\n");
        return 0;
    }

    std::string trace;
    bool repaint = false;
    {
        std::lock_guard<std::mutex> lock(shared.stringsLock);
        if (row->extra == Extra::kOnlyPastWarning && shared.state.load() <= kStateWarning) return 0;
        SetLines(shared, row->firstLine, row->lineCount);
        if (row->statusText != nullptr) {
            shared.statusInfoShown.store(1);
            std::string& field = shared.*(row->statusText);
            if (row->fixedText != nullptr) {
                field = row->fixedText;
            } else {
                CopyVersionText(field, message);
            }
        }
        switch (row->extra) {
        case Extra::kNone:
        case Extra::kOnlyPastWarning:
            break;
        case Extra::kPhoneHasNewer:
            shared.phoneHasNewer.store(1);
            break;
        case Extra::kSameVersionAsked:
            shared.sameVersionAsked.store(1);
            break;
        case Extra::kLibraryVersion:
            trace = "Library version: " + std::string(message) + "\n";
            break;
        case Extra::kDownloadStarted:
            repaint = true;
            break;
        case Extra::kDownloadSuccessful:
            shared.msgLine[0].clear();
            break;
        case Extra::kCustomisationKind:
            if (message.find("CEFS") != std::string_view::npos) shared.fullEraseWarning.store(1);
            break;
        }
        if (row->initFailed) shared.initFailed.store(1);
        if (row->state != kNoState) shared.state.store(row->state);
        // After the state, so the repaint it asks for shows the new page.
        if (repaint) shared.repaintRequested.store(1);
    }
    if (!trace.empty()) TraceLine(trace);
    return 0;
}

int64_t EngineGlue::LibCallbackEntry(int progress, int code, const char* text) {
    // Counted before the glue is looked up, so a glue being destroyed waits for this report.
    entriesRunning.fetch_add(1);
    // Nothing may unwind into the engine's C code.
    try {
        if (EngineGlue* glue = currentGlue.load()) glue->LibCallback(progress, code, text);
    } catch (...) {
    }
    entriesRunning.fetch_sub(1);
    return 0;
}

}  // namespace enduser
