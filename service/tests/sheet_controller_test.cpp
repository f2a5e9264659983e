// The developer sheet's controller with a scripted engine, a recording view and timer: refusals,
// the developer entry points, the programmer list, the callback's effects and the close.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "quiltor/color_word.h"
#include "quiltor/sheet_controller.h"
#include "testsupport/test_env.h"

namespace quiltor {
namespace {

using namespace std::chrono_literals;

// Everything the fakes see, in order, as short texts.
class Journal {
public:
    // Tests and the controller's worker threads both write here, so every access takes the mutex.
    // The waiter searches the whole list again after each wake-up.
    void Add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    bool Has(const std::string& event) const {
        std::lock_guard lock(mutex_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }
    // Returns at once when the event is already in the list, so a worker that was faster than the
    // test is not missed. After ten seconds without it the answer is false, which the callers
    // assert on. Events removed by Clear no longer count.
    bool WaitFor(const std::string& event) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    }
    int Count(const std::string& event) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(events_.begin(), events_.end(), event));
    }
    // Position of the first occurrence, -1 when absent.
    int IndexOf(const std::string& event) const {
        std::lock_guard lock(mutex_);
        const auto it = std::find(events_.begin(), events_.end(), event);
        return it == events_.end() ? -1 : static_cast<int>(it - events_.begin());
    }
    // Forgets earlier events, so that a following Has, Count or IndexOf speaks only of what
    // happens from here on.
    void Clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    // Mutable because the const queries lock it too.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// Scripted engine: init decides what a poll finds and updateResult how an update ends. Calls go to
// the journal as text, except UpdateDeveloper, whose arguments are kept whole in updates so that a
// test can look at single fields once the workers are done.
class FakeEngine : public SheetEngineApi {
public:
    explicit FakeEngine(Journal& j) : journal(j) {}
    void SetCallBack(EngineCallbackFn fn) override { callback = fn; }
    // Two entries bracket the scripted part: the first tells a test that a poll is now inside the
    // engine, the second that it has left. Without a script the answer is -1, no phone.
    int Initialization(int port) override {
        journal.Add("init:" + std::to_string(port));
        const int r = init ? init() : -1;
        journal.Add("init-returned");
        return r;
    }
    int UpdateDeveloper(const DeveloperArgs& args) override {
        updates.push_back(args);
        return updateResult;
    }
    int CheckSWVersion(const std::string& amssPath) override {
        journal.Add("check:" + amssPath);
        return -1;
    }
    int NVItemBackupRestore(bool restore, NvMethod method, const std::string& file, const std::string& code) override {
        journal.Add("nv:" + std::to_string(restore) + ":" + std::to_string(static_cast<int>(method)) + ":" + file + ":" + code);
        return 0;
    }
    void BeforeExit() override { journal.Add("before-exit"); }
    // Sends a message through the registered callback, as the engine does.
    void Send(int code, const char* text) {
        // The controller can write an answer into the text it is given, so it gets a copy and
        // never a literal. The copy is only as long as the text and is gone after the call, so
        // tests of the answering codes call CallbackEntry with a buffer of their own. A callback
        // must have been registered, which OnInitDialog sees to.
        std::string buffer(text);
        callback(0, code, buffer.c_str());
    }

