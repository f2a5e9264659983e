/*
 * Follows progress and messages from the libraries' callbacks to the receiver that shows them.
 * ProgressSettings gives phases a window, a base and a range on one bar; a callback turns bytes or
 * percents into a phase's progress, and ReportStatus places that in the window and passes it on
 * with the current message code. The windows, step flags, last percents and extracted parts sit in
 * the shared State(), which the tests touch only while holding its mutex. They let go of it before
 * they call into the engine. Results are read back from the Reports list, the log file and State()
 * itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_rig.h"
#include "uce.h"

namespace {

using enginetest::EngineRig;
using enginetest::Reports;
using engine::PhaseWindow;
using engine::State;

using Windows = std::map<int, std::pair<int, int>>;  // code -> {base, range}

// The window of every weighted phase.
Windows PhaseWindows() {
    // Held while the windows are copied. The result is a snapshot, so two of them can be compared
    // across a call to ProgressSettings.
    std::lock_guard lock(State().mutex);
    Windows w;
    for (unsigned c : engine::kWeightedPhases) w[static_cast<int>(c)] = {State().windows[c].base, State().windows[c].range};
    return w;
}

// The code is used as an index without a check, so it must be a phase that has a place in the
// windows table. Takes the mutex itself: do not call it with the lock held.
void SetWindow(int code, PhaseWindow w) {
    std::lock_guard lock(State().mutex);
    State().windows[static_cast<size_t>(code)] = w;
}

// Tells the two sorts of report apart by their text: a progress report has an empty one, a message
// brings its own. Messages sent between two percents therefore do not disturb the list.
std::vector<int> Progresses() {
    std::vector<int> p;
    for (const enginetest::Report& r : Reports::Get().All())
        if (r.text.empty()) p.push_back(r.progress);
    return p;
}

// Moves on by one character after a hit, so overlapping hits count as well: "aaa" holds "aa"
// twice.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A fresh log and report list between the rows of a table.
void ClearRecords(const EngineRig& rig) {
    // Empties only the list and the log file. Flags, windows and last percents in State() stay,
    // and a test that needs them fresh must set them itself.
    Reports::Get().Clear();
    testsupport::WriteFile(rig.path(engine::kLogFileName), "");
}

TEST(ProgressSettings, ListedPhasesShareTheBarInListOrder) {
    struct Case {
        std::vector<uint32_t> steps;
        Windows expected;  // listed phases; every other phase keeps its first weight
        // How many codes of the list have no window. In {1, 2, 12, 0, 6} these are 1 and 12; the 6
        // stands behind the closing 0 and is not reached, so phase 2 gets the whole bar.
        size_t defaults;
    } cases[] = {
        {{2}, {{2, {0, 100}}}, 0},
        {{2, 6}, {{2, {0, 50}}, {6, {50, 50}}}, 0},
        {{7, 2, 6, 3, 8}, {{7, {0, 5}}, {2, {5, 35}}, {6, {41, 35}}, {3, {77, 16}}, {8, {94, 5}}}, 0},
        // Codes without a window are logged and take no share; the list ends at code 0.
        {{1, 2, 12, 0, 6}, {{2, {0, 100}}}, 2},
        // A phase listed twice keeps its first place.
        {{2, 6, 2}, {{2, {0, 50}}, {6, {50, 50}}}, 0},
        // Nothing weighted: every window stays.
        {{5, 4}, {}, 2},
        {{}, {}, 0},
    };
    for (const Case& c : cases) {
        EngineRig rig;
        // Taken once the rig is built, so that phases outside the list are compared with the
        // windows this rig starts with.
        const Windows before = PhaseWindows();
        for (size_t i = 0; i < c.steps.size(); ++i) rig.engine->steps[i].code = c.steps[i];
        ClearRecords(rig);
        // Mode 1 shares the bar among the listed steps. The windows are whole numbers and need not
        // touch: in the row of five steps phase 2 ends at 5 + 35 = 40 and phase 6 starts at 41,
        // and the last window ends at 94 + 5 = 99.
        EXPECT_EQ(rig.engine->ProgressSettings(1), 0);
        const Windows after = PhaseWindows();
        for (const auto& [code, window] : before) {
            const auto listed = c.expected.find(code);
            EXPECT_EQ(after.at(code), listed != c.expected.end() ? listed->second : window)
                << "phase " << code << " of list " << testing::PrintToString(c.steps);
        }
        const std::string log = rig.Log();
        EXPECT_EQ(Count(log, "\tFunction: ProgressSettings(): default\n"), c.defaults);
        // A missing opening line fails here as well, because find then returns npos, the largest
        // value there is.
        EXPECT_LT(log.find("Function: ProgressSettings() ...\n"), log.find("Function: ProgressSettings(): DONE\n"));
    }
}

TEST(ProgressSettings, FixedSequenceWindowsFollowTheFilesPresent) {
    using R = engine::Record;
    struct Case {
        // In the row for mask 7 the windows follow each other as 2 (0 to 35), 9 (to 40), 6 (to
        // 75), 10 (to 80) and 3 (to 100), with 7 and 8 laid over 9 and 10. The order on the bar is
        // thus not the order of the phase numbers.
        std::vector<R> present;
        Windows expected;  // phases named here change; the others keep their first weights
    } cases[] = {
        // Mask 7: software, CEFS and EFS; the NV backup and restore take the qcn windows.
        {{R::kAmssImage, R::kAmssHeader, R::kPartitionTable, R::kCefsImage, R::kEfsArchive},
         {{2, {0, 35}}, {3, {80, 20}}, {6, {40, 35}}, {9, {35, 5}}, {10, {75, 5}}, {7, {35, 5}}, {8, {75, 5}}}},
        // Mask 16: only an NV template; no qcn windows, so phases 7 and 8 keep theirs.
        {{R::kQcnTemplate}, {{13, {0, 100}}, {14, {0, 100}}}},
        {{R::kTemplateNvBackup}, {{13, {0, 100}}, {14, {0, 100}}}},
        // Mask 31: everything.
        {{R::kAmssImage, R::kAmssHeader, R::kPartitionTable, R::kCefsImage, R::kEfsArchive, R::kCustomisationFile,
          R::kTemplateNvBackup},
         {{2, {0, 27}}, {3, {64, 15}}, {6, {32, 27}}, {9, {27, 5}}, {10, {59, 5}}, {11, {79, 20}}, {13, {99, 1}},
          {14, {99, 1}}, {7, {27, 5}}, {8, {59, 5}}}},
        // Mask 8 by the plain ini with the product-specific file; mask 9 adds the software.
        {{R::kPlainIni, R::kProductSpecific}, {{11, {0, 100}}}},
        {{R::kPlainIni, R::kProductSpecific, R::kAmssImage, R::kAmssHeader, R::kPartitionTable},
         {{2, {0, 60}}, {11, {60, 40}}}},
        // Halves of a pair make no mask at all.
        {{R::kAmssImage, R::kAmssHeader, R::kCefsImage, R::kPlainIni}, {}},
    };
    for (const Case& c : cases) {
        EngineRig rig;
        const Windows before = PhaseWindows();
        // Which records get a path and which get bytes depends on their place in the row. Nothing
        // is written to "part" here: a path that is set is enough for a record to count.
        for (size_t i = 0; i < c.present.size(); ++i) {
            // Records present by path or by bytes in memory count alike.
            if (i % 2 == 0) rig.engine->fileRecords[c.present[i]].path = rig.path("part");
            else rig.engine->fileRecords[c.present[i]].data = reinterpret_cast<const uint8_t*>("x");
        }
        // Mode 0 ignores the step list, which stays unfilled here, and goes by the file records.
        EXPECT_EQ(rig.engine->ProgressSettings(0), 0);
        const Windows after = PhaseWindows();
        for (const auto& [code, window] : before) {
            const auto named = c.expected.find(code);
            EXPECT_EQ(after.at(code), named != c.expected.end() ? named->second : window)
                << "phase " << code << " of case " << (&c - cases);
        }
    }
}

TEST(ProgressSettings, EveryMaskRowNamesItsStepsWithinTheBar) {
    using R = engine::Record;
    // The files of each mask bit, and the phases each bit's steps report into.
    const std::vector<std::pair<std::vector<R>, std::vector<int>>> bits = {
        {{R::kAmssImage, R::kAmssHeader, R::kPartitionTable}, {2}},
        {{R::kCefsImage, R::kPartitionTable}, {6, 9, 10, 7, 8}},
        {{R::kEfsArchive}, {3}},
        {{R::kCustomisationFile}, {11}},
        {{R::kQcnTemplate}, {13, 14}},
    };
    // Five bits give 31 combinations with at least one file group. Mask 0 is left out, since
    // without files no window is named.
    for (int mask = 1; mask <= 31; ++mask) {
        EngineRig rig;
        std::set<int> expected;
        for (size_t bit = 0; bit < bits.size(); ++bit) {
            if ((mask & (1 << bit)) == 0) continue;
            // The partition table belongs to two groups and may be set twice, which does no harm.
            // With mask 2 it is present without the AMSS parts, so phase 2 must stay unnamed.
            for (R r : bits[bit].first) rig.engine->fileRecords[r].path = rig.path("part");
            // A set, because the order does not matter. Mask 3, for example, expects 2, 6, 7, 8, 9
            // and 10.
            expected.insert(bits[bit].second.begin(), bits[bit].second.end());
        }
        // Base -1 marks a window as untouched. A phase that still has it after the call was not
        // named by the mask's row.
        for (unsigned code : engine::kWeightedPhases) SetWindow(static_cast<int>(code), {-1, -1});
        rig.engine->ProgressSettings(0);
        std::set<int> named;
        for (const auto& [code, window] : PhaseWindows()) {
            if (window.first == -1) continue;
            named.insert(code);
            EXPECT_GE(window.first, 0) << "mask " << mask << " phase " << code;
            // A range of 0 would leave a phase that runs without any movement on the bar, so even
            // the smallest share must be 1.
            EXPECT_GE(window.second, 1) << "mask " << mask << " phase " << code;
            EXPECT_LE(window.first + window.second, 100) << "mask " << mask << " phase " << code;
        }
        EXPECT_EQ(named, expected) << "mask " << mask;
    }
}

TEST(ReportStatus, PhaseProgressLandsInItsWindowWithTheCurrentMessage) {
    EngineRig rig;
    // These windows give the numbers below: half of phase 2 is 32 + 16 = 48, half of phase 3 is 10
    // + 10 = 20, and half of phase 7 is 60 + 5 = 65.
    SetWindow(2, {32, 32});
    SetWindow(3, {10, 20});
    SetWindow(7, {60, 10});
    {
        std::lock_guard lock(State().mutex);
        // The window for type 101: 40 percent lands on 50 + 20 = 70.
        State().freeWindow = {50, 50};
        State().code = 909;
    }
    constexpr int kNothing = -1;
    struct Step {
        bool cnvBackup, silentBackup;
        // Small types are phase numbers and value is a percent. For type 100 value is a message
        // code, and for type 101 it is a percent in the free window.
        unsigned type, value;
        const char* text;
        enginetest::Report expected;  // progress kNothing: no report at all
        const char* printed;          // what goes to standard output
    } steps[] = {
        // A progress report goes with the last message's code and an empty text.
        {false, false, 2, 50, "", {48, 909, ""}, ""},
        // No phase of its own: nothing reported, and nothing changes.
        {false, false, 5, 50, "", {kNothing, 0, ""}, "\nDEF"},
        {false, false, 200, 1, "x", {kNothing, 0, ""}, "\nDEF"},
        // A message goes with the current progress.
        {false, false, 100, 801, "No phone connected", {48, 801, "No phone connected"}, ""},
        {false, false, 101, 40, "", {70, 801, ""}, ""},
        // The EFS phase is silent while the CNV backup runs, the NV backup phase while the backup is silent.
        {true, false, 3, 50, "", {kNothing, 0, ""}, ""},
        {true, false, 7, 50, "", {65, 801, ""}, ""},
        {false, true, 7, 20, "", {kNothing, 0, ""}, ""},
        {false, true, 3, 50, "", {20, 801, ""}, ""},
        {false, false, 100, 910, "Initialization ...", {20, 910, "Initialization ..."}, ""},
    };
    // The rows build on each other, so their order matters. The message 801 appears with the 48
    // left by the first row, the next progress reports carry the code 801, and the last message
    // goes with the 20 of the row before it.
    for (const Step& step : steps) {
        {
            // The inner block ends the lock before ReportStatus runs, so the receiver is not
            // called while the test holds it.
            std::lock_guard lock(State().mutex);
            State().cnvBackupActive = step.cnvBackup;
            State().silentBackup = step.silentBackup;
        }
        Reports::Get().Clear();
        testing::internal::CaptureStdout();
        engine::ReportStatus(step.type, step.value, step.text);
        // Googletest allows one capture of standard output at a time, so it is ended here, before
        // the continue below can skip the rest of the row.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), step.printed) << step.type << " " << step.value;
        const std::vector<enginetest::Report> got = Reports::Get().All();
        if (step.expected.progress == kNothing) {
            EXPECT_TRUE(got.empty()) << step.type << " " << step.value;
            continue;
        }
        // Fatal on purpose: the lines below read got[0], which must exist.
        ASSERT_EQ(got.size(), 1u) << step.type << " " << step.value;
        EXPECT_EQ(got[0].progress, step.expected.progress) << step.type << " " << step.value;
        EXPECT_EQ(got[0].code, step.expected.code) << step.type << " " << step.value;
        EXPECT_EQ(got[0].text, step.expected.text) << step.type << " " << step.value;
    }
}

TEST(KlibCallback, ErrorsBecomeMessagesAndLogLines) {
    constexpr int kNone = -1;
    struct Case {
        bool initialising;
        // The step decides what some errors mean to the user. 0x10F sends 203 at steps 17 and 21
        // but no message at step 13, although the logged line is the same.
        int step;
        // The high byte is the class (1 download, 2 streaming download, 3 diag), the low byte the
        // error, logged in decimal: 0x216 is logged as "2, 22" and 0x28F as "2, 143". While
        // initialising, class 1 still logs but sends no message, class 2 does neither, and class 3
        // logs as usual.
        int status;
        int code;         // message sent, or kNone
        const char* log;  // the one line logged, or "" for none
    } cases[] = {
        {false, 6, 0x101, 201, "\tKLIB ERROR: 1, 1: DOWNLOAD: invalid CRC"},
        {false, 6, 0x104, 201, "\tKLIB ERROR: 1, 4: DOWNLOAD: unexpected end of packet"},
        {false, 7, 0x107, 202, "\tKLIB ERROR: 1, 7: DOWNLOAD: operation failed"},
        {false, 17, 0x10F, 203, "\tKLIB ERROR: 1, 15: DOWNLOAD: no response for packet sent"},
        {false, 21, 0x10F, 203, "\tKLIB ERROR: 1, 15: DOWNLOAD: no response for packet sent"},
        {false, 13, 0x10F, kNone, "\tKLIB ERROR: 1, 15: DOWNLOAD: no response for packet sent"},
        {false, 5, 0x114, kNone, "\tKLIB ERROR: 1, 20: DOWNLOAD: protocol parameters mismatch"},
        {false, 5, 0x115, 204, "\tKLIB ERROR: 1, 21: DOWNLOAD: NANDPROG data needed"},
        {false, 5, 0x100, 204, "\tKLIB ERROR: 1, 0: DOWNLOAD: "},
        {false, 5, 0x116, 204, "\tKLIB ERROR: 1, 22: DOWNLOAD: default"},
        {true, 17, 0x101, kNone, "\tKLIB ERROR: 1, 1: DOWNLOAD: invalid CRC"},
        {false, 17, 0x216, 203, "\tKLIB ERROR: 2, 22: STREAMING DOWNLOAD: no response"},
        {false, 13, 0x216, kNone, "\tKLIB ERROR: 2, 22: STREAMING DOWNLOAD: no response"},
        {false, 9, 0x205, 204, "\tKLIB ERROR: 2, 5: STREAMING DOWNLOAD: packet not recognized"},
        {false, 17, 0x205, 204, "\tKLIB ERROR: 2, 5: STREAMING DOWNLOAD: packet not recognized"},
        {false, 8, 0x204, 201, "\tKLIB ERROR: 2, 4: STREAMING DOWNLOAD: unexpected end of packet"},
        {false, 11, 0x210, 202, "\tKLIB ERROR: 2, 16: STREAMING DOWNLOAD: closing partition failed"},
        {false, 11, 0x200, kNone, "\tKLIB ERROR: 2, 0: STREAMING DOWNLOAD: "},
        {false, 17, 0x286, 204, "\tKLIB ERROR: 2, 134: STREAMING DOWNLOAD: STRDL_ERR_RX_TIMEOUT"},
        {false, 17, 0x28F, 204, "\tKLIB ERROR: 2, 143: STREAMING DOWNLOAD: STRDL_ERR_WATCHDOG_ERROR"},
        {false, 17, 0x225, 204, "\tKLIB ERROR: 2, 37: STREAMING DOWNLOAD: default"},
        {true, 17, 0x216, kNone, ""},
        {true, 9, 0x205, kNone, ""},
        {false, 2, 0x30F, kNone, "\tKLIB ERROR: 3, 15: DIAG: no response for packet sent"},
        {true, 2, 0x30F, kNone, "\tKLIB ERROR: 3, 15: DIAG: no response for packet sent"},
        {false, 2, 0x300, kNone, "\tKLIB ERROR: 3, 0: DIAG: "},
        {false, 2, 0x302, kNone, "\tKLIB ERROR: 3, 2: DIAG: default"},
        // Step a byte, status a 16-bit word: the bits above are not theirs.
        {false, 0x100 + 17, 0x10216, 203, "\tKLIB ERROR: 2, 22: STREAMING DOWNLOAD: no response"},
        // Other classes are no errors: they announce their step.
        {false, 9, 0x405, kNone, "\tKLIB MSG: 9: ping in STREAMING DOWNLOAD mode"},
        {true, 30, 0, kNone, "\tKLIB MSG: 30: reset phone in STREAMING DOWNLOAD mode"},
        {false, 22, 0, kNone, "\tKLIB MSG: 22: sending APPS botloader"},
        {false, 12, 0, kNone, "\tKLIB MSG: 12: default"},
        {false, 0x100 + 6, 0, kNone, "\tKLIB MSG: 6: sending NANDPROG to the mobile"},
        // The step already announced is not announced again.
        {false, 0, 0, kNone, ""},
    };
    EngineRig rig;
    for (const Case& c : cases) {
        {
            std::lock_guard lock(State().mutex);
            State().initialising = c.initialising;
            // Reset for each row, or a row whose step equals that of the row before would not be
            // announced. It also makes step 0 count as already announced, which the last row
            // relies on.
            State().lastDownloadStep = 0;
        }
        ClearRecords(rig);
        engine::KLIBMessageCallback(c.step, c.status, 0, 0);
        const std::string where = testing::PrintToString(c.step) + "/" + testing::PrintToString(c.status);
        EXPECT_EQ(Reports::Get().Codes(), c.code == kNone ? std::vector<int>{} : std::vector<int>{c.code}) << where;
        const std::string log = rig.Log();
        if (*c.log == '\0') {
            EXPECT_EQ(log, "") << where;
        } else {
            // Exactly one line, so an error must not announce its step as well.
            EXPECT_EQ(Count(log, "\n"), 1u) << where << log;
            // The log puts something ending in a space before the text, hence the leading space.
            // The newline at the end makes the match exact: without it "no response" would also be
            // found in "no response for packet sent".
            EXPECT_NE(log.find(std::string(" ") + c.log + "\n"), std::string::npos) << where << log;
        }
    }
    // The message goes with its own text.
    ClearRecords(rig);
    // Depends on the last row of the table having left initialising false; while it is true this
    // status sends nothing.
    engine::KLIBMessageCallback(17, 0x216, 0, 0);
    ASSERT_EQ(Reports::Get().All().size(), 1u);
    EXPECT_EQ(Reports::Get().All()[0].text, engine::msg::kConnectionInterrupted.text);
}

TEST(KlibCallback, DownloadPercentOnlyStrictlyBetween0And100) {
    struct Case {
        // sw reports into phase 2 and cefs into phase 6. With both set a single call gives two
        // reports, phase 6 first: {125, 50}.
        bool sw, cefs, initialising;
        uint64_t total;
        // In the first row 10 bytes of 1000 give 1 percent, the second 10 repeats it, and 15 gives
        // 1.5, cut to 1 again. 999 gives 99, while 1000 and 2000 reach 100 or more and are
        // dropped. That leaves {1, 99}.
        std::vector<int> bytes;
        std::vector<int> progress;  // phase 2 is {0, 100}, phase 6 {100, 50}
    } cases[] = {
        {true, false, false, 1000, {0, 10, 10, 15, 999, 1000, 2000}, {1, 99}},
        // A new transfer's 0 % is not reported either, and leaves the last percent as it was.
        {true, false, false, 1000, {500, 0, 500}, {50}},
        {false, true, false, 1000, {500, 998}, {125, 149}},
        {true, true, false, 1000, {500}, {125, 50}},
        {false, false, false, 1000, {500}, {}},
        {true, false, true, 1000, {500}, {}},
        // No total yet: nothing to measure against.
        {true, false, false, 0, {0, 500, -1}, {}},
        // Byte counts are unsigned: -1 is 4,294,967,295 bytes.
        {true, false, false, 5'000'000'000ull, {-1}, {85}},
    };
    for (const Case& c : cases) {
        EngineRig rig;
        SetWindow(2, {0, 100});
        // The base of 100 keeps the two phases apart in the results, since phase 2 stays below 100
        // here. 998 bytes are 99 percent, which lands on 100 + 49.5, cut to 149.
        SetWindow(6, {100, 50});
        {
            std::lock_guard lock(State().mutex);
            State().swDownloadActive = c.sw;
            State().cefsDownloadActive = c.cefs;
            State().initialising = c.initialising;
            State().downloadTotal = c.total;
        }
        for (int b : c.bytes) engine::KLIBMessageCallback(17, 0, 0, b);
        EXPECT_EQ(Progresses(), c.progress) << "case " << (&c - cases);
    }
}

TEST(KlibCallback, APercentSeenWhileNoDownloadRanIsNotReportedAgain) {
    EngineRig rig;
    SetWindow(2, {0, 100});
    {
        std::lock_guard lock(State().mutex);
        // With a total of 100 a byte count is its own percent.
        State().downloadTotal = 100;
    }
    // No step flag is set yet, so nothing is reported, but 40 is remembered as the last percent.
    engine::KLIBMessageCallback(17, 0, 0, 40);
    {
        std::lock_guard lock(State().mutex);
        State().swDownloadActive = true;
    }
    // The flag is set now, yet 40 equals the remembered percent and is dropped. Only the change to
    // 41 gets through.
    engine::KLIBMessageCallback(17, 0, 0, 40);
    engine::KLIBMessageCallback(17, 0, 0, 41);
    EXPECT_EQ(Progresses(), std::vector<int>{41});
}

struct PartReport {
    int status;
    std::string name;
    int type;
    int size;
};

// Sends the reports in order under one package kind and returns a copy of the parts recorded so
// far, all with the same data pointer. Needs a rig built before the call, since it adds to
// State().parts and does not clear it.
std::vector<engine::ExtractedPart> Deliver(int kind, const std::vector<PartReport>& reports, const char* data = nullptr) {
    {
        std::lock_guard lock(State().mutex);
        State().packageKind = kind;
    }
    // Runs without the lock. The two zeros at the end are the progress arguments, so these calls
    // are about parts only.
    for (const PartReport& r : reports) engine::UCEMessageCallback(r.status, r.name.c_str(), data, r.size, r.type, 0, 0);
    std::lock_guard lock(State().mutex);
    return State().parts;
}

TEST(UceCallback, EachPartIsRecordedOnce) {
    {
        // Parts written to files: chunk reports of one part make one entry, by file name only.
        EngineRig rig;
        // A part is new when its type differs from that of the part noted last. second.mbn has
        // type 12 like efs.Qzefs before it and is taken for the same part, while amss2.mbn with
        // type 9 is recorded again because 12 came in between. The reports with status 7 and 3 are
        // not recorded for this kind, and their types 13 and 14 are not noted either.
        const auto parts = Deliver(5, {{0, "amss.mbn", 9, 0},
                                       {1, "amss.mbn", 9, 0},
                                       {2, "amss.mbn", 9, 0},
                                       {2, "efs.Qzefs", 12, 0},
                                       {7, "odd.bin", 13, 0},
                                       {3, "startup.bin", 14, 0},
                                       {2, "second.mbn", 12, 0},
                                       {2, "amss2.mbn", 9, 0}});
        // Fatal on mismatch, because the lines below index three entries.
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[0].fileName, "amss.mbn");
        EXPECT_EQ(parts[0].partType, 9u);
        EXPECT_EQ(parts[1].fileName, "efs.Qzefs");
        EXPECT_EQ(parts[2].fileName, "amss2.mbn");
        for (const auto& p : parts) {
            EXPECT_EQ(p.name, "");
            EXPECT_EQ(p.data, nullptr);
            EXPECT_EQ(p.size, 0u);
        }
    }
    {
        // Parts kept in memory: name, bytes and size, also for status 7.
        EngineRig rig;
        // The entry is expected to hold this very address and not a copy, so the bytes must live
        // as long as the entry does. That is why the array is static.
        static const char bytes[] = "image";
        const auto parts = Deliver(7, {{7, "amss.mbn", 9, 5}, {7, "amss.mbn", 9, 5}, {0, "../efs", 12, 3},
                                       {3, "startup", 13, 1}, {7, "neg", 14, -4}},
                                   bytes);
        // The repeated amss.mbn makes one entry and status 3 none, which leaves amss.mbn, ../efs
        // and neg.
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[0].name, "amss.mbn");
        EXPECT_EQ(parts[0].data, bytes);
        EXPECT_EQ(parts[0].size, 5u);
        EXPECT_EQ(parts[0].fileName, "");
        EXPECT_EQ(parts[1].name, "../efs");  // never joined to a folder: kept as given
        // A negative size is stored as 0; converted to unsigned as it stands, -4 would become a
        // huge length.
        EXPECT_EQ(parts[2].size, 0u);
    }
    {
        // Other kinds record nothing.
        EngineRig rig;
        EXPECT_TRUE(Deliver(1, {{0, "amss.mbn", 9, 0}, {7, "cefs", 13, 1}}).empty());
    }
}

TEST(UceCallback, NamesThatLeaveTheWorkDirectoryAreRefused) {
    EngineRig rig;
    ClearRecords(rig);
    // Types differ from name to name, so that each bad name is seen as a new part. The three
    // reports for ../outside share type 1 and count as one.
    const auto parts = Deliver(6, {{0, "../outside", 1, 0},
                                   {1, "../outside", 1, 0},
                                   {2, "../outside", 1, 0},
                                   {2, "/etc/passwd", 2, 0},
                                   {2, "dir\\file", 3, 0},
                                   {2, "", 4, 0},
                                   {2, "c:file", 5, 0},
                                   {2, "amss.mbn", 9, 0}});
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].fileName, "amss.mbn");
    // One refusal for ../outside and one each for the other four bad names: a refused part is
    // noted too, so its later chunks do not log again.
    EXPECT_EQ(Count(rig.Log(), "\tFunction: UCEMessageCallback(): ERROR, part name refused\n"), 5u);
    // A missing name is refused too, not read.
    engine::UCEMessageCallback(2, nullptr, nullptr, 0, 10, 0, 0);
    // The null name came with type 10, different from the 9 of amss.mbn before it; with the same
    // type it would have passed for another chunk.
    EXPECT_EQ(Count(rig.Log(), "part name refused"), 6u);
}

TEST(UceCallback, PartsBeyondTheTableAreIgnored) {
    EngineRig rig;
    std::vector<PartReport> reports;
    // Two more parts than the table can hold. The type alternates between 1 and 2 so that each
    // report starts a new part.
    for (int i = 0; i < engine::kMaxExtractedParts + 2; ++i)
        reports.push_back({2, "part" + std::to_string(i) + ".bin", 1 + i % 2, 0});
    const auto parts = Deliver(5, reports);
    ASSERT_EQ(parts.size(), static_cast<size_t>(engine::kMaxExtractedParts));
    // Numbering starts at 0, so part127.bin is entry 128, the last place; the two parts after it
    // leave no trace.
    EXPECT_EQ(parts.back().fileName, "part127.bin");
}

TEST(UceCallback, ExtractionDrivesTheFreeWindowAndLogsEachNewStatus) {
    EngineRig rig;
    ClearRecords(rig);
    {
        std::lock_guard lock(State().mutex);
        State().packageKind = 5;
    }
    // The last argument is the percent. 0, -5, 102 and 200 are dropped, the second 30 is a repeat,
    // and 101 is still let through, unlike in the download callback, which stops below 100. The
    // call returns 1 in each case.
    for (const int total : {0, 30, 30, 60, -5, 102, 101, 200})
        EXPECT_EQ(engine::UCEMessageCallback(1, "a.bin", nullptr, 0, 3, 50, total), 1);
    EXPECT_EQ(Progresses(), (std::vector<int>{30, 60, 101}));

    // The loop above has already logged status 1. A status is logged when it changes, so the two
    // 2s give one line.
    for (const int status : {2, 2, 4, -27}) engine::UCEMessageCallback(status, "", nullptr, 0, 0, 0, 0);
    std::vector<std::string> expected;
    for (const int status : {1, 2, 4, -27}) {
        char text[256];
        // The library supplies the expected text itself, so the test does not depend on its
        // wording.
        UCE_GetStatusText(status, text, sizeof text);
        expected.push_back(std::string("\tUCE_MSG: ") + text);
    }
    std::vector<std::string> logged;
    // rfind from position 0 tests for the prefix only, which leaves other log lines out of the
    // comparison.
    for (const std::string& line : rig.LogTexts())
        if (line.rfind("\tUCE_MSG: ", 0) == 0) logged.push_back(line);
    EXPECT_EQ(logged, expected);
}

TEST(NvCallback, PercentGoesToTheWindowOfTheRunningStep) {
    // With more than one step flag set, backup wins over restore and restore over the template:
    // the row with the first three set reports 5, in the window of phase 7. The silent flag keeps
    // a backup from reporting at all.
    struct Case {
        bool backup, restore, templ, silent;
        std::vector<int> percents;
        std::vector<int> progress;  // windows: 7 {0, 10}, 8 {20, 10}, 13 {40, 10}
    } cases[] = {
        {true, false, false, false, {50, 50, 100}, {5, 10}},
        {false, true, false, false, {50}, {25}},
        {false, false, true, false, {50}, {45}},
        {true, true, true, false, {50}, {5}},
        {false, true, true, false, {50}, {25}},
        {true, false, false, true, {50}, {}},
        {false, false, false, false, {50}, {}},
        {false, true, false, false, {-1, 150, 0}, {20}},
    };
    for (const Case& c : cases) {
        EngineRig rig;
        SetWindow(7, {0, 10});
        SetWindow(8, {20, 10});
        SetWindow(13, {40, 10});
        {
            std::lock_guard lock(State().mutex);
            State().brtBackupActive = c.backup;
            State().brtRestoreActive = c.restore;
            State().templateDownloadActive = c.templ;
            State().silentBackup = c.silent;
            State().lastNvPercent = 0;
        }
        // Here 100 is reported, unlike in the download callback: it lands on 0 + 10 = 10. -1 and
        // 150 are dropped, and the 0 after them gives the base of the restore window, 20.
        for (int p : c.percents) engine::NVProgressCallback(550, p);
        EXPECT_EQ(Progresses(), c.progress) << "case " << (&c - cases);
    }
}

TEST(EfsProgress, SubStepsShareTheEfsWindow) {
    struct Case {
        // Sub-step 1 fills 0 to 5, sub-step 2 fills 5 to 15 and sub-step 3 the rest up to 100;
        // other numbers report nothing. So 512 of 1000 in sub-step 3 gives 15 + 43.52, cut to 58.
        int subStep;
        // A total of 0 gives the start of the sub-step instead of a division, and done above total
        // gives its end, so 5000 of 1000 is 100.
        uint32_t total, done;
        int progress;  // -1: nothing reported
    } cases[] = {
        {1, 10, 5, 2},    {1, 10, 10, 5},     {2, 4, 2, 10},     {2, 4, 4, 15},  {3, 1000, 512, 58},
        {3, 1000, 0, 15}, {3, 1000, 1000, 100}, {3, 1000, 5000, 100}, {3, 0, 0, 15}, {2, 0, 7, 5},
        {0, 10, 5, -1},   {4, 10, 5, -1},
    };
    EngineRig rig;
    // With base 0 and range 100 the reported number is the position within the phase itself.
    SetWindow(3, {0, 100});
    for (const Case& c : cases) {
        Reports::Get().Clear();
        engine::ReportEFSProgress(c.subStep, c.total, c.done);
        EXPECT_EQ(Progresses(), c.progress < 0 ? std::vector<int>{} : std::vector<int>{c.progress})
            << c.subStep << " " << c.total << " " << c.done;
    }
}

TEST(EfsProgress, EachFileCountsOnceWhenItsLastChunkIsNear) {
    EngineRig rig;
    SetWindow(3, {0, 100});
    {
        std::lock_guard lock(State().mutex);
        // A little more than the 600 + 400 bytes that get counted, so that the small file and the
        // call without a name still show below 100.
        State().efsTotal = 1030;
    }
    struct Chunk {
        // The first chunk gives 512 / 1030 x 85 = 42.25, so 57. At 600 the file is complete and
        // counted. Sent again, 600 + 600 passes the total and is held at it, which gives 100, but
        // the count stays at 600. After /b it is 1000, so /c shows 1020 / 1030 and the call
        // without a name falls back to 97.
        const char* name;
        uint32_t done, size;
    } chunks[] = {
        {"/a", 512, 600}, {"/a", 600, 600},  // counted at its end
        {"/a", 600, 600},                    // the same file again: not counted twice
        {"/b", 400, 400},                    // counted
        {"/c", 20, 20},                      // under 32 bytes: never counted
        {nullptr, 0, 0},
    };
    for (const Chunk& c : chunks)
        EXPECT_EQ(engine::EFSProgressCallback("local", c.name, 5, 0, c.done, c.size, nullptr), 1);
    // 15 + trunc(done / 1030 x 85) with done = counted + this chunk, at most the total.
    EXPECT_EQ(Progresses(), (std::vector<int>{57, 64, 100, 97, 99, 97}));
    std::lock_guard lock(State().mutex);
    EXPECT_EQ(State().efsCounted, 1000u);
}

// The download library reports on its response thread while the engine thread reports too.
TEST(Reporting, TwoThreadsReportAtOnce) {
    EngineRig rig;
    // Static, because the receiver below is a lambda without captures and can reach only static
    // data. Atomic, because both threads call it.
    static std::atomic<int> received{0};
    received = 0;
    // A receiver that reaches back into the engine: it must never be called under the engine's lock.
    {
        std::lock_guard lock(State().mutex);
        State().callback = [](int progress, int code, const char*) -> int64_t {
            char line[48];
            std::snprintf(line, sizeof line, "received %d %d", progress, code);
            engine::WriteLog(line);
            ++received;
            return 0;
        };
        State().downloadTotal = 100000;
        State().swDownloadActive = true;
        State().brtBackupActive = true;
        State().packageKind = 5;
    }
    // Stands after the block above because SetWindow takes the mutex itself.
    SetWindow(2, {0, 50});
    SetWindow(7, {50, 50});
    constexpr int kRounds = 400;
    std::thread download([] {
        for (int i = 0; i < kRounds; ++i) {
            // 250 bytes of 100000 are a quarter of a percent, so four calls in a row share one
            // percent and only the first reports it. The step changes between 17 and 18 from call
            // to call, so each call also has a step to announce in the log.
            engine::KLIBMessageCallback(17 + i % 2, 0, 0, i * 250);
            if (i % 50 == 0) engine::KLIBMessageCallback(17, 0x216, 0, 0);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        // The engine thread sets its step flags and meets the library's answers too.
        engine::ActiveFlag cefs(&engine::EngineState::cefsDownloadActive);
        // Alternates between an error and a plain step, so that this thread also competes for the
        // last announced step.
        if (i % 20 == 0) engine::KLIBMessageCallback(2, i % 40 == 0 ? 0x30F : 0, 0, 0);
        engine::NVProgressCallback(i, i % 101);
        // The type is the round number, so each round brings a new part under the same file name;
        // 400 rounds fill the table well beyond its 128 places.
        engine::UCEMessageCallback(i % 3, "p.bin", nullptr, 0, i, 0, 1 + i % 100);
        engine::ReportEFSProgress(1, 10, 5);
        if (i % 50 == 0) engine::ReportMessage(engine::msg::kDownloading);
    }
    // Joined before the counts are read, so no report can still be on its way.
    download.join();
    // The engine thread alone sends 400 EFS reports and 8 messages, so the limit does not depend
    // on how the two threads interleave.
    EXPECT_GT(received.load(), kRounds);
    std::lock_guard lock(State().mutex);
    EXPECT_EQ(State().parts.size(), static_cast<size_t>(engine::kMaxExtractedParts));
}

}  // namespace
