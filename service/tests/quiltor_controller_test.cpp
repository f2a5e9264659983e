// The update dialog's controller against a scripted engine, a recording view and timer: the
// callback's table, the timer's decisions in the three modes, the close and the IMEI question.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "quiltor/color_word.h"
#include "quiltor/quiltor_controller.h"
#include "testsupport/test_env.h"

namespace quiltor {
namespace {

using Result = ImeiQuestionAnswer::Result;
using Kind = QuiltorController::CloseKind;

// The order in which the fakes were called, across threads.
class Journal {
public:
    void Add(const std::string& entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    // Returns a copy made under the lock, so a test can search or trim it while workers go on
    // adding entries.
    std::vector<std::string> Entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Index of the first entry equal to text, or -1.
    int IndexOf(const std::string& text) const {
        // Takes its own copy through Entries() and holds no lock itself; locking mutex_ here as
        // well would deadlock, since a std::mutex cannot be locked twice by one thread.
        const auto all = Entries();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i] == text) return static_cast<int>(i);
        return -1;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Holds an engine call until the test opens it, and tells the test the call has begun.
class Gate {
public:
    // Announces the call before waiting, and the wait releases the mutex so that WaitEntered can
    // see it. Both sides wait on a flag and not on the bare notification, so either may come
    // first: if Open was called earlier, Pass returns at once. The flags never go back to false,
    // so one Gate holds a call only once.
    void Pass() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void WaitEntered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// A scripted engine. Its hooks run on whichever thread makes the call, and its fields have no
// lock, so a test reads them once the workers are done or while a Gate holds the call.
class FakeEngine : public ServiceEngineApi {
public:
    explicit FakeEngine(Journal& journal) : journal_(journal) {}
    void SetCallBack(EngineCallbackFn fn) override { callback = fn; }
    int Initialization(int port) override {
        // Recorded before the hook runs, so a test whose hook blocks in a Gate can already count
        // this poll.
        ports.push_back(port);
        // The hook comes before the return value is chosen: what it reports reaches the controller
        // while Initialization is still running, even in a poll that then fails.
        if (beforeInit) beforeInit(port);
        int result = 0;
        // Results are used from the front, then every further poll returns 0. With {-1, 0} the
        // first poll fails, the second finds the phone, and so do those after it.
        if (!initResults.empty()) {
            result = initResults.front();
            initResults.pop_front();
        }
        // Written last, so that this entry's place in the journal marks the end of the call, after
        // any wait in the hook.
        journal_.Add("init returns");
        return result;
    }
    int Update() override {
        ++updates;
        return onUpdate ? onUpdate() : 0;
    }
    void BeforeExit() override { journal_.Add("BeforeExit"); }
    // Goes through the pointer given to SetCallBack, which is null until then, so a controller
    // must have registered before a hook reports. The progress is a fixed 10.
    void Report(int code, const char* text) { callback(10, code, text); }

    EngineCallbackFn callback = nullptr;
    std::vector<int> ports;  // of each Initialization
    std::deque<int> initResults;  // 0 once used up
    std::function<void(int port)> beforeInit;
    std::function<int()> onUpdate;
    int updates = 0;

private:
    Journal& journal_;
};

// Keeps each call twice: its values in a list of its own, for what was shown, and a word in the
// journal shared with the engine and the sleeper, for when it was shown. Tests of content read the
// lists, tests of order the journal.
class FakeView : public QuiltorView {
public:
    explicit FakeView(Journal& journal) : journal_(journal) {}
    void SetProgress(int percent) override { Record([&] { progress.push_back(percent); }, "progress"); }
    void AddLine(const std::string& text, LineImage image) override {
        Record([&] { lines.emplace_back(text, image); }, "line " + text);
    }
    void ScrollToEnd() override { Record([&] { ++scrolls; }, "scroll"); }
    void SetStatusText(const std::string& text) override { Record([&] { statusTexts.push_back(text); }, "status " + text); }
    void SetStatusColor(uint32_t colourWord) override { Record([&] { colors.push_back(colourWord); }, "color"); }
    void StartStatusBlink(uint32_t colour0, uint32_t colour1, int intervalMs) override {
        Record([&] { blink = {colour0, colour1, intervalMs}; }, "blink start");
    }
    void StopStatusBlink() override { Record([] {}, "blink stop"); }
    void EnableUpdate(bool enabled) override {
        Record([&] { updateEnabled.push_back(enabled); }, std::string("update ") + (enabled ? "on" : "off"));
    }
    void EnableCloseAndCom(bool enabled) override {
        Record([] {}, std::string("close ") + (enabled ? "on" : "off"));
    }
    void ShowComText(const std::string& text) override { Record([&] { comTexts.push_back(text); }, "com " + text); }
    void ShowPicture(int modelIndex) override { Record([&] { pictures.push_back(modelIndex); }, "picture"); }
    void ShowMessage(const std::string& text) override { Record([&] { messages.push_back(text); }, "message"); }
    void PostClose() override { Record([&] { ++postCloses; }, "PostClose"); }
    void CloseFinished(int result) override {
        Record([&] { closeResults.push_back(result); }, "CloseFinished " + std::to_string(result));
    }
    ImeiQuestionAnswer AskImeiRestore() override {
        Record([&] { ++questions; }, "question");
        // Called after Record has released the lock, and before the answer is read, so a hook may
        // use the view or still change the answer.
        if (onQuestion) onQuestion();
        return answer;
    }
    // Empties what was recorded but keeps the script, that is answer and onQuestion. The shared
    // journal is left alone too, so tests that compare its entries either clear it or remember its
    // size beforehand.
    void Clear() {
        std::lock_guard lock(mutex_);
        progress.clear(), lines.clear(), statusTexts.clear(), colors.clear(), updateEnabled.clear();
        comTexts.clear(), pictures.clear(), messages.clear(), closeResults.clear();
        scrolls = postCloses = questions = 0;
        blink.reset();
    }

