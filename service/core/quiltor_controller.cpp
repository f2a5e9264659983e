#include "quiltor/quiltor_controller.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include "callback_table.h"
#include "platform/clock.h"
#include "quiltor/auto_destruction.h"
#include "quiltor/color_word.h"
#include "quiltor/worker_threads.h"

namespace quiltor {

namespace {

constexpr int kPollPeriodMs = 4000;
constexpr int kSwitchPollPeriodMs = 1000;
constexpr int kComChoicePollMs = 100;
constexpr int kRefusedUpdatePollMs = 10000;
constexpr int kBlinkMs = 500;

// The engine's callback carries no context: it reaches the controller made last.
std::atomic<QuiltorController*> g_current{nullptr};

std::string CurrentDirectory() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

}  // namespace

std::string WindowTitle(std::string_view prefix, bool versionRead, int major, int minor, int build,
                        int instanceNumber) {
    std::string title(prefix);
    if (versionRead) title += std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
    title += " ";
    if (instanceNumber > 1) title += " :" + std::to_string(instanceNumber);
    return title;
}

int ComPortOf(const std::string& comText) {
    int port = 0;
    const char* end = comText.data() + comText.size();
    const auto [next, error] = std::from_chars(comText.data(), end, port);
    if (comText.empty() || error != std::errc() || next != end || port < 1 || port > 99) return 0;
    return port;
}

struct QuiltorController::Impl {
    ServiceEngineApi& engine;
    QuiltorView& view;
    PollTimer& timer;
    PortSlots* slots;
    ComPortSource& ports;
    ControllerOptions options;
    bool autoDestruction;
    bool autoDownload;

