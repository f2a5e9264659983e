// The engine threads and the engine's callback, against a scripted engine: the code table, the
// threads' paths to the language page, the question and the end page, and stopping at every point
// where a worker can be when the program ends.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "enduser/engine_glue.h"
#include "enduser/exit_seam.h"
#include "enduser/trace_file.h"
#include "enduser/ui_shared.h"
#include "platform/clock.h"
#include "testsupport/test_env.h"

namespace {

using enduser::EngineGlue;
using enduser::UiShared;
using testsupport::ReadFile;
using testsupport::TempDir;

// Every language line holds its own number, so the message lines name the lines they came from.
std::string Marker(int line) {
    // Marker(113) gives "L113". A test can then name the language line it expects without knowing
    // the real wording of any language.
    std::string text = "L";
    text += std::to_string(line);
    return text;
}

// Takes stringsLock itself, so the caller must not hold it: std::mutex cannot be locked twice by
// one thread.
void FillMarkerTexts(UiShared& shared) {
    std::lock_guard<std::mutex> lock(shared.stringsLock);
    for (int line = 1; line <= 148; ++line) shared.langText.Set(line, Marker(line));
}

// Polls a condition the test cannot wait on otherwise; false after five seconds.
bool WaitUntil(const std::function<bool()>& condition) {
    // The steady clock keeps the limit at five seconds even if the system time is changed during a
    // run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tried before the clock is looked at, so one that already holds returns true
    // without a sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // This is a real sleep, not one through platform::Sleeper. PauseLog therefore counts the
        // glue's pauses and none of the test's own waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The arguments of one callback call. As text is a std::string, a script can replay an empty text
// but not a null one; tests that need null call LibCallback directly.
struct Report {
    int progress;
    int code;
    std::string text;
};

// What one engine call does: its reports in order, then its return value. The default, no reports
// and 0, is a call that succeeds silently, while the failure cases use -1, -2 or 3.
struct Script {
    std::vector<Report> reports;
    int result = 0;
};

// The engine's four functions: each call is written down with the wizard's state at that moment,
// and replays its script through the registered callback.
class ScriptedEngine : public enduser::EngineApi {
public:
    // Keeps a reference to the record in order to read its state at each call, so the record must
    // outlive the engine.
    explicit ScriptedEngine(UiShared& shared) : shared_(shared) {}

    std::vector<Script> initializations;  // one per call, in turn; past the end: 0, no reports
    // One script for Update however often it is called. It is read without the lock, so a test
    // sets it before it starts the thread.
    Script update;
    // Run inside a call after its reports, before it returns.
    std::function<void()> inSetCallBack;
    // The hooks run on the thread that made the engine call and without lock_ held. They may
    // therefore block, ask for a stop or wait for the test thread, while the test thread can still
    // use Calls and Entered.
    std::function<void()> inInitialization;
    std::function<void()> inUpdate;

    // What InitThreadProc registers, for tests that run only the transmission thread.
    void Register() { callback_ = &EngineGlue::LibCallbackEntry; }

    // The callback is stored before the hook runs, so a stop asked for in the hook finds the
    // registration done and Initialization still to come.
    void SetCallBack(enduser::EngineCallbackFn fn) override {
        Enter("SetCallBack");
        callback_ = fn;
        if (inSetCallBack) inSetCallBack();
        Leave();
    }
    int Initialization(int port) override {
        Enter("Initialization(" + std::to_string(port) + ")");
        Script script;
        {
            // The lock covers the choice of the script and no more. Replay calls into the glue,
            // and holding lock_ across that would block a test thread that asks for Calls in the
            // meantime.
            std::lock_guard<std::mutex> lock(lock_);
            if (nextInit_ < initializations.size()) script = initializations[nextInit_];
            ++nextInit_;
        }
        Replay(script);
        if (inInitialization) inInitialization();
        Leave();
        return script.result;
    }
    int Update() override {
        Enter("Update");
        Replay(update);
        if (inUpdate) inUpdate();
        Leave();
        return update.result;
    }
    // Does not go through Enter, so its record has no state suffix. If another engine call is
    // still running, a different text is written, and a test that expects plain "BeforeExit"
    // fails. That is how the tests see that the shut-down waited for the worker.
    void BeforeExit() override {
        std::lock_guard<std::mutex> lock(lock_);
        calls_.push_back(running_ == 0 ? "BeforeExit" : "BeforeExit during a call");
    }

    // Returns a copy made under the lock, because a worker may still be adding calls.
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(lock_);
        return calls_;
    }
    // Matches by prefix because a recorded call ends in the state: Entered("Update") finds
    // "Update@9" without the caller knowing the 9.
    bool Entered(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(lock_);
        for (const std::string& call : calls_) {
            if (call.starts_with(prefix)) return true;
        }
        return false;
    }

private:
    // The count and the record change under one lock, so BeforeExit cannot see one without the
    // other. The state is read on entry, before the script runs: an Update whose first report
    // moves the wizard from 9 to 10 is still written down as "Update@9".
    void Enter(const std::string& name) {
        std::lock_guard<std::mutex> lock(lock_);
        ++running_;
        calls_.push_back(name + "@" + std::to_string(shared_.state.load()));
    }
    // Called after the hook, so a call held up in its hook still counts as running.
    void Leave() {
        std::lock_guard<std::mutex> lock(lock_);
        --running_;
    }
    // Reports go out one after the other on the calling thread, so all their effects are in the
    // record before the engine call returns.
    void Replay(const Script& script) {
        for (const Report& report : script.reports) {
            // Without SetCallBack or Register there is no callback and the reports are dropped.
            if (callback_) callback_(report.progress, report.code, report.text.c_str());
        }
    }

    UiShared& shared_;
    // Guards calls_, nextInit_ and running_. callback_ is outside it: it is set either by Register
    // before the worker starts or by the worker's own SetCallBack call.
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    std::size_t nextInit_ = 0;
    int running_ = 0;
    enduser::EngineCallbackFn callback_ = nullptr;
};

// The thread-end messages as the UI thread would receive them.
class Posts {
public:
    // The returned function keeps a pointer to this object, so Posts must outlive the glue that
    // holds the function. Rig sees to that by its member order.
    enduser::ThreadEndPoster Poster() {
        return [this](int state) {
            std::lock_guard<std::mutex> lock(lock_);
            states_.push_back(state);
        };
    }
    std::vector<int> States() const {
        std::lock_guard<std::mutex> lock(lock_);
        return states_;
    }

private:
    mutable std::mutex lock_;
    std::vector<int> states_;
};

// Records every pause and returns at once; can ask the glue to stop during its n-th pause.
class PauseLog : public platform::Sleeper {
public:
    // Returning at once lets a test run through the 3 s and 5 s pauses in almost no time.
    // RequestStop is called with lock_ held, so it must not pause through this object.
    void SleepFor(platform::Millis duration) override {
        std::lock_guard<std::mutex> lock(lock_);
        // The pause is recorded before the count is compared, so a pause that asks for the stop is
        // itself in the log: stopAt 31 leaves 31 entries.
        pauses_.push_back(duration.count());
        if (glue != nullptr && stopAt == static_cast<int>(pauses_.size())) glue->RequestStop();
    }
    std::vector<long long> Pauses() const {
        std::lock_guard<std::mutex> lock(lock_);
        return pauses_;
    }
    // Not owned. It has to be cleared before the glue is destroyed, or a late pause would call
    // into a dead object.
    EngineGlue* glue = nullptr;
    // Counts from 1. The default 0 matches no pause, since the log already holds at least one
    // entry when it is compared.
    int stopAt = 0;

private:
    mutable std::mutex lock_;
    std::vector<long long> pauses_;
};

// Swaps the sleeper that the platform code uses and puts the former one back at the end of the
// scope, so one test's log does not reach into the next.
class SleeperScope {
public:
    explicit SleeperScope(platform::Sleeper& sleeper) : previous_(platform::SetSleeper(&sleeper)) {}
    ~SleeperScope() { platform::SetSleeper(previous_); }

private:
    platform::Sleeper* previous_;
};

// Everything the callback and the threads may change, to compare whole.
struct Seen {
    // The four message lines of the wizard page. A field added to this struct must also be read in
    // Look and printed below, or a change to it goes unnoticed or a failure cannot be understood.
    std::array<std::string, 4> lines;
    int state = 0;
    int repaint = 0;
    int comPort = 0;
    // Compared exactly. That works because the tests report small whole numbers, which a float
    // holds without rounding.
    float progress = 0;
    int statusInfo = 0;
    int fullErase = 0;
    int sameVersionAsked = 0;
    int phoneHasNewer = 0;
    int initFailed = 0;
    std::string phoneVersion, packageVersion, phoneModel, packageModel;
    bool operator==(const Seen&) const = default;
};

// GoogleTest prints both sides of a failed comparison through this operator. It has to be in the
// namespace of Seen to be found.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    out << "lines {";
    for (const std::string& line : s.lines) out << '"' << line << "\" ";
    return out << "} state " << s.state << " repaint " << s.repaint << " comPort " << s.comPort << " progress "
               << s.progress << " statusInfo " << s.statusInfo << " fullErase " << s.fullErase << " same "
               << s.sameVersionAsked << " newer " << s.phoneHasNewer << " initFailed " << s.initFailed
               << " texts \"" << s.phoneVersion << "\" \"" << s.packageVersion << "\" \"" << s.phoneModel
               << "\" \"" << s.packageModel << '"';
}

