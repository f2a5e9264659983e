/*
 * Drives a service dialog's engine from worker threads so that the view's thread does not wait for
 * engine calls. A timer tick starts a poll, and a poll that reaches the phone sets phoneReady,
 * which an update or NV run needs before it may begin. Runs share one path: BeginBusy claims the
 * dialog, RunBusy makes the engine call on a worker, then the controls and the timer are restored.
 * Engine messages come back through a static callback that updates the shared state first and the
 * view afterwards. Closing is refused during a run and otherwise waits for the workers before the
 * engine is told to exit.
 */
#include "quiltor/sheet_controller.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "quiltor/auto_destruction.h"
#include "quiltor/color_word.h"
#include "quiltor/worker_threads.h"

namespace quiltor {

namespace {

constexpr int kPollPeriodMs = 4000;
constexpr int kComChoiceDelayMs = 100;
constexpr int kNvCancelDelayMs = 1000;
constexpr int kBlinkMs = 500;

// The callback has no context argument, so messages go to the controller constructed last.
std::atomic<ServiceSheetController*> g_current{nullptr};

// One run of the busy worker: an update or an NV backup/restore.
struct BusyJob {
    std::string busyText;
    // Below 0 is failure and turns the status red; 0 is success; a positive result gets neither
    // the red status nor the success lines.
    std::function<int()> call;
    bool update = false;      // success adds the update's lines and status
    std::string successLine;  // for an NV backup/restore
};

}  // namespace

struct ServiceSheetController::Impl {
    SheetEngineApi& engine;
    SheetView& view;
    PollTimer& timer;
    PortSlots* slots;

    std::mutex engineMutex;  // the critical section: one engine call at a time
    // Guards the plain fields from controls to paths. It may be taken while engineMutex is held,
    // never the other way round, and it is released before the view is called.
    mutable std::mutex stateMutex;
    SheetControls controls;
    SheetMessageTable messages;
    std::string comText;
    // The edit field's current text. It becomes comText at the next tick or when an update starts.
    std::string typedComText;
    bool programmerKnown = false;
    // A slot number in paths, not a row of the displayed list.
    int programmerIndex = 0;
    // Keeps the version check from repeating at every tick. A failed poll or a changed AMSS path
    // clears it.
    bool swVersionChecked = false;
    std::vector<std::string> paths = std::vector<std::string>(kSheetPathSlots);

    std::atomic<bool> pollingEnabled{true};
    std::atomic<bool> phoneReady{false};
    std::atomic<bool> phoneAbsent{true};
    std::atomic<bool> updateSucceeded{false};
    std::atomic<bool> engineUsed{false};
    std::atomic<bool> closing{false};
    // Held from BeginBusy until RunBusy or CancelNv ends the run; while it is set, new runs, polls
    // and close requests are refused.
    std::atomic<bool> busy{false};
    std::atomic<bool> pollRunning{false};

    WorkerThreads workers;  // the poll, update, NV and version-check workers and the close run

    Impl(SheetEngineApi& e, SheetView& v, PollTimer& t, PortSlots* s, SheetControls c)
        : engine(e), view(v), timer(t), slots(s), controls(std::move(c)) {}

    // The lock ends before the view call: std::mutex is not recursive, so a view that read
    // Controls() from there would deadlock.
    void SetNvButtons(bool enabled) {
        {
            std::lock_guard lock(stateMutex);
            controls.nvButtonsEnabled = enabled;
        }
        view.EnableNvButtons(enabled);
    }
    bool AutoBackup() const {
        std::lock_guard lock(stateMutex);
        return controls.autoBackup;
    }
    int ComPort() const {
        std::lock_guard lock(stateMutex);
        return ComPortOf(comText);
    }