    // The flags the view's thread and the workers share.
    std::atomic<bool> pollingEnabled{true};
    std::atomic<bool> phoneReady{false};
    std::atomic<bool> phoneAbsent{true};
    std::atomic<bool> updateSucceeded{false};
    std::atomic<bool> engineUsed{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> updateRunning{false};

    // The critical section: engine calls never overlap.
    std::mutex engineMutex;

    // What the callback changes, changed at once under this lock.
    mutable std::mutex stateMutex;
    std::string comText;
    std::string typedComText;
    std::string imei;
    int modelIndex = 0;
    std::string previousText;
    int lastCode = 0;
    PathTable storedPaths;

    // The workers: one thread per poll, per update, and the close sequence's.
    WorkerThreads workers;

    Impl(ServiceEngineApi& e, QuiltorView& v, PollTimer& t, PortSlots* s, ComPortSource& p, ControllerOptions o)
        : engine(e),
          view(v),
          timer(t),
          slots(s),
          ports(p),
          options(std::move(o)),
          autoDestruction(options.commandSwitch == CommandSwitch::AutoDestruction),
          autoDownload(options.commandSwitch == CommandSwitch::AutoDownload) {
        // The dialog goes back to the work folder after a file dialog; a relative name would not lead there.
        const std::string& folder = options.workFolder;
        if (!folder.empty() && folder.front() != '/') options.workFolder = CurrentDirectory() + "/" + folder;
    }

    int PollPeriod() const { return autoDestruction || autoDownload ? kSwitchPollPeriodMs : kPollPeriodMs; }

    // The dialog data exchange of a tick or an update request: the edit field's text is the COM text.
    void ExchangeComText() {
        std::lock_guard lock(stateMutex);
        comText = typedComText;
    }

    void DeleteStoredFiles() {
        std::vector<std::string> paths;
        std::string phoneImei;
        {
            std::lock_guard lock(stateMutex);
            paths = storedPaths.Paths();
            phoneImei = imei;
        }
        DeleteCleanupFiles(StoredFilesToDelete(options.workFolder, paths, phoneImei));
    }

    void CloseSequence(CloseKind kind) {
        workers.WaitForWorkers();
        // A worker that ended while closing was marked may have re-armed the timer.
        timer.Kill();
        const bool closeButton = kind == CloseKind::CloseButton;
        if (closeButton) platform::PauseFor(platform::Millis(800));
        if (engineUsed) {
            std::lock_guard lock(engineMutex);
            engine.BeforeExit();
        }
        if (closeButton) platform::PauseFor(platform::Millis(200));
        if (autoDestruction && kind != CloseKind::Escape) {
            {
                std::lock_guard lock(stateMutex);
                storedPaths.Clear();
            }
            DeleteCleanupFiles(ExitFilesToDelete(options.workFolder, options.ownProgramPath));
        }
        view.CloseFinished(closeButton ? kResultOk : kResultCancel);
    }
};

QuiltorController::QuiltorController(ServiceEngineApi& engine, QuiltorView& view, PollTimer& timer, PortSlots* slots,
                                     ComPortSource& ports, ControllerOptions options)
    : impl_(std::make_unique<Impl>(engine, view, timer, slots, ports, std::move(options))) {
    g_current.store(this);
}

QuiltorController::~QuiltorController() {
    impl_->workers.JoinAll();
    QuiltorController* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

void QuiltorController::OnInitDialog() {
    impl_->view.SetStatusColor(kPurple);
    impl_->view.SetStatusText("Connecting...");
    impl_->engine.SetCallBack(&QuiltorController::CallbackEntry);
    OnTimer();
}

void QuiltorController::OnTimer() {
    Impl& d = *impl_;
    if (d.closing) return;
    d.ExchangeComText();
    if (d.autoDestruction && d.phoneReady) {
        OnUpdate();
        return;
    }
    if (d.autoDestruction && d.updateSucceeded) {
        d.DeleteStoredFiles();
        d.view.PostClose();
        return;
    }
    if (d.pollingEnabled && d.autoDownload && d.phoneReady && d.phoneAbsent) {
        OnUpdate();
        return;
    }
    d.timer.Kill();
    if (d.pollingEnabled) d.workers.Start([this] { PollThreadProc(); });
}

void QuiltorController::PollThreadProc() {
    Impl& d = *impl_;
    std::unique_lock engineLock(d.engineMutex);
    // A poll that waited for the engine while the dialog began to close leaves it alone.
    if (d.closing) return;
    d.engineUsed = true;
    d.updateSucceeded = false;
    d.phoneReady = false;
    std::string comText;
    {
        std::lock_guard lock(d.stateMutex);
        comText = d.comText;
    }
    if (d.engine.Initialization(ComPortOf(comText)) < 0) {
        d.phoneAbsent = true;
    } else {
        if (d.pollingEnabled) {
            d.view.SetStatusColor(kGreen);
            d.view.SetStatusText("Ready to update");
        }
        // An update waiting for this poll keeps its button disabled.
        if (!d.updateRunning) d.view.EnableUpdate(true);
        d.phoneReady = true;
    }
    engineLock.unlock();
    if (!d.closing) d.timer.Set(d.PollPeriod());
}

void QuiltorController::OnUpdate() {
    Impl& d = *impl_;
    // One update at a time, and none once the dialog closes.
    if (d.closing || d.updateRunning) return;
    d.pollingEnabled = false;
    const bool clash = d.slots != nullptr && d.slots->HasPortClash();
    if (clash) d.view.ShowMessage("More than 1 instances use the same comm port");
    if (clash || !d.phoneReady) {
        d.pollingEnabled = true;
        d.timer.Set(kRefusedUpdatePollMs);
        return;
    }
    // Not ready any more, so a tick before the worker begins cannot start a second update.
    d.phoneReady = false;
    d.view.EnableUpdate(false);
    d.view.EnableCloseAndCom(false);
    d.ExchangeComText();
    d.updateRunning = true;
    d.workers.Start([this] { UpdateThreadProc(); });
}

void QuiltorController::UpdateThreadProc() {
    Impl& d = *impl_;
    d.view.SetStatusColor(kPurple);
    d.view.SetStatusText("Connecting...");
    std::unique_lock engineLock(d.engineMutex);
    d.engineUsed = true;
    d.view.SetStatusColor(kGreen);
    d.view.SetStatusText("Updating...");
    d.view.StartStatusBlink(kGreen, kLightGreen, kBlinkMs);
    d.updateSucceeded = false;
    d.phoneReady = false;
    const int result = d.engine.Update();
    d.view.StopStatusBlink();
    if (result < 0) d.view.SetStatusColor(kRed);
    if (result == 0) {
        d.view.AddLine("SW update completed successfully", LineImage::Information);
        if (d.autoDestruction) d.view.AddLine("Closing ...", LineImage::Information);
        d.view.SetStatusText("Done, you can disconnect phone");
        d.updateSucceeded = true;
        d.phoneAbsent = false;
        d.view.SetProgress(100);
        d.view.ScrollToEnd();
    }
    d.view.EnableCloseAndCom(true);
    d.view.EnableUpdate(true);
    // The engine call has returned: a close may begin now, and it waits for this thread's end.
    d.updateRunning = false;
    engineLock.unlock();
    if (d.closing) return;
    d.pollingEnabled = true;
    d.timer.Set(d.PollPeriod());
}

std::vector<int> QuiltorController::OnDropDownCom() {
    impl_->pollingEnabled = false;
    std::vector<int> list;
    for (int port : impl_->ports.ListPhonePorts())
        if (port >= 1 && port <= 99) list.push_back(port);
    return list;
}

void QuiltorController::OnSelChangeCom(const std::string& comText) {
    Impl& d = *impl_;
    if (d.closing) return;
    d.pollingEnabled = false;
    {
        std::lock_guard lock(d.stateMutex);
        d.comText = comText;
        d.typedComText = comText;
    }
    d.phoneAbsent = false;
    d.updateSucceeded = false;
    d.pollingEnabled = true;
    d.timer.Set(kComChoicePollMs);
}

void QuiltorController::SetTypedComText(const std::string& comText) {
    std::lock_guard lock(impl_->stateMutex);
    impl_->typedComText = comText;
}

bool QuiltorController::RequestClose(CloseKind kind) {
    Impl& d = *impl_;
    // Never while an update runs: the process must not end with the phone half written.
    if (d.updateRunning) return false;
    if (d.closing.exchange(true)) return true;
    d.pollingEnabled = false;
    d.timer.Kill();
    // The rest waits for a poll inside the engine, so it runs off the view's thread.
    d.workers.StartClose([this, kind] { impl_->CloseSequence(kind); });
    return true;
}

bool QuiltorController::UpdateRunning() const { return impl_->updateRunning; }

int64_t QuiltorController::ServiceCallback(int progress, int code, const char* text) {
    Impl& d = *impl_;
    QuiltorView& view = d.view;
    view.SetProgress(progress);
    const std::string message = text != nullptr ? text : "";
    detail::CodeEffect effect;
    int modelIndex = 0;
    bool portReported = false;
    {
        std::lock_guard lock(d.stateMutex);
        const bool repeated = message.empty() || message == d.previousText || code == d.lastCode;
        if (repeated) {
            // A question not asked is refused: the engine must not take its own "*.brt" back.
            if (code == 980 && text != nullptr) const_cast<char*>(text)[0] = '\0';
            return 0;
        }
        d.previousText = message;
        d.lastCode = code;
        if (code >= 1 && code <= 99) {
            portReported = true;
            d.comText = d.typedComText = std::to_string(code);
            if (d.slots != nullptr) d.slots->SetPort(static_cast<uint32_t>(code));
        }
        effect = detail::EffectOf(code, message, d.autoDestruction);
        if (effect.picture) modelIndex = d.modelIndex = ModelIndexOf(message);
        if (effect.imei) d.imei = message;
        if (effect.storePath && d.autoDestruction && !d.phoneReady) d.storedPaths.Add(message);
    }
    if (portReported) view.ShowComText(std::to_string(code));
    if (effect.hasLine) view.AddLine(effect.line, effect.image);
    if (effect.picture) view.ShowPicture(modelIndex);
    if (effect.error) view.SetStatusColor(kRed);
    if (effect.statusText != nullptr) view.SetStatusText(effect.statusText);
    if (effect.error) view.EnableUpdate(false);
    if (effect.question) {
        const std::string before = CurrentDirectory();
        const std::string answer = ImeiAnswerText(view.AskImeiRestore());
        // The engine's text is its own writable buffer of 1,024 bytes; the answer fits with its end.
        char* buffer = const_cast<char*>(text);
        const size_t length = std::min(answer.size(), kPathTextBytes);
        std::memcpy(buffer, answer.data(), length);
        buffer[length] = '\0';
        // A file dialog may have moved the current directory; the engine works in the work folder.
        if (!d.options.workFolder.empty() && CurrentDirectory() != before) {
            [[maybe_unused]] const int ignored = ::chdir(d.options.workFolder.c_str());
        }
    }
    view.ScrollToEnd();
    return 0;
}

int64_t QuiltorController::CallbackEntry(int progress, int code, const char* text) {
    QuiltorController* current = g_current.load();
    return current != nullptr ? current->ServiceCallback(progress, code, text) : 0;
}

void QuiltorController::WaitForWorkers() { impl_->workers.WaitForWorkersAndClose(); }

QuiltorController::Snapshot QuiltorController::State() const {
    const Impl& d = *impl_;
    std::lock_guard lock(d.stateMutex);
    return Snapshot{d.pollingEnabled, d.phoneReady,   d.phoneAbsent, d.updateSucceeded,
                    d.engineUsed,     d.closing,      d.comText,     d.imei,
                    d.modelIndex,     d.storedPaths.Paths()};
}

}  // namespace quiltor