    Journal& journal;
    EngineCallbackFn callback = nullptr;
    // Runs on the controller's worker thread when a timer tick starts the poll, so whatever it
    // captures must stay alive until that poll has ended.
    std::function<int()> init;
    int updateResult = 0;
    std::vector<DeveloperArgs> updates;
};

// Turns each view call into one journal text. Scrolling leaves no entry, any colour but kRed is
// noted just as "colour", and the two blink colours are dropped, so tests can't tell those apart.
class RecordingView : public SheetView {
public:
    explicit RecordingView(Journal& j) : journal(j) {}
    void SetProgress(int percent) override { journal.Add("progress:" + std::to_string(percent)); }
    void AddLine(const std::string& text, LineImage image) override {
        journal.Add("line:" + std::to_string(static_cast<int>(image)) + ":" + text);
    }
    void ScrollToEnd() override {}
    void SetStatusText(const std::string& text) override { journal.Add("status:" + text); }
    void SetStatusColor(uint32_t colour) override { journal.Add(colour == kRed ? "red" : "colour"); }
    void StartStatusBlink(uint32_t, uint32_t, int ms) override { journal.Add("blink:" + std::to_string(ms)); }
    void StopStatusBlink() override { journal.Add("blink-stop"); }
    void EnableUpdate(bool on) override { journal.Add(std::string("update:") + (on ? "on" : "off")); }
    void EnableCloseAndCom(bool on) override { journal.Add(std::string("close:") + (on ? "on" : "off")); }
    void EnableNvButtons(bool on) override { journal.Add(std::string("nv-buttons:") + (on ? "on" : "off")); }
    void ShowComText(const std::string& text) override { journal.Add("com:" + text); }
    // Each entry gives its name and slot, then comes the selected row. Two files in slots 0 and 2
    // with the second selected give "programmers:a.hex@0,b.hex@2,#1"; an empty list without
    // selection gives "programmers:#-1".
    void ShowProgrammers(const std::vector<ProgrammerEntry>& entries, int row) override {
        std::string text = "programmers:";
        for (const auto& e : entries) text += e.name + "@" + std::to_string(e.slot) + ",";
        journal.Add(text + "#" + std::to_string(row));
    }
    void EnableProgrammerList(bool on) override { journal.Add(std::string("list:") + (on ? "on" : "off")); }
    void CloseFinished(int result) override { journal.Add("closed:" + std::to_string(result)); }
    void ShowMessage(const std::string& text) override { journal.Add("message:" + text); }
    bool AskQuestion(SheetQuestion q) override {
        journal.Add("question:" + std::to_string(static_cast<int>(q)));
        return answerYes;
    }
    Journal& journal;
    bool answerYes = true;
};

// Never fires by itself: it notes the requested delay, and the tests call OnTimer when they want a
// tick.
class FakeTimer : public PollTimer {
public:
    explicit FakeTimer(Journal& j) : journal(j) {}
    void Set(int ms) override { journal.Add("timer:" + std::to_string(ms)); }
    void Kill() override { journal.Add("timer:kill"); }
    Journal& journal;
};

class FakeSlots : public PortSlots {
public:
    void SetPort(uint32_t p) override { port = p; }
    bool HasPortClash() const override { return clash; }
    uint32_t port = 0;
    bool clash = false;
};

struct Rig {
    // The dialog's initialisation registers the callback and polls once (no phone); without it the
    // engine stays unused.
    explicit Rig(bool initialise = true)
        : engine(journal), view(journal), timer(journal), sheet(engine, view, timer, &slots, Start()) {
        if (!initialise) return;
        // No script is set yet, so this first poll answers -1. Waiting for it keeps its entries
        // from turning up in the middle of a test.
        sheet.OnInitDialog();
        sheet.WaitForWorkers();
    }
    // The code is set so that a test can see when it is handed to the engine: the Qcn restore
    // passes 482715, the Cnv backup an empty string.
    static SheetControls Start() {
        SheetControls c;
        c.code = "482715";
        return c;
    }
    // One poll that finds the phone, with the messages the engine sends during it.
    void ReadyPoll(std::function<void()> messages = {}) {
        // The messages are captured by value because the script stays installed after this
        // function returns, and later ticks run it again.
        engine.init = [this, messages] {
            if (messages) messages();
            return 0;
        };
        sheet.OnTimer();
        sheet.WaitForWorkers();
    }
    // The order of these members matters: the fakes hold references to the journal and the sheet
    // is built from the fakes, so the journal comes first and the sheet last. Destruction runs the
    // other way, and the sheet goes before anything it uses.
    Journal journal;
    FakeEngine engine;
    RecordingView view;
    FakeTimer timer;
    FakeSlots slots;
    ServiceSheetController sheet;
};

TEST(SheetController, UpdateRefusedUntilReadyThenRunsTheDeveloperEntry) {
    Rig r(false);
    r.sheet.OnInitDialog("a warning");
    r.sheet.WaitForWorkers();
    EXPECT_TRUE(r.journal.Has("line:1:a warning"));
    EXPECT_TRUE(r.journal.Has("init:0"));
    EXPECT_TRUE(r.sheet.State().phoneAbsent);

    // The sheet must stay as it was: polling still on, and no "close:off", which a started run
    // would have logged.
    r.sheet.OnUpdate();  // no phone: refused without a new poll time
    r.sheet.WaitForWorkers();
    EXPECT_TRUE(r.engine.updates.empty());
    EXPECT_TRUE(r.sheet.State().pollingEnabled);
    EXPECT_FALSE(r.journal.Has("close:off"));

    // The typed port replaces the 0 of the first poll in the next call of Initialization, and
    // later reaches the update as comPort.
    r.sheet.SetTypedComText("7");
    r.ReadyPoll([&] { r.engine.Send(904, "Phone in DOWNLOAD mode (EMERGENCY DL)"); });
    EXPECT_TRUE(r.journal.Has("init:7"));
    EXPECT_TRUE(r.journal.Has("status:Ready to update"));
    EXPECT_TRUE(r.journal.Has("update:on"));

    r.slots.clash = true;
    r.sheet.OnUpdate();
    EXPECT_TRUE(r.journal.Has("message:More than 1 instances use the same comm port"));
    EXPECT_TRUE(r.engine.updates.empty());

    r.slots.clash = false;
    r.sheet.ChangeControls([](SheetControls& c) { c.images[kPrimaryBootLoader] = {true, "/i/pbl.mbn"}; });
    // Drops what the polls logged, so the entries checked below can only come from the run itself.
    r.journal.Clear();
    r.sheet.OnUpdate();
    r.sheet.WaitForWorkers();
    // Stops the test here if the count is wrong, since the lines below index the first element.
    ASSERT_EQ(r.engine.updates.size(), 1u);
    EXPECT_EQ(r.engine.updates[0].comPort, 7);
    EXPECT_EQ(r.engine.updates[0].images[kPrimaryBootLoader], "/i/pbl.mbn");
    EXPECT_EQ(r.engine.updates[0].nvMethod, 1);
    // Only the presence of these entries is checked, not their order. The last one arms the next
    // poll, four seconds after the run.
    for (const char* e : {"close:off", "nv-buttons:off", "status:Updating...", "blink:500",
                          "line:0:SW update completed successfully", "status:Done, you can disconnect phone",
                          "progress:100", "close:on", "timer:4000"})
        EXPECT_TRUE(r.journal.Has(e)) << e;
    EXPECT_FALSE(r.sheet.Busy());

    // The engine's placeholder answers -1: red, no success line.
    r.engine.updateResult = -1;
    // OnUpdate refuses without a phone, so the sheet is made ready again before the failing run.
    r.ReadyPoll();
    r.journal.Clear();
    r.sheet.OnUpdate();
    r.sheet.WaitForWorkers();
    EXPECT_TRUE(r.journal.Has("red"));
    EXPECT_FALSE(r.journal.Has("line:0:SW update completed successfully"));
    EXPECT_TRUE(r.journal.Has("update:on"));
}

TEST(SheetController, NvBackupAndRestore) {
    Rig r;
    // Has to come before the poll, which looks at the auto backup setting when it decides whether
    // to enable the buttons.
    r.sheet.ChangeControls([](SheetControls& c) {
        ToggleAutoBackup(c);
        ChooseMethod(c, NvMethod::Brt);
    });
    r.ReadyPoll();
    EXPECT_TRUE(r.journal.Has("nv-buttons:on"));  // re-enabled by the poll, auto backup being clear

    // False asks for a backup, true for a restore. A returned plan already makes the sheet busy,
    // before any engine call: closing is refused and the buttons are off until the plan is passed
    // to StartNv or given up with CancelNv.
    auto plan = r.sheet.OnNvButton(false);
    ASSERT_TRUE(plan.has_value());
    EXPECT_TRUE(plan->asksFile);
    EXPECT_TRUE(r.sheet.Busy());
    EXPECT_FALSE(r.sheet.RequestClose(ServiceSheetController::CloseKind::Escape));
    // An empty change is a way to read the resulting state.
    EXPECT_FALSE(r.sheet.ChangeControls([](SheetControls&) {}).nvButtonsEnabled);
    r.sheet.CancelNv();  // the file dialog declined
    EXPECT_TRUE(r.journal.Has("timer:1000"));
    EXPECT_FALSE(r.sheet.Busy());
    EXPECT_FALSE(r.sheet.OnNvButton(true).has_value()) << "the phone is not ready after a cancelled choice";

    // The cancelled choice left the phone not ready, so each further operation needs a new poll
    // first.
    r.ReadyPoll();
    r.sheet.ChangeControls([](SheetControls& c) { ChooseMethod(c, NvMethod::Qcn); });
    plan = r.sheet.OnNvButton(true);
    ASSERT_TRUE(plan.has_value());
    r.sheet.StartNv(*plan, "/b/x.qcn");
    r.sheet.WaitForWorkers();
    // Restore is 1, Qcn is 3, then the chosen file and the code from Start.
    EXPECT_TRUE(r.journal.Has("nv:1:3:/b/x.qcn:482715"));
    EXPECT_TRUE(r.journal.Has("status:Restoring..."));
    EXPECT_TRUE(r.journal.Has("line:0:Restore completed successfully"));

    r.ReadyPoll();
    r.sheet.ChangeControls([](SheetControls& c) { ChooseMethod(c, NvMethod::Cnv); });
    plan = r.sheet.OnNvButton(false);
    ASSERT_TRUE(plan.has_value());
    EXPECT_FALSE(plan->asksFile);
    r.sheet.StartNv(*plan, "");
    r.sheet.WaitForWorkers();
    EXPECT_TRUE(r.journal.Has("nv:0:1::"));  // CNV: no file, SPC off so no code
}

TEST(SheetController, PollFillsTheProgrammerListAndUpdateNeedsAProgrammer) {
    Rig r;
    r.ReadyPoll([&] {
        // The slot is the message code less 935, so these go to slots 0, 1 and 2. The text file is
        // left out of the list but its slot is not closed up, and the extension matches in
        // capitals too.
        r.engine.Send(935, "/w/nprg6275.hex");
        r.engine.Send(936, "/w/readme.txt");
        r.engine.Send(937, "/w/nprg6250sec.HEX");
    });
    EXPECT_TRUE(r.journal.Has("programmers:nprg6275.hex@0,nprg6250sec.HEX@2,#0"));
    EXPECT_FALSE(r.journal.Has("update:on"));
    EXPECT_EQ(r.sheet.State().storedPaths[2], "/w/nprg6250sec.HEX");

    // The engine names its programmer by slot, not by row: slot 2 is the second of the two listed
    // entries, hence row 1. The list is locked, and the names sent in the earlier poll are still
    // there although this one sends none.
    r.ReadyPoll([&] { r.engine.Send(927, "2"); });
    EXPECT_TRUE(r.journal.Has("list:off"));
    EXPECT_TRUE(r.journal.Has("programmers:nprg6275.hex@0,nprg6250sec.HEX@2,#1"));
    EXPECT_TRUE(r.journal.Has("update:on"));
    EXPECT_EQ(r.sheet.State().programmerIndex, 2);

    // A poll that waited for the engine while a run began leaves "Update" disabled.
    const auto plan = r.sheet.OnNvButton(false);
    ASSERT_TRUE(plan.has_value());
    r.journal.Clear();
    // Called directly on the test's thread while the plan above keeps the sheet busy, which gives
    // the overlap without depending on thread timing.
    r.sheet.PollThreadProc();
    EXPECT_FALSE(r.journal.Has("update:on"));
    r.sheet.CancelNv();

    // A poll that loses the phone empties the list. The journal was cleared above, so the empty
    // list can't be the one from an earlier poll.
    r.engine.init = [] { return -1; };
    r.sheet.OnTimer();
    r.sheet.WaitForWorkers();
    EXPECT_TRUE(r.journal.Has("programmers:#-1"));
}

TEST(SheetController, CallbackPortPathsAndAnswers) {
    Rig r;
    r.sheet.SetTypedComText("7");  // typed before the engine found the phone elsewhere
    // The engine's port wins over the typed 7: the port slot, the shown text and the next poll all
    // take 5.
    r.engine.Send(5, "Phone connected on port: 5");
    EXPECT_EQ(r.slots.port, 5u);
    EXPECT_TRUE(r.journal.Has("com:5"));
    EXPECT_TRUE(r.journal.Has("line:0:Phone connected on port: 5"));
    r.sheet.OnTimer();
    r.sheet.WaitForWorkers();
    EXPECT_TRUE(r.journal.Has("init:5"));

    // Code 950 less 935 gives index 15; the two long paths below go to 16 and 17 in the same way.
    r.engine.Send(950, "/w/partition.mbn");
    EXPECT_EQ(r.sheet.State().storedPaths[15], "/w/partition.mbn");
    // A path of the engine's 1,023 bytes is kept; a longer one is not, since cut it would name another file.
    const std::string fits = std::string(1019, 'a') + ".hex";
    r.engine.Send(951, fits.c_str());
    EXPECT_EQ(r.sheet.State().storedPaths[16], fits);
    // This path has 1,022 + 2 + 4 = 1,028 bytes, and a cut after 1,023 would also split the
    // two-byte character. The slot stays empty instead.
    r.engine.Send(952, (std::string(1022, 'a') + "\xC3\xA9.hex").c_str());
    EXPECT_EQ(r.sheet.State().storedPaths[17], "");

    // The callback answers by overwriting its text, so it needs a writable buffer. For 980, the
    // question for a backup file, the answer is empty, which the service engine takes as no file
    // chosen.
    char buffer[1024] = "*.brt";
    ServiceSheetController::CallbackEntry(10, 980, buffer);
    EXPECT_STREQ(buffer, "");
    // The buffer is filled anew before each question, so that an answer left from the one before
    // can't pass for a new one. Yes is written as "1", no as an empty text.
    std::strcpy(buffer, "mismatch");
    ServiceSheetController::CallbackEntry(10, 981, buffer);
    EXPECT_STREQ(buffer, "1");
    EXPECT_TRUE(r.journal.Has("question:1"));
    r.view.answerYes = false;
    std::strcpy(buffer, "uninitialised");
    ServiceSheetController::CallbackEntry(10, 982, buffer);
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(r.journal.Has("question:2"));
    // The same question again in a row is not asked, and the engine does not read its text back.
    r.view.answerYes = true;
    // Starts as "1", the text for yes, and the view would now say yes too. An empty result
    // therefore shows that the buffer was cleared without asking.
    std::strcpy(buffer, "1");
    ServiceSheetController::CallbackEntry(10, 982, buffer);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(r.journal.Count("question:2"), 1);
}

TEST(SheetController, CloseWaitsForThePollThenShutsTheEngineDown) {
    // Pauses are added up instead of slept. The sleeper is shared by the whole process, so it
    // lives outside the block, longer than the rig, and the previous one is put back at the end.
    platform::RecordingSleeper sleeper;
    platform::Sleeper* previous = platform::SetSleeper(&sleeper);
    {
        Rig r;
        // Removes the entries of the rig's first poll; otherwise the wait for "init:0" would end
        // at once and the count at the end would be 2.
        r.journal.Clear();
        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        // Holds the poll inside the engine until the test lets it go, so the close request surely
        // meets a running poll.
        r.engine.init = [&] {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
            return -1;
        };
        r.sheet.OnTimer();
        ASSERT_TRUE(r.journal.WaitFor("init:0"));
        EXPECT_TRUE(r.sheet.RequestClose(ServiceSheetController::CloseKind::CloseBox));
        // The second request is accepted but changes nothing: the result below is still 2, the
        // close box's, where the button alone gives 1.
        EXPECT_TRUE(r.sheet.RequestClose(ServiceSheetController::CloseKind::CloseButton));  // already closing
        EXPECT_FALSE(r.journal.Has("before-exit"));
        {
            // Set under the mutex, so the change can't fall between the script's check and its
            // wait and leave it sleeping.
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        // The close ends on another thread, so its last entry is awaited before the order and the
        // recorded pauses are read.
        ASSERT_TRUE(r.journal.WaitFor("closed:2"));
        EXPECT_LT(r.journal.IndexOf("init-returned"), r.journal.IndexOf("before-exit"));
        EXPECT_EQ(sleeper.total, 200ms);
        r.sheet.OnTimer();  // a tick after the close starts nothing
        EXPECT_EQ(r.journal.Count("init:0"), 1);
    }
    {
        platform::RecordingSleeper buttonSleeper;
        // A fresh recorder, so the 200 ms of the first close are not counted in the 1,000 ms
        // expected here.
        platform::SetSleeper(&buttonSleeper);
        Rig r(false);  // the engine never used: no shut-down
        EXPECT_TRUE(r.sheet.RequestClose(ServiceSheetController::CloseKind::CloseButton));
        ASSERT_TRUE(r.journal.WaitFor("closed:1"));
        EXPECT_FALSE(r.journal.Has("before-exit"));
        EXPECT_EQ(buttonSleeper.total, 1000ms);
    }
    platform::SetSleeper(previous);
}

TEST(SheetController, TickChecksTheAmssImageOnceWhileReady) {
    Rig r;
    r.sheet.ChangeControls([](SheetControls& c) { c.images[kAmssImage] = {true, "/i/amss.mbn"}; });
    r.ReadyPoll();
    // The image stays the same over three ready polls, so one check is enough, even though the
    // fake answers it with -1.
    r.ReadyPoll();
    r.ReadyPoll();
    EXPECT_EQ(r.journal.Count("check:/i/amss.mbn"), 1);
    r.sheet.ChangeControls([](SheetControls& c) { c.emergency = true; });
    r.journal.Clear();
    // The script from ReadyPoll would still report a phone, so a missing "init:0" means that the
    // tick did not ask the engine at all.
    r.sheet.OnTimer();
    r.sheet.WaitForWorkers();
    EXPECT_FALSE(r.journal.Has("init:0")) << "no poll while Emergency download is ticked";
    EXPECT_FALSE(r.journal.Has("check:/i/amss.mbn"));
}

// Uses the engine linked into the program instead of the fake. The three developer calls answer
// -1, the value the sheet shows in red after an update.
TEST(SheetController, LinkedEngineDeveloperEntriesAnswerMinusOne) {
    testsupport::TestEnv env;
    const std::string previous = std::filesystem::current_path().string();
    std::filesystem::current_path(env.dir().path());  // the engine's log stays in the test's folder
    auto engine = MakeLinkedSheetEngine();
    DeveloperArgs args;
    args.images[kAmssImage] = "/i/amss.mbn";
    EXPECT_EQ(engine->UpdateDeveloper(args), -1);
    EXPECT_EQ(engine->CheckSWVersion("/i/amss.mbn"), -1);
    EXPECT_EQ(engine->NVItemBackupRestore(true, NvMethod::Brt, "/b/x.brt", ""), -1);
    // The working directory belongs to the whole process, so later tests would otherwise start in
    // this test's folder.
    std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace quiltor