    // The refusal test of an update or NV request; true when it may go on, with the controls
    // disabled and the busy flag set.
    bool BeginBusy() {
        if (closing || busy) return false;
        pollingEnabled = false;
        const bool clash = slots != nullptr && slots->HasPortClash();
        if (clash) view.ShowMessage("More than 1 instances use the same comm port");
        // A phone that is not ready is refused without a message; only a port clash shows one.
        if (clash || !phoneReady) {
            pollingEnabled = true;
            return false;
        }
        // Cleared before the worker begins, so a tick in between cannot start a second run.
        phoneReady = false;
        // Set before the buttons are disabled, so a poll that finishes from here on sees the flag
        // and does not enable them again.
        busy = true;
        view.EnableUpdate(false);
        view.EnableCloseAndCom(false);
        SetNvButtons(false);
        return true;
    }

    void EndBusyControls() {
        view.EnableCloseAndCom(true);
        view.EnableUpdate(true);
        // With automatic backup on, the NV buttons stay disabled after the run as well.
        SetNvButtons(!AutoBackup());
    }

    void RunBusy(const BusyJob& job) {
        view.SetStatusColor(kPurple);
        view.SetStatusText("Connecting...");
        {
            // A poll may still hold the engine; until it lets go, the status stays at
            // "Connecting...".
            std::lock_guard engineLock(engineMutex);
            engineUsed = true;
            view.SetStatusColor(kGreen);
            view.SetStatusText(job.busyText);
            view.StartStatusBlink(kGreen, kLightGreen, kBlinkMs);
            updateSucceeded = false;
            // Cleared a second time because a poll that was inside the engine when BeginBusy ran
            // may have set it again.
            phoneReady = false;
            const int r = job.call();
            view.StopStatusBlink();
            if (r < 0) view.SetStatusColor(kRed);
            if (r == 0 && job.update) {
                view.AddLine("SW update completed successfully", LineImage::Information);
                view.SetStatusText("Done, you can disconnect phone");
                updateSucceeded = true;
                phoneAbsent = false;
                view.SetProgress(100);
                view.ScrollToEnd();
            } else if (r == 0) {
                view.AddLine(job.successLine, LineImage::Information);
                view.ScrollToEnd();
            }
            EndBusyControls();
        }
        // Both flags must be reset before the timer is set. A tick kills the timer before it tests
        // them, so one that found polling off or a run busy would start no poll, and nothing would
        // set the timer again.
        pollingEnabled = true;
        busy = false;
        if (!closing) timer.Set(kPollPeriodMs);
    }

    void StartBusy(BusyJob job) {
        workers.Start([this, job = std::move(job)] { RunBusy(job); });
    }