// The single values are read one by one, and the texts together under the lock. While other
// threads report, the texts agree with each other but need not belong to the same moment as the
// numbers.
Seen Look(const UiShared& shared) {
    Seen seen;
    seen.state = shared.state.load();
    seen.repaint = shared.repaintRequested.load();
    seen.comPort = shared.comPort.load();
    seen.progress = shared.progress.load();
    seen.statusInfo = shared.statusInfoShown.load();
    seen.fullErase = shared.fullEraseWarning.load();
    seen.sameVersionAsked = shared.sameVersionAsked.load();
    seen.phoneHasNewer = shared.phoneHasNewer.load();
    seen.initFailed = shared.initFailed.load();
    // The caller must not hold stringsLock when calling Look.
    std::lock_guard<std::mutex> lock(shared.stringsLock);
    seen.lines = shared.msgLine;
    seen.phoneVersion = shared.phoneVersion;
    seen.packageVersion = shared.packageVersion;
    seen.phoneModel = shared.phoneModel;
    seen.packageModel = shared.packageModel;
    return seen;
}

// Message lines from language line first on.
void Lines(Seen& seen, int first, int count) {
    // Lines(s, 113, 2) sets the first two lines to "L113" and "L114" and leaves the other two as
    // they were. A count above 4 would run past the array.
    for (int i = 0; i < count; ++i) seen.lines[static_cast<std::size_t>(i)] = Marker(first + i);
}

// One scripted engine, one record, one glue, the pauses and the trace, in a fresh folder.
struct Rig {
    Rig() {
        testsupport::WriteFile(tracePath, "");
        // ADD_FAILURE, because GoogleTest's ASSERT macros return from the function and cannot be
        // used in a constructor.
        if (!enduser::ProcessTrace().Open(tracePath, "Kalvo test")) ADD_FAILURE() << "no trace at " << tracePath;
        FillMarkerTexts(shared);
        // The members, glue included, are complete before the constructor body runs, so the
        // pointer is valid here.
        pauses.glue = glue.get();
    }
    ~Rig() {
        // Cleared first, so that no pause can ask a glue for a stop while it is being destroyed.
        // The glue goes next, and the trace is turned off last, before the folder that holds its
        // file is removed.
        pauses.glue = nullptr;
        glue.reset();
        enduser::ProcessTrace().Off();
    }