    std::vector<int> progress;
    std::vector<std::pair<std::string, LineImage>> lines;
    int scrolls = 0;
    std::vector<std::string> statusTexts;
    std::vector<uint32_t> colors;
    struct Blink {
        uint32_t colour0, colour1;
        int intervalMs;
        bool operator==(const Blink&) const = default;
    };
    // Empty until a blink starts. StopStatusBlink leaves it as it is, so the colours and the
    // interval can still be checked after the update has ended.
    std::optional<Blink> blink;
    std::vector<bool> updateEnabled;
    std::vector<std::string> comTexts;
    std::vector<int> pictures;
    std::vector<std::string> messages;
    int postCloses = 0;
    std::vector<int> closeResults;
    int questions = 0;
    ImeiQuestionAnswer answer;
    std::function<void()> onQuestion;

private:
    // The inner block frees the view's mutex before the journal takes its own, so the two are
    // never held together.
    template <typename F>
    void Record(F change, const std::string& entry) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        journal_.Add(entry);
    }
    std::mutex mutex_;
    Journal& journal_;
};

// Only writes down what it is asked and never fires. The tests play the timer themselves by
// calling OnTimer, which makes the number of ticks exact and lets periods of seconds pass in no
// time.
class FakeTimer : public PollTimer {
public:
    void Set(int ms) override {
        std::lock_guard lock(mutex_);
        log_.push_back("Set " + std::to_string(ms));
    }
    void Kill() override {
        std::lock_guard lock(mutex_);
        log_.push_back("Kill");
    }
    std::vector<std::string> Log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::string Last() const {
        const auto log = Log();
        return log.empty() ? "" : log.back();
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
};

class FakeSlots : public PortSlots {
public:
    void SetPort(uint32_t value) override { port = value; }
    bool HasPortClash() const override { return clash; }
    uint32_t port = 0;
    bool clash = false;
};

class FakePorts : public ComPortSource {
public:
    std::vector<int> ListPhonePorts() override { return ports; }
    std::vector<int> ports;
};

// Adds up the pauses and writes each into the journal, so their place among the steps shows.
class JournalSleeper : public platform::Sleeper {
public:
    explicit JournalSleeper(Journal& journal) : journal_(journal) {}
    void SleepFor(platform::Millis duration) override {
        journal_.Add("pause " + std::to_string(duration.count()));
        recorded_.SleepFor(duration);
    }
    platform::Millis Asked() const { return recorded_.Asked(); }

private:
    Journal& journal_;
    platform::ScaledSleeper recorded_{0};
};

// Joins one controller to the fakes. The journal is declared before the fakes that hold a
// reference to it, and the controller after everything it uses, so that construction and
// destruction run in a workable order.
class ControllerTest : public ::testing::Test {
protected:
    // The sleeper is set for the whole process, so the one in use before is kept and put back by
    // the destructor.
    ControllerTest() { previous_ = platform::SetSleeper(&sleeper); }
    ~ControllerTest() override {
        // The controller goes first, while the fakes and the recording sleeper are still in place;
        // SetSleeper must not leave a pointer to this fixture's member behind.
        controller.reset();
        platform::SetSleeper(previous_);
    }

    QuiltorController& Make(CommandSwitch commandSwitch = CommandSwitch::None, std::string ownProgram = "") {
        ::mkdir(work().c_str(), 0700);
        // The new controller is built before the assignment destroys an old one. Tests that call
        // this in a loop therefore reset the controller at the end of each round, so that two
        // never exist together.
        controller = std::make_unique<QuiltorController>(engine, view, timer, &slots, ports,
                                                         ControllerOptions{commandSwitch, work(), std::move(ownProgram)});
        return *controller;
    }
    std::string work() const { return env.dir() / "work"; }
    // One timer tick and whatever worker it started, to its end.
    void Tick() {
        controller->OnTimer();
        controller->WaitForWorkers();
    }
    // A poll that found the phone, with the view's record cleared afterwards.
    void MakePhoneReady() {
        engine.initResults = {0};
        // Runs the poll on the test's own thread, so there is no worker to wait for. The view and
        // the timer are cleared afterwards, but the journal keeps this poll's entries.
        controller->PollThreadProc();
        ASSERT_TRUE(controller->State().phoneReady);
        view.Clear();
        timer.Clear();
    }