    void RefillProgrammers() {
        std::vector<ProgrammerEntry> entries;
        int row;
        {
            std::lock_guard lock(stateMutex);
            entries = ProgrammerEntries(paths);
            row = ProgrammerRow(entries, programmerIndex);
            // The list may no longer hold the remembered slot, so the slot of the row actually
            // selected is taken over: row 1 with slot 5 stores 5. A negative row leaves the old
            // choice in place.
            if (row >= 0) programmerIndex = entries[static_cast<size_t>(row)].slot;
        }
        view.ShowProgrammers(entries, row);
    }
};

ServiceSheetController::ServiceSheetController(SheetEngineApi& engine, SheetView& view, PollTimer& timer,
                                               PortSlots* slots, SheetControls controls)
    : impl_(std::make_unique<Impl>(engine, view, timer, slots, std::move(controls))) {
    g_current = this;
}

ServiceSheetController::~ServiceSheetController() {
    // Set before joining, so that workers finishing now do not set the timer again.
    impl_->closing = true;
    // The workers use Impl through plain pointers and references, so they must end before impl_ is
    // destroyed.
    impl_->workers.JoinAll();
    ServiceSheetController* self = this;
    // Clears the pointer only if it still names this object; a controller made later keeps
    // receiving its messages.
    g_current.compare_exchange_strong(self, nullptr);
}

void ServiceSheetController::OnInitDialog(const std::string& warning) {
    impl_->view.SetStatusColor(kPurple);
    impl_->view.SetStatusText("Connecting...");
    // Registered before the first tick, so that messages from the first poll already find their
    // way here.
    impl_->engine.SetCallBack(&ServiceSheetController::CallbackEntry);
    if (!warning.empty()) impl_->view.AddLine(warning, LineImage::Warning);
    OnTimer();
}

void ServiceSheetController::OnTimer() {
    Impl& d = *impl_;
    if (d.closing) return;
    std::string amss;
    bool emergency;
    {
        std::lock_guard lock(d.stateMutex);
        d.comText = d.typedComText;
        const auto& row = d.controls.images[kAmssImage];
        // phoneReady comes from an earlier poll, so the check starts at the first tick after the
        // phone answered, provided the AMSS row is ticked and has a path.
        if (d.phoneReady && !d.swVersionChecked && row.ticked && !IsBlank(row.path)) {
            d.swVersionChecked = true;
            amss = row.path;
        }
        emergency = d.controls.emergency;
    }
    if (!amss.empty()) CheckSwVersion(amss);
    // With "Emergency download" the timer keeps ticking but starts no poll.
    if (emergency) return;
    // The timer rests while a poll runs; the poll sets it again when it ends, so polls are spaced
    // from end to start.
    d.timer.Kill();
    // The exchange must stay last. If it ran while polling was off or a run was busy, pollRunning
    // would stay true with no worker to clear it, and no poll would ever start again.
    if (!d.pollingEnabled || d.busy || d.pollRunning.exchange(true)) return;
    d.workers.Start([this] {
        PollThreadProc();
        impl_->pollRunning = false;
    });
}

void ServiceSheetController::PollThreadProc() {
    Impl& d = *impl_;
    d.engineUsed = true;
    {
        std::lock_guard engineLock(d.engineMutex);
        d.updateSucceeded = false;
        d.phoneReady = false;
        // ComPort() gives 1 to 99, or 0 when the text is anything else: "7" gives 7, "100" and
        // "COM7" give 0.
        const int r = d.engine.Initialization(d.ComPort());
        if (r < 0) {
            d.phoneAbsent = true;
            {
                std::lock_guard lock(d.stateMutex);
                // The next phone to answer gets its own version check.
                d.swVersionChecked = false;
            }
            d.view.ShowProgrammers({}, -1);
        } else {
            // Tested again because a run or an opened COM list may have turned polling off during
            // the engine call; their status must not be overwritten.
            if (d.pollingEnabled) {
                d.view.SetStatusColor(kGreen);
                d.view.SetStatusText("Ready to update");
            }
            bool known;
            {
                std::lock_guard lock(d.stateMutex);
                known = d.programmerKnown;
            }
            // A run waiting for this poll keeps "Update" disabled.
            if (known && !d.busy) d.view.EnableUpdate(true);
            d.phoneReady = true;
            if (!d.AutoBackup() && !d.busy) d.SetNvButtons(true);
            d.RefillProgrammers();
        }
    }
    if (!d.closing) d.timer.Set(kPollPeriodMs);
}

void ServiceSheetController::OnUpdate() {
    Impl& d = *impl_;
    if (!d.BeginBusy()) return;
    DeveloperArgs args;
    {
        std::lock_guard lock(d.stateMutex);
        d.comText = d.typedComText;
        // The arguments are copied here, on the caller's thread, so later changes to the controls
        // do not reach a run already started.
        args = CollectDeveloperArgs(d.controls, ComPortOf(d.comText), d.programmerIndex);
    }
    BusyJob job;
    job.busyText = "Updating...";
    job.update = true;
    job.call = [&engine = d.engine, args] { return engine.UpdateDeveloper(args); };
    d.StartBusy(std::move(job));
}

// On success the dialog is left busy with its buttons disabled. The caller must follow with
// StartNv or CancelNv; without one of them, updates, polls and closing stay blocked.
std::optional<NvPlan> ServiceSheetController::OnNvButton(bool restore) {
    Impl& d = *impl_;
    if (!d.BeginBusy()) return std::nullopt;
    std::lock_guard lock(d.stateMutex);
    return PlanNvBackupRestore(restore, d.controls.method);
}

void ServiceSheetController::StartNv(const NvPlan& plan, const std::string& fileName) {
    Impl& d = *impl_;
    std::string code;
    {
        std::lock_guard lock(d.stateMutex);
        if (d.controls.spcEnabled) code = d.controls.code;
    }
    BusyJob job;
    job.busyText = plan.busyText;
    job.successLine = plan.successText;
    // Everything but the engine is captured by value, because the run outlives this call.
    job.call = [&engine = d.engine, plan, fileName, code] {
        return engine.NVItemBackupRestore(plan.restore, plan.method, fileName, code);
    };
    d.StartBusy(std::move(job));
}

// Undoes BeginBusy when no engine call follows. phoneReady is not restored, so a poll has to
// succeed before the next run can begin.
void ServiceSheetController::CancelNv() {
    Impl& d = *impl_;
    d.EndBusyControls();
    d.busy = false;
    d.pollingEnabled = true;
    if (!d.closing) d.timer.Set(kNvCancelDelayMs);
}

// Holds off new polls while the list is open; OnSelChangeCom turns them on again.
void ServiceSheetController::OnDropDownCom() { impl_->pollingEnabled = false; }

void ServiceSheetController::OnSelChangeCom(const std::string& comText) {
    Impl& d = *impl_;
    d.pollingEnabled = false;
    {
        std::lock_guard lock(d.stateMutex);
        d.comText = comText;
        // Both texts are set, since the next tick copies typedComText over comText and would
        // otherwise bring the old port back.
        d.typedComText = comText;
    }
    d.phoneAbsent = false;
    d.updateSucceeded = false;
    d.pollingEnabled = true;
    if (!d.closing) d.timer.Set(kComChoiceDelayMs);
}

void ServiceSheetController::SetTypedComText(const std::string& comText) {
    std::lock_guard lock(impl_->stateMutex);
    impl_->typedComText = comText;
}

void ServiceSheetController::OnProgrammerChosen(int slot) {
    std::lock_guard lock(impl_->stateMutex);
    impl_->programmerIndex = slot;
}

void ServiceSheetController::CheckSwVersion(const std::string& amssPath) {
    Impl& d = *impl_;
    if (d.closing) return;
    // The path is copied into the worker, which may have to wait for a poll or run to release the
    // engine.
    d.workers.Start([&d, amssPath] {
        d.engineUsed = true;
        std::lock_guard engineLock(d.engineMutex);
        d.engine.CheckSWVersion(amssPath);
    });
}

SheetControls ServiceSheetController::Controls() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->controls;
}