    std::string Trace() const { return ReadFile(tracePath); }
    // The program's exit: stop, join, then the engine's shut-down.
    void RunExit() {
        // Uses the program's own exit object instead of calling the glue directly, so the tests
        // check the real order of the steps.
        enduser::EngineExit exit([this] { engine.BeforeExit(); });
        exit.SetWorkers(glue.get());
        exit.Run();
    }

    // The order of these members matters. They are built from top to bottom and destroyed in
    // reverse: the glue needs the record, the engine and the posts, and the sleeper scope must end
    // before the pause log it installed.
    TempDir dir;
    std::string tracePath = dir / "VelmTest.txt";
    UiShared shared;
    ScriptedEngine engine{shared};
    Posts posts;
    PauseLog pauses;
    SleeperScope sleeperScope{pauses};
    std::unique_ptr<EngineGlue> glue = std::make_unique<EngineGlue>(shared, engine, posts.Poster());
};

// Gives each TEST_F a fresh Rig whose members can be used by name. The table-driven TESTs build
// one Rig per row instead, since a glue does not start again after a stop.
class EngineGlueTest : public testing::Test, protected Rig {};

// --- The code table ------------------------------------------------------------------------------

struct CodeCase {
    const char* name;
    // Codes that share one effect are listed together, but each runs alone, so one code cannot
    // hide behind what another left.
    std::vector<int> codes;  // each on a fresh record
    const char* text;
    int stateBefore;
    // Names just the fields that should change. The rest of the record is compared as well, so an
    // unexpected side effect fails the row.
    std::function<void(Seen&)> effect;  // on the record as it was before
    const char* traceLine = nullptr;    // beside the " Pos:" line
};

// Built on the first call and kept, so the table does not depend on the order in which global
// objects are initialised.
const std::vector<CodeCase>& CodeCases() {
    static const std::vector<CodeCase> cases = {
        {"no effect", {0, 100, 137, 904, 905, 907, 910, 933}, "info", 6, [](Seen&) {}},
        {"communication error", {201}, "Communication error", 6, [](Seen& s) { Lines(s, 113, 2); s.state = 30; }},
        {"operation failed", {202}, "failed", 7, [](Seen& s) { Lines(s, 115, 2); s.state = 30; }},
        {"connection interrupted", {203}, "interrupted", 10, [](Seen& s) { Lines(s, 117, 4); s.state = 30; }},
        {"critical error", {204}, "critical", 1, [](Seen& s) { Lines(s, 121, 2); s.state = 30; }},
        {"no phone before the update", {801}, "No phone connected", 3, [](Seen&) {}},
        {"no phone at the start", {801}, "No phone connected", 1, [](Seen&) {}},
        {"no phone once the update started", {801}, "No phone connected", 5,
         [](Seen& s) { Lines(s, 123, 4); s.state = 30; }},
        {"package image checks", {802, 803, 804, 805, 806, 807}, "image", 1,
         [](Seen& s) { Lines(s, 121, 2); s.initFailed = 1; s.state = 30; }},
        {"phone newer", {808}, "newer", 6, [](Seen& s) { s.phoneHasNewer = 1; s.state = 30; }},
        {"no partition table", {809}, "no table", 1,
         [](Seen& s) { s.lines[0] = "L58"; s.initFailed = 1; s.state = 30; }},
        {"initialisation error", {810}, "init", 1, [](Seen& s) { Lines(s, 129, 2); s.initFailed = 1; s.state = 30; }},
        {"update step errors", {812, 813, 814, 815, 816, 817, 818, 819, 820, 821, 822}, "step", 10,
         [](Seen& s) { Lines(s, 129, 2); s.state = 30; }},
        {"modem port taken", {823}, "port held", 6, [](Seen& s) { Lines(s, 131, 4); s.state = 30; }},
        {"software or key mismatch", {824, 825}, "mismatch", 6, [](Seen& s) { Lines(s, 127, 2); s.state = 30; }},
        {"NV items, IMEI", {826, 827}, "nv", 6, [](Seen& s) { Lines(s, 121, 2); s.state = 30; }},
        {"not the same phone", {828}, "space", 6, [](Seen& s) { Lines(s, 135, 4); s.state = 30; }},
        {"battery low", {829}, "battery", 6, [](Seen& s) { s.lines[0] = "L50"; s.state = 30; }},
        {"no key information in the package", {830}, "no key", 6,
         [](Seen& s) { Lines(s, 121, 2); s.state = 30; s.statusInfo = 1; s.packageVersion = "No Info"; }},
        {"more update step errors", {831, 833, 834, 835}, "step", 10, [](Seen& s) { Lines(s, 129, 2); s.state = 30; }},
        {"customisation unreadable", {832}, "cust", 1,
         [](Seen& s) { Lines(s, 129, 2); s.initFailed = 1; s.state = 30; }},
        {"customisation mismatch", {836, 837}, "cust", 6, [](Seen& s) { Lines(s, 127, 2); s.state = 30; }},
        {"customisation space", {838}, "cust", 6, [](Seen& s) { Lines(s, 135, 4); s.state = 30; }},
        {"phone version", {900}, "P-2.0", 6, [](Seen& s) { s.statusInfo = 1; s.phoneVersion = "P-2.0"; }},
        {"package version", {901}, "K-3.0", 6, [](Seen& s) { s.statusInfo = 1; s.packageVersion = "K-3.0"; }},
        {"same version question", {902}, "same", 6, [](Seen& s) { s.sameVersionAsked = 1; }},
        {"phone model", {903}, "RT40", 6, [](Seen& s) { s.statusInfo = 1; s.phoneModel = "RT40"; }},
        {"phone without key", {906}, "no key", 6, [](Seen& s) { s.statusInfo = 1; s.phoneVersion = "No Info"; }},
        {"package model", {908}, "R40C", 6, [](Seen& s) { s.statusInfo = 1; s.packageModel = "R40C"; }},
        {"library version", {909}, "1.2.3", 6, [](Seen&) {}, "Library version: 1.2.3\n"},
        {"download started", {912}, "Downloading software ...", 9, [](Seen& s) { s.state = 10; s.repaint = 1; }},
        {"download successful", {932}, "done", 10, [](Seen& s) { s.lines[0] = ""; }},
        {"full customisation", {934}, "CEFS", 6, [](Seen& s) { s.fullErase = 1; }},
        {"full customisation inside a text", {934}, "kind: CEFS image", 6, [](Seen& s) { s.fullErase = 1; }},
        {"delta customisation", {934}, "EFS-DELTA", 6, [](Seen&) {}},
        {"codes without a row", {811, 911, 913, 921, 931, 935, 999, 1000, 65535}, "odd", 6,
         [](Seen& s) { s.lines[0] = "Default Error"; s.lines[1] = "Lib Callback"; s.state = 30; },
         "Callback default Error!\n"},
        {"a port while searching", {5}, "Phone connected on port: 5", 6,
         [](Seen& s) { s.comPort = 5; s.state = 7; s.repaint = 1; }},
        {"a port after a reset", {7}, "Phone reconnected on port: 7", 9, [](Seen& s) { s.comPort = 7; }},
        {"a progress-only port repeat", {12}, "", 6, [](Seen& s) { s.comPort = 12; s.state = 7; s.repaint = 1; }},
        {"highest COM number", {99}, "Phone connected on port: 99", 6,
         [](Seen& s) { s.comPort = 99; s.state = 7; s.repaint = 1; }},
        // COM numbers stay below 100 here; a port report never reads as a message code.
        {"a port text with a message code", {100, 201, 801, 809, 921}, "Phone connected on port: 201", 6, [](Seen&) {}},
        {"a negative code", {-1, -201}, "odd", 6, [](Seen&) {}},
    };
    return cases;
}