    testsupport::TestEnv env;
    Journal journal;
    JournalSleeper sleeper{journal};
    FakeEngine engine{journal};
    FakeView view{journal};
    FakeTimer timer;
    FakeSlots slots;
    FakePorts ports;
    std::unique_ptr<QuiltorController> controller;

private:
    platform::Sleeper* previous_ = nullptr;
};

// ---- pure helpers ----

TEST(QuiltorTexts, TitlePortAndPicture) {
    // The flag decides whether the three numbers appear at all. The last argument adds " :n" for 2
    // and 3 but nothing for 1; the blank after the version stays in each case, hence the two
    // spaces before ":3".
    EXPECT_EQ(WindowTitle(kDialogTitlePrefix, true, 3, 22, 7, 1), "3GDovrelFU ver.3.22.7 ");
    EXPECT_EQ(WindowTitle(kDialogTitlePrefix, true, 1, 0, 0, 3), "3GDovrelFU ver.1.0.0  :3");
    EXPECT_EQ(WindowTitle(kDialogTitlePrefix, false, 1, 2, 3, 2), "3GDovrelFU ver.  :2");

    // Only whole numbers from 1 to 99 are ports, a leading zero allowed. Anything else gives 0: a
    // sign, a blank, trailing letters, or a number too large for an int. For a poll, 0 means that
    // the engine searches for the port.
    const std::pair<const char*, int> comTexts[] = {{"", 0},   {"1", 1},    {"99", 99}, {"05", 5},  {"0", 0},
                                                    {"100", 0}, {"-3", 0},  {"5a", 0},  {" 5", 0},  {"99999999999", 0}};
    for (const auto& [text, port] : comTexts) EXPECT_EQ(ComPortOf(text), port) << '"' << text << '"';

    // The model text must match exactly, case included, so "rt40" and "RT400" count as unknown.
    // Unknown models share index 0 with WPK31 and so show picture 149. The picture ids do not
    // follow from the index by a sum: 4 gives 166 but 5 gives 168.
    const std::tuple<const char*, int, int> models[] = {{"WPK31", 0, 149}, {"RT40", 1, 161},   {"WP31", 2, 151},
                                                        {"ZEBRIN", 3, 165}, {"COVAL", 4, 166}, {"PRAVOK", 5, 168},
                                                        {"rt40", 0, 149},   {"", 0, 149},      {"RT400", 0, 149}};
    for (const auto& [text, index, picture] : models) {
        EXPECT_EQ(ModelIndexOf(text), index) << text;
        EXPECT_EQ(PictureIdOf(ModelIndexOf(text)), picture) << text;
    }
    // An index outside 0 to 5 falls back to the first model's picture, as an unknown model text
    // does.
    EXPECT_EQ(PictureIdOf(6), 149);
    EXPECT_EQ(PictureIdOf(-1), 149);
}

// ---- the engine callback ----

struct CallbackRow {
    int code;
    const char* text;
    bool autoDestruction;
    bool phoneReady;
    const char* line;  // nullptr: no line
    // Compared only where line is set; rows without a line carry kInfo as a filler.
    LineImage image;
    const char* status;  // nullptr: unchanged
    bool error;          // red and "Update" disabled
    int port;            // COM text and slot port, 0: none
    int picture;         // model index shown, -1: none
    bool stored;
};

constexpr LineImage kInfo = LineImage::Information;
constexpr LineImage kWarn = LineImage::Warning;
constexpr LineImage kErr = LineImage::Error;

// Many rows sit on either side of an edge. 799 and 899 give plain lines while 800 and 898 are
// errors; 99 is taken as a port and 100 is not; 934 and 981 are shown while 935 and 979 are file
// paths. 802 is a warning although it lies among the errors, and auto-destruction drops the
// warnings 802 and 906. A path is stored only in auto-destruction and only until the phone is
// ready.
const CallbackRow kCallbackRows[] = {
    {903, "RT40", false, false, "Your phone HW ver.: RT40", kInfo, nullptr, false, 0, 1, false},
    {903, "X9", false, false, "Your phone HW ver.: X9", kInfo, nullptr, false, 0, 0, false},
    {900, "1.2", false, false, "Your phone SW ver.: 1.2", kInfo, nullptr, false, 0, -1, false},
    {907, "C3", false, false, "Your phone customization ver.: C3", kInfo, nullptr, false, 0, -1, false},
    {933, "C4", false, false, "New customization ver.: C4", kInfo, nullptr, false, 0, -1, false},
    {901, "2.0", false, false, "New SW ver.: 2.0", kInfo, nullptr, false, 0, -1, false},
    {908, "WP31", false, false, "New SW is for HW ver.: WP31", kInfo, nullptr, false, 0, -1, false},
    {905, "356938035643809", false, false, "IMEI nr.: 356938035643809", kInfo, nullptr, false, 0, -1, false},
    {909, "lib 4.1", false, false, nullptr, kInfo, nullptr, false, 0, -1, false},
    {902, "same version", false, false, nullptr, kInfo, nullptr, false, 0, -1, false},
    {927, "quiet", false, false, nullptr, kInfo, nullptr, false, 0, -1, false},
    {802, "careful", false, false, "careful", kWarn, nullptr, false, 0, -1, false},
    {802, "careful", true, false, nullptr, kInfo, nullptr, false, 0, -1, false},
    {906, "no info", false, false, "no info", kWarn, nullptr, false, 0, -1, false},
    {906, "no info", true, false, nullptr, kInfo, nullptr, false, 0, -1, false},
    {800, "failed", false, false, "failed", kErr, "Error", true, 0, -1, false},
    {801, "gone", false, false, "gone", kErr, "Disconnected", true, 0, -1, false},
    {808, "newer", false, false, "newer", kErr, nullptr, true, 0, -1, false},
    {898, "last", true, false, "last", kErr, "Error", true, 0, -1, false},
    {899, "past errors", false, false, "past errors", kInfo, nullptr, false, 0, -1, false},
    {799, "below errors", false, false, "below errors", kInfo, nullptr, false, 0, -1, false},
    {5, "Phone connected on port: 5", false, false, "Phone connected on port: 5", kInfo, nullptr, false, 5, -1, false},
    {99, "Phone reconnected on port: 99", false, false, "Phone reconnected on port: 99", kInfo, nullptr, false, 99, -1,
     false},
    {100, "hundred", false, false, "hundred", kInfo, nullptr, false, 0, -1, false},
    {934, "before files", false, false, "before files", kInfo, nullptr, false, 0, -1, false},
    {981, "above question", false, false, "above question", kInfo, nullptr, false, 0, -1, false},
    {935, "pkg/a.bin", true, false, nullptr, kInfo, nullptr, false, 0, -1, true},
    {979, "pkg/b.bin", true, false, nullptr, kInfo, nullptr, false, 0, -1, true},
    {935, "pkg/a.bin", true, true, nullptr, kInfo, nullptr, false, 0, -1, false},
    {950, "pkg/a.bin", false, false, nullptr, kInfo, nullptr, false, 0, -1, false},
};

TEST_F(ControllerTest, EachCodeReachesTheViewAsItsTableSays) {
    for (const CallbackRow& row : kCallbackRows) {
        SCOPED_TRACE(std::to_string(row.code) + " " + row.text + (row.autoDestruction ? " auto-destruction" : "") +
                     (row.phoneReady ? " ready" : ""));
        view.Clear();
        // The slots outlive each row's controller, so a port left by an earlier row would
        // otherwise pass for one set by this call.
        slots.port = 0;
        QuiltorController& c = Make(row.autoDestruction ? CommandSwitch::AutoDestruction : CommandSwitch::None);
        if (row.phoneReady) MakePhoneReady();
        c.ServiceCallback(42, row.code, row.text);

        // The percentage reaches the view whatever the code, even where the text is neither shown
        // nor stored.
        EXPECT_EQ(view.progress, std::vector<int>{42});
        std::vector<std::pair<std::string, LineImage>> lines;
        if (row.line != nullptr) lines.emplace_back(row.line, row.image);
        EXPECT_EQ(view.lines, lines);
        EXPECT_EQ(view.statusTexts, row.status ? std::vector<std::string>{row.status} : std::vector<std::string>{});
        EXPECT_EQ(view.colors, row.error ? std::vector<uint32_t>{kRed} : std::vector<uint32_t>{});
        EXPECT_EQ(view.updateEnabled, row.error ? std::vector<bool>{false} : std::vector<bool>{});
        const auto state = c.State();
        if (row.port != 0) {
            EXPECT_EQ(view.comTexts, std::vector<std::string>{std::to_string(row.port)});
            EXPECT_EQ(state.comText, std::to_string(row.port));
        } else {
            EXPECT_TRUE(view.comTexts.empty());
        }
        EXPECT_EQ(slots.port, static_cast<uint32_t>(row.port));
        EXPECT_EQ(view.pictures, row.picture >= 0 ? std::vector<int>{row.picture} : std::vector<int>{});
        // A row without a picture has -1, which becomes 0 here, the index a fresh controller
        // starts with.
        EXPECT_EQ(state.modelIndex, std::max(row.picture, 0));
        EXPECT_EQ(state.storedPaths, row.stored ? std::vector<std::string>{row.text} : std::vector<std::string>{});
        EXPECT_EQ(state.imei, row.code == 905 ? row.text : "");
        // One scroll belongs to each accepted call, even if it added no line.
        EXPECT_EQ(view.scrolls, 1);
        // A fresh controller remembers no previous code or text. Without this, the second of two
        // neighbouring rows with the same code, such as 903 twice, would be dropped as a repeat.
        controller.reset();
    }
}

TEST_F(ControllerTest, RepeatsAndEmptyTextsOnlyMoveTheProgress) {
    // A call counts as a repeat if either its code or its text equals that of the last accepted
    // call; dropped calls are not remembered. So call 3 is compared with code 900 of call 1, not
    // with 901 of call 2, and is dropped. Calls 1, 6, 8 and 9 are accepted, which makes the four
    // scrolls below; call 9 follows "q.bin", so it passes the repeat check but finds its path
    // already stored.
    QuiltorController& c = Make(CommandSwitch::AutoDestruction);
    c.ServiceCallback(1, 900, "1.0");
    c.ServiceCallback(2, 901, "1.0");        // the same text
    c.ServiceCallback(3, 900, "2.0");        // the same code
    c.ServiceCallback(4, 907, "");           // empty
    c.ServiceCallback(5, 907, nullptr);      // no text at all
    c.ServiceCallback(6, 950, "p.bin");      // shown after all: a new code and text
    c.ServiceCallback(7, 951, "p.bin");      // the path again: neither shown nor stored twice
    c.ServiceCallback(8, 952, "q.bin");
    c.ServiceCallback(9, 953, "p.bin");      // stored once only, however often the search finds it
    EXPECT_EQ(view.progress, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(view.lines, (std::vector<std::pair<std::string, LineImage>>{{"Your phone SW ver.: 1.0", kInfo}}));
    EXPECT_EQ(view.scrolls, 4);
    EXPECT_EQ(c.State().storedPaths, (std::vector<std::string>{"p.bin", "q.bin"}));
}

// ---- the timer's decisions ----

TEST_F(ControllerTest, PollPeriodsOfTheThreeModes) {
    const std::pair<CommandSwitch, int> modes[] = {
        {CommandSwitch::None, 4000}, {CommandSwitch::AutoDownload, 1000}, {CommandSwitch::AutoDestruction, 1000}};
    for (const auto& [mode, period] : modes) {
        SCOPED_TRACE(period);
        view.Clear();
        timer.Clear();
        engine.initResults = {0};
        QuiltorController& c = Make(mode);
        c.OnInitDialog();
        c.WaitForWorkers();
        EXPECT_EQ(engine.callback, &QuiltorController::CallbackEntry);
        // A poll stops the timer while it runs and sets it again at its end, so ticks do not pile
        // up behind a slow engine call.
        EXPECT_EQ(timer.Log(), (std::vector<std::string>{"Kill", "Set " + std::to_string(period)}));
        EXPECT_EQ(view.statusTexts, (std::vector<std::string>{"Connecting...", "Ready to update"}));
        EXPECT_EQ(view.colors, (std::vector<uint32_t>{kPurple, kGreen}));
        EXPECT_EQ(view.updateEnabled, std::vector<bool>{true});
        EXPECT_TRUE(c.State().engineUsed);

        // An update ends with the same period.
        timer.Clear();
        c.OnUpdate();
        c.WaitForWorkers();
        // Only the last entry is compared, because what counts here is the period left in force
        // once the update is over.
        EXPECT_EQ(timer.Last(), "Set " + std::to_string(period));
        controller.reset();
    }
}

TEST_F(ControllerTest, ComChoiceTypedTextAndRefusedUpdates) {
    QuiltorController& c = Make();
    // The engine reports the port it found when told to search; the next poll uses it.
    engine.beforeInit = [&](int port) {
        // The report comes from inside a poll that then returns -1. The port is kept all the same,
        // so the failed search still tells the next poll where to look.
        if (port == 0) engine.Report(5, "Phone connected on port: 5");
    };
    // Two failures, for the search and for the poll on port 5. The queue is then empty, so the
    // later ticks with typed texts find a phone.
    engine.initResults = {-1, -1};
    c.OnInitDialog();
    c.WaitForWorkers();
    EXPECT_TRUE(c.State().phoneAbsent);
    EXPECT_EQ(slots.port, 5u);
    Tick();
    EXPECT_EQ(engine.ports, (std::vector<int>{0, 5}));

    // Not ready: refused, polled again after 10 s, no update.
    timer.Clear();
    // A refused update starts no worker, so the timer's log can be read without waiting.
    c.OnUpdate();
    EXPECT_EQ(timer.Log(), std::vector<std::string>{"Set 10000"});
    EXPECT_TRUE(c.State().pollingEnabled);

    // Typed text follows the same rule as ComPortOf: "12" is polled as it stands, while "abc",
    // "100" and the empty text turn into a search with port 0.
    const std::pair<const char*, int> typed[] = {{"12", 12}, {"abc", 0}, {"100", 0}, {"", 0}};
    for (const auto& [text, port] : typed) {
        c.SetTypedComText(text);
        Tick();
        EXPECT_EQ(engine.ports.back(), port) << text;
    }

    timer.Clear();
    // Choosing from the list brings the next poll forward to 100 ms and clears phoneAbsent; the
    // poll itself still waits for the tick.
    c.OnSelChangeCom("7");
    EXPECT_EQ(timer.Log(), std::vector<std::string>{"Set 100"});
    EXPECT_FALSE(c.State().phoneAbsent);
    Tick();  // phone found on 7
    EXPECT_EQ(engine.ports.back(), 7);

    // A port clash: the box, and again 10 s; the phone stays ready for the next try.
    slots.clash = true;
    timer.Clear();
    c.OnUpdate();
    EXPECT_EQ(view.messages, std::vector<std::string>{"More than 1 instances use the same comm port"});
    EXPECT_EQ(timer.Log(), std::vector<std::string>{"Set 10000"});
    // The clash is checked before the engine is called, so the refused update has not touched the
    // phone.
    EXPECT_EQ(engine.updates, 0);

    // Opening the COM list pauses polling: a tick then starts nothing.
    ports.ports = {3, 0, 120, 7};
    // Of 3, 0, 120 and 7 only the values that can be a port are offered, in the order in which the
    // source gave them.
    EXPECT_EQ(c.OnDropDownCom(), (std::vector<int>{3, 7}));
    const size_t polls = engine.ports.size();
    timer.Clear();
    Tick();
    // "Kill" without a "Set" after it: the tick stops the timer and leaves it stopped, so polling
    // does not resume by itself while the list is open.
    EXPECT_EQ(timer.Log(), std::vector<std::string>{"Kill"});
    EXPECT_EQ(engine.ports.size(), polls);
}

TEST_F(ControllerTest, UpdateShowsItsProgressAndEndsAsItReturns) {
    // Only 0 is a success and only a negative result is an error. The positive 3 is neither: no
    // completion line, but no red either.
    const std::pair<int, bool> results[] = {{0, true}, {-5, false}, {3, false}};
    for (const auto& [result, success] : results) {
        SCOPED_TRACE(result);
        QuiltorController& c = Make();
        MakePhoneReady();
        engine.onUpdate = [&, r = result] {
            // The engine runs with the status blinking.
            EXPECT_EQ(journal.Entries().back(), "blink start");
            return r;
        };
        // The journal runs on through all the rounds and already holds this round's poll, so only
        // what follows this point is compared.
        const size_t before = journal.Entries().size();
        c.OnUpdate();
        c.WaitForWorkers();
        auto entries = journal.Entries();
        entries.erase(entries.begin(), entries.begin() + static_cast<long>(before));
        // The part common to all results. "Update" and "Close" are locked before anything else
        // changes, and the blinking stops before the result is shown. The buttons come back last,
        // "Close" before "Update".
        std::vector<std::string> expected = {"update off", "close off", "color", "status Connecting...", "color",
                                             "status Updating...", "blink start", "blink stop"};
        if (result < 0) expected.push_back("color");
        if (success) {
            for (const char* step : {"line SW update completed successfully", "status Done, you can disconnect phone",
                                     "progress", "scroll"})
                expected.push_back(step);
        }
        expected.push_back("close on");
        expected.push_back("update on");
        EXPECT_EQ(entries, expected);
        // For 0 and 3 this is the green set for "Updating..."; a negative result adds red after
        // the blinking has stopped.
        EXPECT_EQ(view.colors.back(), result < 0 ? kRed : kGreen);
        EXPECT_EQ(view.blink, (FakeView::Blink{kGreen, kLightGreen, 500}));
        EXPECT_EQ(view.progress, success ? std::vector<int>{100} : std::vector<int>{});
        const auto state = c.State();
        EXPECT_EQ(state.updateSucceeded, success);
        // Even a successful update uses up the ready state, so another one needs a new successful
        // poll first.
        EXPECT_FALSE(state.phoneReady);
        EXPECT_TRUE(state.pollingEnabled);
        EXPECT_EQ(timer.Last(), "Set 4000");
        EXPECT_FALSE(c.UpdateRunning());
        controller.reset();
        view.Clear();
    }
}

TEST_F(ControllerTest, AutoDownloadUpdatesEachNewPhoneOnce) {
    QuiltorController& c = Make(CommandSwitch::AutoDownload);
    engine.initResults = {0};
    c.OnInitDialog();
    c.WaitForWorkers();
    // The first poll made the phone ready but did not update it; the update starts at a tick that
    // already finds it ready.
    Tick();  // ready and (from the start) absent: the first phone is updated
    EXPECT_EQ(engine.updates, 1);
    EXPECT_FALSE(c.State().phoneAbsent);

    // The same phone stays connected: polls, never a second update.
    for (int i = 0; i < 4; ++i) Tick();
    // What marks a new phone is phoneAbsent, not readiness: a successful update clears it, and the
    // polls that find the same phone again leave it cleared.
    EXPECT_EQ(engine.updates, 1);

    // Unplugged (one failed poll), the next phone answers and is updated at the next tick.
    engine.initResults = {-1, 0};
    // The failed poll sets phoneAbsent again. The second tick only polls and makes the phone
    // ready, so the count is still 1, and the third tick starts the update.
    Tick();
    Tick();
    EXPECT_EQ(engine.updates, 1);
    engine.onUpdate = [] { return -1; };
    Tick();
    EXPECT_EQ(engine.updates, 2);

    // A failed update leaves the phone absent: retried after the next successful poll.
    engine.onUpdate = nullptr;
    // The failed update has used up the ready state, so this tick has to poll before the next one
    // can try again. After that success two more ticks start nothing.
    Tick();
    EXPECT_EQ(engine.updates, 2);
    Tick();
    EXPECT_EQ(engine.updates, 3);
    Tick();
    Tick();
    EXPECT_EQ(engine.updates, 3);
}

TEST_F(ControllerTest, AutoDestructionUpdatesThenCleansUpAndCloses) {
    const std::string imei = "356938035643809";
    const std::string bin = env.dir() / "bin";
    ::mkdir(bin.c_str(), 0700);
    const std::string program = bin + "/Quiltor";
    testsupport::WriteFile(program, "program");
    // Make also creates the work folder, so it has to come before the files are written there.
    QuiltorController& c = Make(CommandSwitch::AutoDestruction, program);
    for (const std::string& name : std::vector<std::string>{"pkg.bin", "other.bin", "updateFU.log", imei + ".brt", imei + ".qcn"})
        testsupport::WriteFile(work() + "/" + name, "x");
    // Both polls report the same file and IMEI. In the second, 935 differs from the last accepted
    // code 905 and so passes the repeat check, yet the path is stored once.
    engine.beforeInit = [&](int) {
        engine.Report(935, "pkg.bin");
        engine.Report(905, imei.c_str());
    };
    engine.initResults = {-1, 0};
    c.OnInitDialog();
    c.WaitForWorkers();
    Tick();  // the first successful poll
    EXPECT_EQ(engine.updates, 0);
    Tick();  // the next tick updates, whatever the phone-absent state
    EXPECT_EQ(engine.updates, 1);
    ASSERT_GE(view.lines.size(), 2u);
    EXPECT_EQ(view.lines[view.lines.size() - 2].first, "SW update completed successfully");
    EXPECT_EQ(view.lines.back().first, "Closing ...");
    EXPECT_EQ(c.State().storedPaths, std::vector<std::string>{"pkg.bin"});
    struct stat st {};
    // The package file is still there right after the update; deletion waits for a tick of its
    // own.
    EXPECT_EQ(::stat((work() + "/pkg.bin").c_str(), &st), 0);

    Tick();  // deletes the package file and the IMEI backups, then asks to close
    for (const std::string& name : std::vector<std::string>{"pkg.bin", imei + ".brt", imei + ".qcn"})
        EXPECT_NE(::stat((work() + "/" + name).c_str(), &st), 0) << name;
    // Files the engine never named stay, and the log stays until the program closes, as it belongs
    // to the exit set.
    EXPECT_EQ(::stat((work() + "/other.bin").c_str(), &st), 0);
    EXPECT_EQ(::stat((work() + "/updateFU.log").c_str(), &st), 0);
    // The controller only asks for the close. The fake view does not act on it, so the test makes
    // the request itself, as the dialog would.
    EXPECT_EQ(view.postCloses, 1);

    // The posted close: the engine shut down, then the program and the logs go.
    EXPECT_TRUE(c.RequestClose(Kind::CloseBox));
    c.WaitForWorkers();
    EXPECT_EQ(view.closeResults, std::vector<int>{kResultCancel});
    EXPECT_GE(journal.IndexOf("BeforeExit"), 0);
    EXPECT_NE(::stat(program.c_str(), &st), 0);
    EXPECT_NE(::stat((work() + "/updateFU.log").c_str(), &st), 0);
    EXPECT_EQ(::stat((work() + "/other.bin").c_str(), &st), 0);
    EXPECT_TRUE(c.State().storedPaths.empty());
}

// ---- closing ----

TEST_F(ControllerTest, CloseIsRefusedWhileAnUpdateRuns) {
    QuiltorController& c = Make();
    MakePhoneReady();
    Gate gate;
    engine.onUpdate = [&] {
        gate.Pass();
        return 0;
    };
    c.OnUpdate();
    // Makes sure the update is inside the engine before the closes are tried, not merely
    // requested.
    gate.WaitEntered();
    for (Kind kind : {Kind::Escape, Kind::CloseBox, Kind::CloseButton}) EXPECT_FALSE(c.RequestClose(kind));
    EXPECT_TRUE(c.UpdateRunning());
    // A refused close leaves no trace; if closing stayed set, the later request would count as a
    // second one and do nothing.
    EXPECT_FALSE(c.State().closing);
    c.OnUpdate();  // a second request while one runs starts nothing
    gate.Open();
    c.WaitForWorkers();
    EXPECT_EQ(engine.updates, 1);
    EXPECT_TRUE(view.closeResults.empty());
    EXPECT_EQ(journal.IndexOf("BeforeExit"), -1);

    EXPECT_TRUE(c.RequestClose(Kind::CloseButton));
    c.WaitForWorkers();
    EXPECT_EQ(view.closeResults, std::vector<int>{kResultOk});
    // The 800 ms and 200 ms of the "Close" button. The sum covers the whole test, so the poll, the
    // update and the refused closes asked for no pause.
    EXPECT_EQ(sleeper.Asked(), platform::Millis(1000));
}

TEST_F(ControllerTest, CloseWaitsForAPollInsideTheEngine) {
    const std::pair<Kind, int> kinds[] = {
        {Kind::CloseButton, kResultOk}, {Kind::CloseBox, kResultCancel}, {Kind::Escape, kResultCancel}};
    for (const auto& [kind, result] : kinds) {
        SCOPED_TRACE(result);
        // IndexOf finds the first match, so entries from the round before would give a false
        // order.
        journal.Clear();
        QuiltorController& c = Make();
        // A new gate for each round, since an opened one stays open and would let the next poll
        // straight through.
        Gate gate;
        engine.beforeInit = [&](int) { gate.Pass(); };
        c.OnInitDialog();
        gate.WaitEntered();
        EXPECT_TRUE(c.RequestClose(kind));  // returns at once, the poll still inside
        EXPECT_TRUE(c.RequestClose(kind));  // a second request does nothing
        EXPECT_TRUE(c.State().closing);
        const size_t polls = engine.ports.size();
        // OnTimer is called directly because Tick would also wait for the workers, and the poll
        // cannot end before the gate is opened further down.
        c.OnTimer();  // a tick while closing starts nothing
        EXPECT_EQ(engine.ports.size(), polls);
        EXPECT_EQ(journal.IndexOf("BeforeExit"), -1);
        EXPECT_TRUE(view.closeResults.empty());
        gate.Open();
        c.WaitForWorkers();
        // The three positions prove the order: the poll leaves the engine, then the engine is shut
        // down, then the view hears of the end. Shutting down earlier would pull the engine from
        // under the running call.
        const int returned = journal.IndexOf("init returns");
        const int shutDown = journal.IndexOf("BeforeExit");
        const int finished = journal.IndexOf("CloseFinished " + std::to_string(result));
        EXPECT_GE(returned, 0);
        EXPECT_GT(shutDown, returned);
        EXPECT_GT(finished, shutDown);
        EXPECT_EQ(view.closeResults.size(), 1u);
        // The poll that ended during the close did not set the timer again.
        EXPECT_EQ(timer.Last(), "Kill");
        controller.reset();
        view.Clear();
        // The hook holds a reference to this round's gate, which is about to be destroyed, so it
        // must not survive the round.
        engine.beforeInit = nullptr;
    }
}

TEST_F(ControllerTest, CloseKindsPausesAndTheFinalDeletions) {
    struct Row {
        Kind kind;
        // Whether a first poll ran. An engine that was never used is not shut down, so BeforeExit
        // is expected only where this is true.
        bool useEngine;
        int result;
        platform::Millis pauses;
        bool deletes;
    };
    const Row rows[] = {
        {Kind::CloseButton, true, kResultOk, platform::Millis(1000), true},
        {Kind::CloseBox, true, kResultCancel, platform::Millis(0), true},
        {Kind::Escape, true, kResultCancel, platform::Millis(0), false},
        {Kind::Escape, false, kResultCancel, platform::Millis(0), false},
        {Kind::CloseButton, false, kResultOk, platform::Millis(1000), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.kind) * 10 + row.useEngine);
        const std::string program = env.dir() / "Quiltor-copy";
        // Written anew for each row, as the row before may have deleted it.
        testsupport::WriteFile(program, "program");
        QuiltorController& c = Make(CommandSwitch::AutoDestruction, program);
        testsupport::WriteFile(work() + "/RestoreBRT.log", "log");
        if (row.useEngine) {
            c.OnInitDialog();
            c.WaitForWorkers();
        }
        const size_t before = journal.Entries().size();
        // The sleeper adds up over all rows, so each row's pauses are the difference from this
        // value.
        const auto asked = sleeper.Asked();
        ASSERT_TRUE(c.RequestClose(row.kind));
        c.WaitForWorkers();
        auto entries = journal.Entries();
        entries.erase(entries.begin(), entries.begin() + static_cast<long>(before));
        // "Close" pauses before the engine's shut-down and after it.
        const bool closeButton = row.kind == Kind::CloseButton;
        std::vector<std::string> expected;
        if (closeButton) expected.push_back("pause 800");
        if (row.useEngine) expected.push_back("BeforeExit");
        if (closeButton) expected.push_back("pause 200");
        expected.push_back("CloseFinished " + std::to_string(row.result));
        EXPECT_EQ(entries, expected);
        EXPECT_EQ(sleeper.Asked() - asked, row.pauses);
        struct stat st {};
        // A failing stat means the file is gone. Escape deletes nothing even in auto-destruction,
        // while the other two kinds remove the program and the log, whether or not the engine was
        // used.
        EXPECT_EQ(::stat(program.c_str(), &st) != 0, row.deletes);
        EXPECT_EQ(::stat((work() + "/RestoreBRT.log").c_str(), &st) != 0, row.deletes);
        controller.reset();
        view.Clear();
    }
}

// ---- the IMEI question (980) ----

TEST_F(ControllerTest, ImeiQuestionAnswerReachesTheEngineBuffer) {
    // 1,101 characters, more than the 1,024-byte buffer holds. The first 1,019 with ".brt" make
    // 1,023, which just fits with the closing zero; the full path does not, and gives an empty
    // answer.
    const std::string longPath = "/" + std::string(1100, 'a');
    struct Row {
        Result result;
        bool chosen;
        std::string path;
        std::string expected;
    };
    // ".brt" is added only if the file name itself has no ending: "x.bak" stays, while the dot in
    // "/dir.d/file" belongs to the folder and does not count. A path counts only together with
    // Yes, so the last row's is ignored.
    const Row rows[] = {
        {Result::Yes, true, "a/b/file", "a/b/file.brt"},
        {Result::Yes, true, "x.bak", "x.bak"},
        {Result::Yes, true, "/dir.d/file", "/dir.d/file.brt"},
        {Result::Yes, true, longPath.substr(0, 1019) + ".brt", longPath.substr(0, 1019) + ".brt"},
        {Result::Yes, true, longPath, ""},  // cut, it would name another file
        {Result::Yes, false, "", ""},  // the file dialog cancelled
        {Result::No, false, "", ""},
        {Result::Other, false, "", ""},
        {Result::No, true, "chosen-anyway.brt", ""},
    };
    QuiltorController& c = Make();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path.substr(0, 20) + " -> " + row.expected.substr(0, 20));
        view.answer = ImeiQuestionAnswer{row.result, row.chosen, row.path};
        EXPECT_EQ(ImeiAnswerText(view.answer), row.expected);
        // The text of code 980 is used both ways: it arrives with the pattern "*.brt", and the
        // controller overwrites it with the answer.
        char buffer[1024] = "*.brt";
        // This also keeps the next 980 from being a repeat, since the last accepted code is now
        // 827. Without it only the first row would be asked.
        c.ServiceCallback(50, 827, "Can not read IMEI");  // as the engine sends it before each question
        c.ServiceCallback(50, 980, buffer);
        EXPECT_EQ(std::string(buffer), row.expected);
    }
    // Asked again without a message between: not asked, and still never "*.brt".
    const int asked = view.questions;
    char buffer[1024] = "*.brt";
    // The last accepted code is still 980, so this counts as a repeat and no question is put. The
    // buffer must be emptied all the same, or the engine would take the pattern for a file name.
    c.ServiceCallback(50, 980, buffer);
    EXPECT_EQ(view.questions, asked);
    EXPECT_EQ(std::string(buffer), "");
}

TEST_F(ControllerTest, ImeiQuestionLeavesTheWorkFolderCurrent) {
    char start[4096];
    ASSERT_NE(::getcwd(start, sizeof start), nullptr);
    QuiltorController& c = Make();
    const std::string elsewhere = env.dir() / "browsed";
    ::mkdir(elsewhere.c_str(), 0700);
    view.answer = ImeiQuestionAnswer{Result::Yes, true, elsewhere + "/backup"};
    // Plays a file dialog that changes the current folder while the user browses.
    view.onQuestion = [&] { ASSERT_EQ(::chdir(elsewhere.c_str()), 0); };
    char buffer[1024] = "*.brt";
    c.ServiceCallback(50, 980, buffer);
    char now[4096];
    ASSERT_NE(::getcwd(now, sizeof now), nullptr);
    const std::string current = now;
    // The current folder belongs to the whole process, so it is put back before the remaining
    // checks; otherwise a failure there would leave later tests inside a temporary folder.
    ASSERT_EQ(::chdir(start), 0);
    char real[4096];
    // getcwd gives a path with its links resolved, so the work folder must be resolved too before
    // the two are compared.
    ASSERT_NE(::realpath(work().c_str(), real), nullptr);
    EXPECT_EQ(current, real);
    EXPECT_EQ(std::string(buffer), elsewhere + "/backup.brt");
}

}  // namespace
}  // namespace quiltor