SheetControls ServiceSheetController::ChangeControls(const std::function<void(SheetControls&)>& change) {
    Impl& d = *impl_;
    std::lock_guard lock(d.stateMutex);
    const std::string amss = d.controls.images[kAmssImage].path;
    // Runs under stateMutex, so the change must not call Controls(), State() or another method
    // that takes the lock.
    change(d.controls);
    // The NV buttons stay off while a run has them disabled, whatever the box says.
    if (d.busy) d.controls.nvButtonsEnabled = false;
    // Replacing "a.mbn" with "b.mbn" makes a later tick check the new image.
    if (d.controls.images[kAmssImage].path != amss) d.swVersionChecked = false;
    return d.controls;
}

bool ServiceSheetController::RequestClose(CloseKind kind) {
    Impl& d = *impl_;
    if (d.busy) return false;
    // A repeated request reports success without starting a second close run.
    if (d.closing.exchange(true)) return true;
    d.pollingEnabled = false;
    d.timer.Kill();
    d.workers.StartClose([&d, kind] {
        // Nothing new starts once closing is set; the engine goes down after the last worker.
        d.workers.WaitForWorkers();
        const bool button = kind == CloseKind::CloseButton;
        // The close button waits 800 ms before and 200 ms after the engine's exit; other ways of
        // closing wait 100 ms each time.
        platform::PauseFor(platform::Millis(button ? 800 : 100));
        if (d.engineUsed) d.engine.BeforeExit();
        platform::PauseFor(platform::Millis(button ? 200 : 100));
        d.view.CloseFinished(button ? kResultOk : kResultCancel);
    });
    return true;
}