// The record is copied before the report, the row's effect is applied to the copy, and the two are
// compared whole. For code 201 the lines must become L113, L114, m2, m3: two replaced and two
// untouched.
TEST_F(EngineGlueTest, EachCodeGroupHasItsEffect) {
    for (const CodeCase& c : CodeCases()) {
        for (int code : c.codes) {
            SCOPED_TRACE(std::string(c.name) + ", code " + std::to_string(code));
            UiShared record;
            FillMarkerTexts(record);
            record.state = c.stateBefore;
            // Not 0, so a code that wrongly cleared the port would show up. The texts below are
            // filled for the same reason.
            record.comPort = 3;
            {
                std::lock_guard<std::mutex> lock(record.stringsLock);
                record.msgLine = {"m0", "m1", "m2", "m3"};
                record.phoneVersion = "pv";
                record.packageVersion = "kv";
                record.phoneModel = "pm";
                record.packageModel = "km";
            }
            Seen expected = Look(record);
            // The progress is stored for each code in the table, including those without any other
            // effect and the negative ones.
            expected.progress = 42;
            c.effect(expected);
            // A glue of its own for each record, called directly and not through LibCallbackEntry,
            // so it does not matter which glue is the current one.
            EngineGlue local(record, engine, posts.Poster());
            EXPECT_EQ(local.LibCallback(42, code, c.text), 0);
            EXPECT_EQ(Look(record), expected);
            const std::string trace = Trace();
            // For code 201 the trace must hold " Pos: 42 / Msg: 201 - Communication error". The
            // line break at the end makes sure that the text was written to its end and nothing
            // was added.
            EXPECT_NE(trace.find(" Pos: 42 / Msg: " + std::to_string(code) + " - " + c.text + "\n"), std::string::npos);
            if (c.traceLine != nullptr) {
                EXPECT_NE(trace.find(c.traceLine), std::string::npos);
            }
        }
    }
    // The callback changes the record and nothing else, even for codes that lead to the end page.
    // Posting and calling the engine is the work of the threads.
    EXPECT_TRUE(posts.States().empty());
    EXPECT_TRUE(engine.Calls().empty());
}

TEST_F(EngineGlueTest, ProgressOnlyRepeatsKeepTheVersionTexts) {
    glue->LibCallback(1, 900, "PV-1");
    glue->LibCallback(2, 901, "KV-1");
    glue->LibCallback(3, 903, "PM");
    glue->LibCallback(4, 908, "KM");
    for (int code : {900, 901, 903, 908}) {
        glue->LibCallback(50, code, "");
        // A null text must act like an empty one: the stored text stays and the progress moves on.
        glue->LibCallback(60, code, nullptr);
    }
    const Seen seen = Look(shared);
    EXPECT_EQ(seen.phoneVersion, "PV-1");
    EXPECT_EQ(seen.packageVersion, "KV-1");
    EXPECT_EQ(seen.phoneModel, "PM");
    EXPECT_EQ(seen.packageModel, "KM");
    EXPECT_EQ(seen.progress, 60);
    // The last report with 908 had a null text, and the trace shows it as an empty one.
    EXPECT_NE(Trace().find(" Pos: 60 / Msg: 908 - \n"), std::string::npos);
}

TEST_F(EngineGlueTest, VersionTextsKeepAtMost127BytesOfWholeCharacters) {
    // 124 bytes put the next character right at the limit of 127. A three-byte € after them ends
    // at 127 and is kept; with one more "a" it would end at 128 and is dropped whole, which leaves
    // 125 bytes.
    const std::string a124(124, 'a');
    struct Cut {
        std::string text;
        std::string kept;
    } cuts[] = {
        {std::string(127, 'x'), std::string(127, 'x')},
        {std::string(200, 'x'), std::string(127, 'x')},
        {a124 + "ab\xC3\xA9", a124 + "ab"},                 // é would end at byte 128
        {a124 + "a\xC3\xA9", a124 + "a\xC3\xA9"},           // ends at byte 127
        {a124 + "\xE2\x82\xAC", a124 + "\xE2\x82\xAC"},     // € ends at byte 127
        {a124 + "a\xE2\x82\xAC", a124 + "a"},               // € parted at 127
        {a124 + "\xF0\x9F\x98\x80", a124},                  // a four-byte character over the end
    };
    for (const Cut& cut : cuts) {
        // The four codes that store a text share the same limit, so each cut is checked on all of
        // them.
        for (int code : {900, 901, 903, 908}) {
            glue->LibCallback(0, code, cut.text.c_str());
        }
        const Seen seen = Look(shared);
        EXPECT_EQ(seen.phoneVersion, cut.kept);
        EXPECT_EQ(seen.packageVersion, cut.kept);
        EXPECT_EQ(seen.phoneModel, cut.kept);
        EXPECT_EQ(seen.packageModel, cut.kept);
    }
}

TEST_F(EngineGlueTest, APortReportAndItsRepeatsNeverReadAsAnError) {
    shared.state = 6;
    // 201 is also the code of the communication error, so the text has to decide. The report reads
    // as a port, and as ports from 100 up are ignored, the state stays 6.
    glue->LibCallback(10, 201, "Phone connected on port: 201");
    // An empty text says nothing about the meaning, so the repeat takes the meaning of the report
    // before it.
    glue->LibCallback(20, 201, "");
    EXPECT_EQ(Look(shared).state, 6);
    EXPECT_EQ(Look(shared).lines[0], "");
    // The same code with its own text is the communication error.
    glue->LibCallback(30, 201, "Communication error");
    EXPECT_EQ(Look(shared).state, 30);
    EXPECT_EQ(Look(shared).lines[0], "L113");
    // Its repeat is the error again, not a port.
    shared.state = 6;
    // The state was set back to 6, so the move to 30 can come from this repeat alone.
    glue->LibCallback(40, 201, "");
    EXPECT_EQ(Look(shared).state, 30);
}

// --- Reports from any thread ---------------------------------------------------------------------

TEST_F(EngineGlueTest, TheEntryReachesTheGlueMadeLastAndIgnoresReportsWithoutOne) {
    UiShared other;
    FillMarkerTexts(other);
    // LibCallbackEntry is a plain function without an object. The glue made last is the one it
    // reports to, so from here on that is second, not the one in the fixture.
    auto second = std::make_unique<EngineGlue>(other, engine, posts.Poster());
    EngineGlue::LibCallbackEntry(0, 201, "Communication error");
    EXPECT_EQ(Look(other).state, 30);
    EXPECT_EQ(Look(shared).state, 0);

    // Destroying an older glue leaves the newer one in place.
    pauses.glue = nullptr;
    // If the older glue took away the registration without checking whose it is, the port report
    // below would be lost and the state would stay 6.
    glue.reset();
    other.state = 6;
    EngineGlue::LibCallbackEntry(0, 5, "Phone connected on port: 5");
    EXPECT_EQ(Look(other).state, 7);

    second.reset();
    other.state = 6;
    // With no glue left, the entry still returns 0 to the engine and touches neither record.
    EXPECT_EQ(EngineGlue::LibCallbackEntry(0, 201, "Communication error"), 0);
    EXPECT_EQ(Look(other).state, 6);
    EXPECT_EQ(Look(shared).state, 0);
}

TEST_F(EngineGlueTest, ReportsFromSeveralThreadsWhileTheGlueGoesAway) {
    enduser::ProcessTrace().Off();  // thousands of reports; the trace is not what is tested here
    shared.state = 6;
    std::atomic<bool> done{false};
    std::atomic<int> reported{0};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads are already
        // running.
        reporters.emplace_back([&, t] {
            const std::string version = "V" + std::to_string(t);
            while (!done.load()) {
                EngineGlue::LibCallbackEntry(t, 900, version.c_str());
                // The four threads report the codes 5 to 8 with one and the same text, so the port
                // may end as any of these, depending on which report came last.
                EngineGlue::LibCallbackEntry(t, 5 + t, "Phone connected on port: 5");
                EngineGlue::LibCallbackEntry(t, 912, "");
                // Counts rounds of three reports, so 400 rounds are at least 1200 reports.
                reported.fetch_add(1);
            }
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return reported.load() > 400; }));
    for (int i = 0; i < 100; ++i) {
        const Seen seen = Look(shared);
        // A whole text is "V" and one digit. Other lengths or first letters would mean that a text
        // was read while half written.
        EXPECT_TRUE(seen.phoneVersion.size() == 2 && seen.phoneVersion[0] == 'V') << seen.phoneVersion;
    }
    pauses.glue = nullptr;
    // Must wait for reports already inside the glue. The record read right after this is taken as
    // final, and a report still under way would change it later.
    glue.reset();
    const Seen after = Look(shared);
    // Another 400 rounds or so run against the entry without a glue, which gives a late write the
    // time to show.
    ASSERT_TRUE(WaitUntil([&] { return reported.load() > 800; }));
    EXPECT_EQ(Look(shared), after);  // nothing reaches the record once its glue is gone
    done = true;
    for (std::thread& reporter : reporters) reporter.join();
    // Each round ends with a 912, which moves the wizard to 10, and the port reports that follow
    // must not take it back to 7.
    EXPECT_EQ(after.state, 10);
    EXPECT_GE(after.comPort, 5);
    EXPECT_LE(after.comPort, 8);
}

// --- The identification thread -------------------------------------------------------------------

struct InitCase {
    const char* name;
    Script init;
    // Where the thread leaves the wizard, which is also the value it posts. Battery low and a
    // newer phone still expect 2 and empty lines, although their reports set 30: the thread takes
    // that back unless the code also set initFailed, as 803, 809 and 832 do.
    int state;
    std::array<std::string, 4> lines;
    const char* trace;
};