bool ServiceSheetController::Busy() const { return impl_->busy; }

int64_t ServiceSheetController::ServiceCallback(int progress, int code, const char* text) {
    Impl& d = *impl_;
    // Progress moves even for messages that are then suppressed.
    d.view.SetProgress(progress);
    const std::string message = text != nullptr ? text : "";
    SheetMessageEffect e;
    {
        // The lock covers only the state changes. AskQuestion below can wait for the user, and
        // holding the lock there would stall ticks and other callers.
        std::lock_guard lock(d.stateMutex);
        e = d.messages.Process(code, message);
        if (!e.shown) {
            if (e.clearAnswer && text != nullptr) const_cast<char*>(text)[0] = '\0';
            return 0;
        }
        // The edit field shows the port later; a tick before that must not take the old text back.
        if (e.comPort) d.comText = d.typedComText = std::to_string(*e.comPort);
        // A path beyond the engine's 1,023 bytes is not kept: cut, it would name another file.
        if (e.pathSlot && *e.pathSlot >= 0 && *e.pathSlot < kSheetPathSlots && message.size() <= kPathTextBytes)
            d.paths[static_cast<size_t>(*e.pathSlot)] = message;
        if (e.programmerKnown) d.programmerKnown = *e.programmerKnown;
        if (e.programmerIndex) d.programmerIndex = *e.programmerIndex;
    }
    if (e.comPort) {
        d.view.ShowComText(std::to_string(*e.comPort));
        if (d.slots != nullptr) d.slots->SetPort(static_cast<uint32_t>(*e.comPort));
    }
    if (e.programmerListEnabled) d.view.EnableProgrammerList(*e.programmerListEnabled);
    if (e.line) d.view.AddLine(*e.line, e.image);
    if (e.red) {
        d.view.SetStatusColor(kRed);
        // A later successful poll can enable the button again, once a programmer is known.
        d.view.EnableUpdate(false);
    }
    if (e.statusText) d.view.SetStatusText(*e.statusText);
    // The engine's text is writable for its questions (its own contract); shown texts are never
    // empty, so "1" and its terminator always fit.
    char* answer = const_cast<char*>(text);
    if (e.clearAnswer) answer[0] = '\0';
    if (e.question != SheetQuestion::None) {
        // The answer goes back in the engine's own buffer: "1" for yes, an empty text for no.
        if (d.view.AskQuestion(e.question))
            std::memcpy(answer, "1", 2);
        else
            answer[0] = '\0';
    }
    d.view.ScrollToEnd();
    return 0;
}

int64_t ServiceSheetController::CallbackEntry(int progress, int code, const char* text) {
    ServiceSheetController* current = g_current.load();
    return current != nullptr ? current->ServiceCallback(progress, code, text) : 0;
}

void ServiceSheetController::WaitForWorkers() { impl_->workers.WaitForWorkers(); }

ServiceSheetController::Snapshot ServiceSheetController::State() const {
    const Impl& d = *impl_;
    // The lock keeps the texts, index and paths consistent with each other; the atomic flags are
    // read one by one and may change in between.
    std::lock_guard lock(d.stateMutex);
    return {d.pollingEnabled, d.phoneReady,      d.phoneAbsent,     d.updateSucceeded, d.engineUsed,
            d.closing,        d.programmerKnown, d.programmerIndex, d.comText,         d.paths};
}

}  // namespace quiltor