TEST(EngineGlueThreads, IdentificationEndsOnTheLanguagePageUnlessTheWizardCannotGoOn) {
    const InitCase cases[] = {
        {"phone found", {{{0, 5, "Phone connected on port: 5"}, {100, 0, ""}}, 0}, 2, {}, "Init success!"},
        {"no phone", {{{0, 801, "No phone connected"}}, -1}, 2, {}, "Init FAIL!"},
        {"battery low", {{{0, 829, "Battery low"}}, -1}, 2, {}, "Init FAIL!"},
        {"phone newer", {{{0, 900, "B2"}, {0, 901, "A1"}, {0, 808, "newer"}}, -1}, 2, {}, "Init FAIL!"},
        {"no partition table", {{{0, 809, "No partition table"}}, -1}, 30, {"L58", "", "", ""}, "Init FAIL!"},
        {"package image", {{{0, 803, "image"}}, -1}, 30, {"L121", "L122", "", ""}, "Init FAIL!"},
        {"customisation unreadable, result 0", {{{0, 832, "cust"}}, 0}, 30, {"L129", "L130", "", ""}, "Init success!"},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.shared.state = 1;
        r.engine.initializations = {c.init};
        r.glue->StartInitThread();
        // The single Initialization in the list of calls below shows that the second start did
        // nothing.
        r.glue->StartInitThread();  // once only
        // Returns when the thread has ended by itself, as no stop was asked for. The checks below
        // can then read the results without a race.
        r.glue->WaitForStop();
        const Seen seen = Look(r.shared);
        EXPECT_EQ(seen.state, c.state);
        EXPECT_EQ(seen.lines, c.lines);
        // Exactly one message, sent with the state the thread decided on.
        EXPECT_EQ(r.posts.States(), std::vector<int>{c.state});
        EXPECT_EQ(r.engine.Calls(), (std::vector<std::string>{"SetCallBack@1", "Initialization(0)@1"}));
        EXPECT_NE(r.Trace().find(std::string("End Initialisation: ") + c.trace + "\n"), std::string::npos);
    }
}

// --- The transmission thread ---------------------------------------------------------------------

class TransThreadTest : public EngineGlueTest {
protected:
    void SetUp() override {
        EngineGlueTest::SetUp();
        // The transmission thread does not set the callback itself; without this the scripted
        // reports would be dropped.
        engine.Register();
        shared.state = 6;
    }
    // Runs the thread to its end, answering the same-version question when it comes.
    void RunToEnd(int answer = 0) {
        glue->StartTransThread();
        if (answer != 0) {
            // The answer may be given only once the question is up, because the thread throws away
            // an older one. This relies on the glue dropping the old answer before it shows state
            // 8; otherwise this answer could be lost and the wait below would not end.
            ASSERT_TRUE(WaitUntil([&] { return shared.state.load() == 8; }));
            shared.userAnswer = answer;
        }
        glue->WaitForStop();
    }
};

// A normal identification: a port, then both versions. kSame adds the 902 that raises the
// question.
const Script kFound{{{0, 5, "Phone connected on port: 5"}, {10, 900, "V1"}, {20, 901, "V1"}}, 0};
const Script kSame{{{0, 5, "Phone connected on port: 5"}, {10, 900, "V1"}, {20, 901, "V1"}, {30, 902, "same"}}, 0};
// The second report has an empty text and just moves the progress. The last one stops at 97, so a
// final 100 has to come from the thread and not from the engine.
const Script kUpdated{{{0, 912, "Downloading software ..."}, {50, 912, ""}, {97, 932, "Downloading software: SUCCESSFUL"}}, 0};

// Every failure ends on the end page with its lines; one the engine did not explain gets lines of
// its own, never the success text, not even for a moment: the test holds the strings lock as the
// failing call returns, and the end page must not come before the lines.
TEST(EngineGlueThreads, FailuresEndOnAFailurePage) {
    struct Case {
        // A row with a negative init result fails in Initialization, and its update script is not
        // used. The other rows get through it and fail in Update with 3 or -2, so any result but 0
        // must count as a failure there.
        const char* name;
        Script init;
        Script update;
        std::array<std::string, 4> lines;
        const char* trace;
        // Exempts the row from the check for an end page without lines. The report 808 sets state
        // 30 with no text, and the thread writes the comparison of the versions after the call has
        // failed.
        bool endPageBeforeLines = false;  // 808 itself moves to the end page; the thread adds the lines
    } cases[] = {
        {"the phone has a newer version", {{{0, 900, "B200"}, {0, 901, "A100"}, {0, 808, "newer"}}, -1}, {},
         {"L109 B200", "L110", "L111", ""}, "File A100 < Mobile B200!\nTransThreadProc: Init FAIL!\n", true},
        {"no phone when the update starts", {{{0, 801, "No phone connected"}}, -1}, {}, {"L123", "L124", "L125", "L126"},
         "TransThreadProc: Init FAIL!\n"},
        {"identification fails silently", {{}, -1}, {}, {"L129", "L130", "", ""}, "TransThreadProc: Init FAIL!\n"},
        {"update fails silently", kFound, {{{0, 912, "Downloading software ..."}}, 3}, {"L129", "L130", "", ""},
         "TransThreadProc: Update FAIL!\n"},
        {"update fails with a message", kFound, {{{0, 912, "Downloading"}, {40, 823, "port held"}}, -2},
         {"L131", "L132", "L133", "L134"}, "TransThreadProc: Update FAIL!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.shared.state = 6;
        r.engine.Register();
        r.engine.initializations = {c.init};
        r.engine.update = c.update;
        std::atomic<bool> returning{false};
        std::atomic<bool> locked{false};
        (c.init.result < 0 ? r.engine.inInitialization : r.engine.inUpdate) = [&] {
            // Tells the test that the reports are done, then holds the engine call until the test
            // has the strings lock. From then on the thread cannot write its lines, and a thread
            // that showed the end page first would be caught.
            returning = true;
            WaitUntil([&] { return locked.load(); });
        };
        r.glue->StartTransThread();
        ASSERT_TRUE(WaitUntil([&] { return returning.load(); }));
        {
            std::lock_guard<std::mutex> lock(r.shared.stringsLock);
            locked = true;
            // A thread that keeps the order is blocked on the lock and shows nothing new, so the
            // watch needs an end of its own. 100 ms is the price of each row that does not reach
            // 30 earlier.
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            while (r.shared.state.load() != 30 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
            if (!c.endPageBeforeLines) {
                // Reading msgLine is allowed here because this thread holds the lock. For code 823
                // the state may already be 30, but the report has also filled the first line.
                EXPECT_FALSE(r.shared.state.load() == 30 && r.shared.msgLine[0].empty());
            }
        }
        r.glue->WaitForStop();
        // The mark must be taken back after a failed update too, or the program would go on
        // refusing to end.
        EXPECT_EQ(r.shared.engineUpdating.load(), 0);
        const Seen seen = Look(r.shared);
        EXPECT_EQ(seen.lines, c.lines);
        EXPECT_EQ(seen.state, 30);
        EXPECT_EQ(seen.repaint, 1);
        EXPECT_EQ(r.posts.States(), std::vector<int>{30});
        // Decides both expectations below: whether Update is called, and whether the two pauses
        // before it are made, 30 + 50 slices.
        const bool identified = c.init.result >= 0;
        std::vector<std::string> calls{"Initialization(0)@6"};
        if (identified) calls.push_back("Update@9");
        EXPECT_EQ(r.engine.Calls(), calls);
        EXPECT_EQ(r.pauses.Pauses().size(), identified ? 80u : 0u);
        const std::string trace = r.Trace();
        EXPECT_NE(trace.find(c.trace), std::string::npos);
        // The word may not appear anywhere in the trace. The line after a good identification says
        // "Init OK!", so it does not disturb this check.
        EXPECT_EQ(trace.find("success"), std::string::npos);
    }
}

TEST_F(TransThreadTest, SameVersionAnsweredNoEndsTheProgram) {
    engine.initializations = {kSame};
    shared.userAnswer = 1;  // an old answer is not taken
    {
        std::lock_guard<std::mutex> lock(shared.stringsLock);
        // Filled beforehand, so the empty lines expected below prove that the thread cleared them.
        shared.msgLine = {"m0", "m1", "m2", "m3"};
    }
    RunToEnd(2);
    const Seen seen = Look(shared);
    EXPECT_EQ(seen.lines, (std::array<std::string, 4>{}));
    // The wizard stays on the question, and the posted 8 is what tells the UI thread of the
    // refusal.
    EXPECT_EQ(posts.States(), std::vector<int>{8});
    EXPECT_EQ(engine.Calls(), std::vector<std::string>{"Initialization(0)@6"});
    // Thirty entries of 100 ms, the 3 s pause alone. The wait for the answer does not go through
    // the sleeper, and the 5 s pause is not reached.
    EXPECT_EQ(pauses.Pauses(), std::vector<long long>(30, 100));
    EXPECT_NE(Trace().find("File V1 = Mobile V1. User break!\n"), std::string::npos);
}

TEST_F(TransThreadTest, SameVersionAnsweredYesRunsTheUpdate) {
    engine.initializations = {kSame};
    engine.update = kUpdated;
    RunToEnd(1);
    // After the yes the thread continues as without a question: Update is entered in state 9.
    EXPECT_EQ(engine.Calls(), (std::vector<std::string>{"Initialization(0)@6", "Update@9"}));
    EXPECT_EQ(posts.States(), std::vector<int>{30});
    EXPECT_EQ(Look(shared).state, 30);
}

TEST_F(TransThreadTest, ASuccessfulUpdate) {
    engine.initializations = {kFound};
    engine.update = kUpdated;
    // -1 differs from both values the mark can have, so a hook that never ran is not taken for a
    // result.
    int updatingInside = -1;
    engine.inUpdate = [&] { updatingInside = shared.engineUpdating.load(); };
    RunToEnd();
    // The program refuses to end for as long as the update call runs, and only then.
    EXPECT_EQ(updatingInside, 1);
    EXPECT_EQ(shared.engineUpdating.load(), 0);
    const Seen seen = Look(shared);
    // The script ends at 97; the thread itself sets the full 100 after a successful update.
    EXPECT_EQ(seen.progress, 100);
    EXPECT_EQ(seen.state, 30);
    EXPECT_EQ(seen.lines[0], "");
    EXPECT_EQ(seen.comPort, 5);
    EXPECT_EQ(seen.phoneVersion, "V1");
    EXPECT_EQ(posts.States(), std::vector<int>{30});
    EXPECT_EQ(engine.Calls(), (std::vector<std::string>{"Initialization(0)@6", "Update@9"}));
    // 3 s, then 5 s, each in slices a stop can end.
    EXPECT_EQ(pauses.Pauses(), std::vector<long long>(80, 100));
    const std::string trace = Trace();
    EXPECT_NE(trace.find("TransThreadProc: Init OK!\n"), std::string::npos);
    EXPECT_NE(trace.find("TransThreadProc: Update success!\n"), std::string::npos);
}

// --- Stopping --------------------------------------------------------------------------------

enum class ExitWhen { kStopped, kAsked, kInUpdate };

struct StopCase {
    const char* name;
    bool trans;
    // Runs after the state is set and before the thread is started, so hooks and stopAt are in
    // place for the first engine call.
    std::function<void(Rig&)> arrange;
    ExitWhen exitWhen;
    std::vector<std::string> calls;  // before BeforeExit
    // How many 100 ms slices were begun, which shows where the thread stopped: 30 are the whole
    // first pause, 31 the first slice of the second, 80 both.
    int pauses;
    int state;  // where the wizard stays
};

void StopNow(Rig& r) { r.glue->RequestStop(); }
// The hook keeps a reference to the Rig. As it is stored in that Rig's own engine, it cannot
// outlive it.
std::function<void()> StopHook(Rig& r) {
    return [&r] { r.glue->RequestStop(); };
}

// The program may end anywhere: a worker then makes no further engine call, posts nothing, and
// the engine is shut down only after the worker has ended.
TEST(EngineGlueStop, AWorkerEndsAtOnceWhereverTheStopFindsIt) {
    const StopCase cases[] = {
        {"identification, before the callback is set", false, StopNow, ExitWhen::kStopped, {}, 0, 1},
        {"identification, before Initialization", false, [](Rig& r) { r.engine.inSetCallBack = StopHook(r); },
         ExitWhen::kStopped, {"SetCallBack@1"}, 0, 1},
        {"identification, inside Initialization", false, [](Rig& r) { r.engine.inInitialization = StopHook(r); },
         ExitWhen::kStopped, {"SetCallBack@1", "Initialization(0)@1"}, 0, 1},
        {"transmission, before Initialization", true, StopNow, ExitWhen::kStopped, {}, 0, 6},
        {"transmission, inside Initialization", true, [](Rig& r) { r.engine.inInitialization = StopHook(r); },
         ExitWhen::kStopped, {"Initialization(0)@6"}, 0, 6},
        {"transmission, inside a failing Initialization", true,
         [](Rig& r) {
             // The stop and the failure meet in one call. The stop must win: the wizard stays at 6
             // with no end page and no message.
             r.engine.initializations = {{{}, -1}};
             r.engine.inInitialization = StopHook(r);
         },
         ExitWhen::kStopped, {"Initialization(0)@6"}, 0, 6},
        {"first slice of the 3 s pause", true, [](Rig& r) { r.pauses.stopAt = 1; }, ExitWhen::kStopped,
         {"Initialization(0)@6"}, 1, 6},
        {"last slice of the 3 s pause", true, [](Rig& r) { r.pauses.stopAt = 30; }, ExitWhen::kStopped,
         {"Initialization(0)@6"}, 30, 6},
        {"waiting for the answer", true, [](Rig& r) { r.engine.initializations = {kSame}; }, ExitWhen::kAsked,
         {"Initialization(0)@6"}, 30, 8},
        {"first slice of the 5 s pause", true, [](Rig& r) { r.pauses.stopAt = 31; }, ExitWhen::kStopped,
         {"Initialization(0)@6"}, 31, 9},
        {"last slice of the 5 s pause, before Update", true, [](Rig& r) { r.pauses.stopAt = 80; },
         ExitWhen::kStopped, {"Initialization(0)@6"}, 80, 9},
        {"inside Update", true,
         [](Rig& r) {
             r.engine.update = {{{0, 912, "Downloading software ..."}}, 0};
             // The call goes on for a moment after the stop; the shut-down must wait for it.
             r.engine.inUpdate = [&r] {
                 // Waits until the exit has asked for the stop and then stays in the call for
                 // another 20 ms. A shut-down that did not wait would fall into this gap and be
                 // recorded as "BeforeExit during a call".
                 WaitUntil([&r] { return r.glue->stopping(); });
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
             };
         },
         ExitWhen::kInUpdate, {"Initialization(0)@6", "Update@9"}, 80, 10},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.shared.state = c.trans ? 6 : 1;
        if (c.trans) r.engine.Register();
        c.arrange(r);
        if (c.trans) {
            r.glue->StartTransThread();
        } else {
            r.glue->StartInitThread();
        }
        // True at once for StopNow, and possibly for a hook that the worker has already reached.
        // In both cases the direct call below ends at its first check and adds no engine call.
        if (r.glue->stopping()) {
            // Nothing starts after a stop; the thread's own first check is seen by a direct call.
            if (c.trans) {
                r.glue->TransThreadProc();
            } else {
                r.glue->InitThreadProc();
            }
        }
        // Lets the worker get to the point the row is about before the exit begins. For kStopped
        // the stop comes from the row itself; for the other two RunExit brings it.
        ASSERT_TRUE(WaitUntil([&] {
            switch (c.exitWhen) {
            case ExitWhen::kAsked:
                return r.shared.state.load() == 8;
            case ExitWhen::kInUpdate:
                // Waits for the call, not for a state, because the state changes to 10 only with
                // the first report inside Update.
                return r.engine.Entered("Update");
            case ExitWhen::kStopped:
                break;
            }
            return r.glue->stopping();
        }));
        const auto start = std::chrono::steady_clock::now();
        r.RunExit();
        // The pauses cost no real time here, so a slow exit would mean that a worker did not
        // notice the stop while it waited.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        std::vector<std::string> calls = c.calls;
        // The plain "BeforeExit" in last place shows two things: no engine call followed the
        // shut-down, and none was running during it.
        calls.push_back("BeforeExit");
        EXPECT_EQ(r.engine.Calls(), calls);
        EXPECT_EQ(static_cast<int>(r.pauses.Pauses().size()), c.pauses);
        EXPECT_TRUE(r.posts.States().empty());
        EXPECT_EQ(r.shared.state.load(), c.state);
        // The script of the row inside Update returns 0. Even so, a stopped worker must not report
        // the update as complete.
        EXPECT_NE(r.shared.progress.load(), 100.0f);
        // Starting again after the stop does nothing.
        r.glue->StartInitThread();
        r.glue->StartTransThread();
        r.glue->WaitForStop();
        // The list is unchanged, so neither start led to another engine call, which would have
        // come after the shut-down.
        EXPECT_EQ(r.engine.Calls(), calls);
    }
}

TEST_F(TransThreadTest, DestroyingTheGlueEndsAWaitingWorker) {
    engine.initializations = {kSame};
    glue->StartTransThread();
    // State 8 means that the worker has reached the question, and no answer will come. Only the
    // destructor can end its wait.
    ASSERT_TRUE(WaitUntil([&] { return shared.state.load() == 8; }));
    pauses.glue = nullptr;
    // The destructor has to stop the worker and wait for its end, because the worker uses the
    // glue, the record and the engine. The checks below then read results that no thread can
    // change any more.
    glue.reset();
    EXPECT_TRUE(posts.States().empty());
    EXPECT_EQ(engine.Calls(), std::vector<std::string>{"Initialization(0)@6"});
}

}  // namespace
