// The update sequence as a state table: an engine whose initialisation and steps only record
// that they ran and give scripted results (moving the download-mode flags as the real steps do),
// driven through the package's step list and through the fixed sequence without a package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine_rig.h"

namespace {

using enginetest::EngineRig;
using enginetest::Report;
using enginetest::Reports;
using Steps = std::vector<std::string>;

// A snapshot of the three engine members that decide which steps run. A row gives one as the state
// before _Update and one as the state expected after it, in the order emergencyDl, pendingDlReset,
// cefsFailed.
struct Flags {
    int emergencyDl = 0;
    int pendingDlReset = 0;
    bool cefsFailed = false;
    // The defaulted comparison goes member by member, so a flag added here is compared without
    // further code; FlagsNow, SetFlags and PrintTo need it added by hand.
    bool operator==(const Flags&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Flags;
// without it a failed comparison would print raw bytes.
void PrintTo(const Flags& f, std::ostream* os) {
    *os << "{emergencyDl " << f.emergencyDl << ", pendingDlReset " << f.pendingDlReset << ", cefsFailed "
        << f.cefsFailed << "}";
}

// _Update is not overridden, so the order, the skipping and the stopping seen in the tests are the
// real engine's. The overrides only note their names through Step and set the flags that a
// download step itself is responsible for.
class RecordingEngine : public engine::CUpdateEngine {
public:
    using CUpdateEngine::CUpdateEngine;

    Steps ran;
    // Compared with the whole recorded name, arguments included: "BRTBackup(list)" can match,
    // plain "BRTBackup" cannot. Each call with that name fails, and an empty string lets all steps
    // succeed.
    std::string failing;  // the step that fails (its recorded name)
    int initResult = 0;

    // Samples inUpdate under the state's mutex while the update is starting, because a test can
    // look only after _Update has returned. A negative initResult plays a phone that could not be
    // initialised.
    int _Initialization(int /*port*/) override {
        std::lock_guard lock(engine::State().mutex);
        inUpdateDuringInit = engine::State().inUpdate;
        return initResult;
    }
    // The pending reset is noted before the result is known, so a failed download entered in
    // download mode leaves it set too. With emergencyDl 0 the pending flag is left as it was.
    // Success clears nothing here: where a row expects cleared flags after a good download, the
    // clearing is the sequence's work.
    int DownloadSW() override {
        if (emergencyDl != 0) pendingDlReset = 1;
        const int result = Step("DownloadSW");
        if (result < 0) emergencyDl = 1;
        return result;
    }
    // Failure sets cefsFailed besides emergencyDl, and that is what keeps a later run from
    // downloading the software before the CEFS image. Success leaves the flags alone, so the rows
    // that end with none show _Update clearing them.
    int DownloadCEFS() override {
        const int result = Step("DownloadCEFS");
        if (result < 0) {
            emergencyDl = 1;
            cefsFailed = true;
        }
        return result;
    }
    // Both resets report success as 1, unlike the other steps with 0. The sequence must therefore
    // stop on negative results only, and must not hand the 1 on as its own result.
    int ResetPhone(int wait) override { return Step("ResetPhone(" + std::to_string(wait) + ")", 1); }
    // Does not touch pendingDlReset, so the rows prove that _Update clears it, even when this
    // reset fails.
    int ResetPhoneDL() override { return Step("ResetPhoneDL", 1); }
    int GoOffline() override { return Step("GoOffline"); }
    int DisableKeyboard() override { return Step("DisableKeyboard"); }
    int DownloadEFS() override { return Step("DownloadEFS"); }
    int DownloadEFSRam() override { return Step("DownloadEFSRam"); }
    int DeleteUnwanted() override { return Step("DeleteUnwanted"); }
    // Whether a backup is silent is not an argument but shared engine state, so it is read at the
    // moment of the call and made part of the name. The lock is released before Step runs.
    int BRTBackup(int byList) override {
        bool silent = false;
        {
            std::lock_guard lock(engine::State().mutex);
            silent = engine::State().silentBackup;
        }
        return Step(std::string("BRTBackup(") + (byList != 0 ? "list" : "all") + (silent ? ", silent)" : ")"));
    }
    int BRTRestore() override { return Step("BRTRestore"); }
    int DownloadBRT() override { return Step("DownloadBRT"); }
    int CNVBackup() override { return Step("CNVBackup"); }
    int DownloadCUST() override { return Step("DownloadCUST"); }

    Flags FlagsNow() const { return {emergencyDl, pendingDlReset, cefsFailed}; }
    void SetFlags(const Flags& f) {
        emergencyDl = f.emergencyDl;
        pendingDlReset = f.pendingDlReset;
        cefsFailed = f.cefsFailed;
    }
    // Resets all entries first, so nothing of an earlier list stays behind the new codes. That
    // also wipes the entries' texts: set a text after this call, not before. The codes must not
    // outnumber the entries of steps.
    void SetSteps(const std::vector<uint32_t>& codes) {
        steps = {};
        for (size_t i = 0; i < codes.size(); ++i) steps[i].code = codes[i];
    }

    // Starts false, so the check on it also fails when _Update never calls _Initialization.
    bool inUpdateDuringInit = false;

private:
    // The name is recorded before the result is chosen, so a failing step still shows up as the
    // last entry of ran.
    int Step(const std::string& name, int success = 0) {
        ran.push_back(name);
        return name == failing ? -1 : success;
    }
};

// Puts a RecordingEngine in the place of the base rig's engine and brings it to the state in which
// an update can start, with an empty report list.
struct SequenceRig : EngineRig {
    RecordingEngine* recorder = nullptr;

    explicit SequenceRig(engine::EngineProfile profile = engine::EngineProfile::EndUser()) {
        auto fresh = std::make_unique<RecordingEngine>(std::move(profile));
        // The plain pointer is taken before the move empties fresh. It does not own the engine and
        // is valid only as long as the rig keeps this one.
        recorder = fresh.get();
        // Here engine is the rig's member; before "::", as in engine::ReportStatus below, the same
        // word can only name the namespace.
        engine = std::move(fresh);
        engine->_SetCallBack(&Reports::Callback);
        engine->FirstInitialisation();
        // A progress other than 0 before the update, so that a report of 0 shows.
        engine::ReportStatus(engine::kFreeWindow, 40);
        // Comes last, so that the reports of the setup, the 40 included, are not counted as the
        // update's.
        Reports::Get().Clear();
    }
    // Message codes, and how many progress reports of 0 came.
    static std::vector<int> Codes() { return Reports::Get().Codes(); }
    // A report with a text is a message, whatever its progress; only those without one count here.
    static int ZeroProgressReports() {
        int n = 0;
        for (const Report& r : Reports::Get().All())
            if (r.text.empty() && r.progress == 0) ++n;
        return n;
    }
};

// One case of the package sequence: the step codes, the flags before, the step made to fail, then
// the calls, flags and result expected.
struct Row {
    const char* name;
    std::vector<uint32_t> codes;
    Flags in;
    std::string failing;
    Steps ran;
    Flags out;
    int result;
};

// Whatever the list, the update starts with progress 0 and 912; it ends with 932 or, after a
// failure, with one more progress report of 0.
void ExpectPackageReports(const Row& row) {
    const std::vector<int> codes = SequenceRig::Codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), 912);
    // After a failure 912 is still the last code: a step that fails here adds no message of its
    // own.
    EXPECT_EQ(codes.back(), row.result == 0 ? 932 : 912);
    EXPECT_EQ(SequenceRig::ZeroProgressReports(), row.result == 0 ? 1 : 2);
    const auto all = Reports::Get().All();
    // The count alone would not tell when the second 0 came; this pins it to the very end.
    if (row.result != 0) {
        EXPECT_TRUE(all.back().text.empty() && all.back().progress == 0);
    }
}

TEST(UpdateSequence, PackageStepsFollowTheDownloadModeFlags) {
    const Flags none{};
    const Flags dl{1, 0, false};
    const Flags pending{0, 1, false};
    // An example is the first download mode row. With emergencyDl 1, codes 52, 7, 12 and 13 run
    // nothing; code 2 runs DownloadSW, which sets pendingDlReset; code 8 needs diagnostic mode, so
    // ResetPhoneDL comes before BRTRestore; code 1 finds nothing pending and gives ResetPhone(1).
    // In the next row the first code 1 is used up by the pending reset, and only the second makes
    // an ordinary one.
    const Row rows[] = {
        {"only logged codes", {9, 10, 11, 14}, none, "", {}, none, 0},
        {"a normal update",
         {52, 7, 12, 13, 2, 8, 3, 53, 54, 55, 1},
         none,
         "",
         {"BRTBackup(list, silent)", "BRTBackup(list)", "CNVBackup", "DownloadBRT", "DownloadSW", "BRTRestore",
          "DownloadEFS", "DeleteUnwanted", "GoOffline", "DisableKeyboard", "ResetPhone(1)"},
         none,
         0},
        {"download mode: NV steps skipped, the restore after the software download reset first",
         {52, 7, 12, 13, 2, 8, 1},
         dl,
         "",
         {"DownloadSW", "ResetPhoneDL", "BRTRestore", "ResetPhone(1)"},
         none,
         0},
        {"download mode: a reset step makes the pending reset",
         {2, 1, 1},
         dl,
         "",
         {"DownloadSW", "ResetPhoneDL", "ResetPhone(1)"},
         none,
         0},
        {"download mode: each step that needs diagnostic mode makes the pending reset first",
         {2, 54, 55},
         dl,
         "",
         {"DownloadSW", "ResetPhoneDL", "GoOffline", "DisableKeyboard"},
         none,
         0},
        {"download mode: the CEFS download clears the flags",
         {7, 2, 6, 8},
         dl,
         "",
         {"DownloadSW", "DownloadCEFS", "BRTRestore"},
         none,
         0},
        {"a reset step while the phone stays in download mode does nothing", {1, 7}, dl, "", {}, dl, 0},
        {"after a failed CEFS download: no software download until the CEFS download passes",
         {2, 6, 8, 2},
         {1, 0, true},
         "",
         {"DownloadCEFS", "BRTRestore", "DownloadSW"},
         none,
         0},
        {"a failed CEFS download stops the update", {6, 8}, none, "DownloadCEFS", {"DownloadCEFS"}, {1, 0, true}, -1},
        {"a failed software download stops the update", {2, 8}, none, "DownloadSW", {"DownloadSW"}, dl, -1},
        {"a failed pending reset stops the update",
         {8, 7},
         {0, 1, false},
         "ResetPhoneDL",
         {"ResetPhoneDL"},
         none,
         -1},
        {"a failed step ends the list", {7, 54, 55}, none, "GoOffline", {"BRTBackup(list)", "GoOffline"}, none, -1},
        {"unlisted codes are logged and passed", {4, 7, 99, 7}, none, "", {"BRTBackup(list)", "BRTBackup(list)"}, none, 0},
        {"the list ends at code 0", {7, 0, 54}, none, "", {"BRTBackup(list)"}, none, 0},
        // A pending streaming-mode reset is made by the first step that needs diagnostic mode,
        // and by no other.
        {"pending reset: EFS download", {3}, pending, "", {"ResetPhoneDL", "DownloadEFS"}, none, 0},
        {"pending reset: NV restore", {8}, pending, "", {"ResetPhoneDL", "BRTRestore"}, none, 0},
        {"pending reset: CNV backup", {12}, pending, "", {"ResetPhoneDL", "CNVBackup"}, none, 0},
        {"pending reset: template", {13}, pending, "", {"ResetPhoneDL", "DownloadBRT"}, none, 0},
        {"pending reset: unwanted files", {53}, pending, "", {"ResetPhoneDL", "DeleteUnwanted"}, none, 0},
        {"pending reset: offline", {54}, pending, "", {"ResetPhoneDL", "GoOffline"}, none, 0},
        {"pending reset: keypad", {55}, pending, "", {"ResetPhoneDL", "DisableKeyboard"}, none, 0},
        {"pending reset: reset step", {1}, pending, "", {"ResetPhoneDL"}, none, 0},
        {"pending reset: not before the NV backups", {52, 7}, pending, "", {}, pending, 0},
        {"pending reset: not before a software download", {2}, pending, "", {"DownloadSW"}, pending, 0},
        {"pending reset: not before the CEFS download, which clears it", {6}, pending, "", {"DownloadCEFS"}, none, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new rig for each row, so no flags, reports or log lines carry over from the row
        // before.
        SequenceRig rig;
        RecordingEngine& e = *rig.recorder;
        // 1 sends _Update through the step list; 0 selects the fixed sequence tested further down.
        e.iUCC_exist = 1;
        e.swdlCheckResult = 0;
        // With a path for the list, code 7 is recorded as "BRTBackup(list)"; without one it would
        // be "BRTBackup(all)".
        e.fileRecords[engine::kBackupList].path = "backup1.csv";
        e.SetSteps(row.codes);
        e.SetFlags(row.in);
        e.failing = row.failing;

        EXPECT_EQ(e._Update(), row.result);

        EXPECT_EQ(e.ran, row.ran);
        EXPECT_EQ(e.FlagsNow(), row.out);
        EXPECT_TRUE(e.inUpdateDuringInit);
        ExpectPackageReports(row);
    }
}

TEST(UpdateSequence, LoggedCodesSpcAndMemoryPackages) {
    SequenceRig rig;
    RecordingEngine& e = *rig.recorder;
    e.iUCC_exist = 1;
    e.swdlCheckResult = 0;
    // Codes 9, 10, 11, 14 and 4 only leave a log line, 51 takes over the entry's text as the spc,
    // and 3 and 7 are the two that run a step.
    e.SetSteps({9, 10, 11, 14, 4, 51, 3, 7});
    // Entry 5 is the one with code 51. This must follow SetSteps, which clears the texts.
    std::strcpy(e.steps[5].text, "123456");
    rig.SetPackageKind(7);

    ASSERT_EQ(e._Update(), 0);

    // A package kept in memory has its EFS archive in memory; no backup list backs up every item.
    EXPECT_EQ(e.ran, (Steps{"DownloadEFSRam", "BRTBackup(all)"}));
    EXPECT_EQ(e.spc, "123456");
    Steps logged;
    // Finding the prefix at position 0 means the line starts with it; lines logged by other
    // functions are left out.
    for (const std::string& line : rig.LogTexts())
        if (line.rfind("Function: _Update()", 0) == 0) logged.push_back(line);
    EXPECT_EQ(logged, (Steps{"Function: _Update() ...", "Function: _Update(): qcn_backup",
                             "Function: _Update(): qcn_restore", "Function: _Update(): cust_download",
                             "Function: _Update(): qcn_download", "Function: _Update(): default",
                             "Function: _Update(), spc_enabled", "Function: _Update(): DONE"}));
}

TEST(UpdateSequence, NothingRunsWithoutAPhoneOrAfterAFailedCheck) {
    {
        SequenceRig rig;
        rig.recorder->iUCC_exist = 1;
        rig.recorder->SetSteps({7, 2});
        // No report at all is expected, so initialisation has to come before the 912 and the
        // progress of 0.
        rig.recorder->initResult = -1;
        EXPECT_EQ(rig.recorder->_Update(), -1);
        EXPECT_TRUE(rig.recorder->ran.empty());
        EXPECT_TRUE(Reports::Get().All().empty());
    }
    {
        SequenceRig rig;
        rig.recorder->iUCC_exist = 1;
        rig.recorder->SetSteps({7, 2});
        // The check comes after 912 and refuses the whole list, code 7 included, although a backup
        // needs no software image.
        rig.recorder->swdlCheckResult = -1;
        EXPECT_EQ(rig.recorder->_Update(), -1);
        EXPECT_TRUE(rig.recorder->ran.empty());
        EXPECT_EQ(SequenceRig::Codes(), std::vector<int>{912});
        EXPECT_EQ(SequenceRig::ZeroProgressReports(), 2);
    }
}

// Like Row, but instead of step codes the present image records and the result of the software
// check choose the steps.
struct FixedRow {
    const char* name;
    std::vector<engine::Record> present;
    Flags in;
    int swdlCheckResult;
    std::string failing;
    Steps ran;
    Flags out;
    int result;
};

TEST(UpdateSequence, FixedSequenceWithoutAPackage) {
    using namespace engine;
    const std::vector<Record> software{kAmssHeader, kAmssImage, kPartitionTable};
    const std::vector<Record> everything{kAmssHeader, kAmssImage, kPartitionTable, kCefsImage};
    // The steps that end each run not stopped early, whatever images are present.
    const Steps tail{"DownloadEFS", "DownloadCUST", "DownloadBRT", "DeleteUnwanted", "ResetPhone(1)"};
    // Takes head by value, so the tail is appended to a copy and can be shared by all rows.
    const auto with = [&tail](Steps head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Flags none{};
    // The images choose the steps before the tail. Software images bring the silent backup,
    // CNVBackup and DownloadSW; a CEFS image adds a second backup before DownloadCEFS and the
    // restore after it. In download mode the backups fall away, and with cefsFailed set DownloadSW
    // does too.
    const FixedRow rows[] = {
        {"software and CEFS images",
         everything,
         none,
         0,
         "",
         with({"BRTBackup(list, silent)", "CNVBackup", "DownloadSW", "BRTBackup(list)", "DownloadCEFS", "BRTRestore"}),
         none,
         0},
        {"software images only", software, none, 0, "", with({"BRTBackup(list, silent)", "CNVBackup", "DownloadSW"}),
         none, 0},
        {"no images", {}, none, 0, "", tail, none, 0},
        {"phone in download mode",
         everything,
         {1, 0, false},
         0,
         "",
         with({"DownloadSW", "DownloadCEFS", "BRTRestore"}),
         none,
         0},
        {"CEFS failed before", everything, {1, 0, true}, 0, "", with({"DownloadCEFS", "BRTRestore"}), none, 0},
        {"a pending reset is made before the file steps", {}, {0, 1, false}, 0, "", with({"ResetPhoneDL"}), none, 0},
        {"the check failed", software, none, -1, "", {}, none, -1},
        {"the check failed, without an AMSS header", {kAmssImage, kPartitionTable}, none, -1, "", {}, none, -1},
        {"a failed step ends the sequence",
         everything,
         none,
         0,
         "DownloadEFS",
         {"BRTBackup(list, silent)", "CNVBackup", "DownloadSW", "BRTBackup(list)", "DownloadCEFS", "BRTRestore",
          "DownloadEFS"},
         none,
         -1},
        {"a failed CEFS download ends the sequence",
         everything,
         none,
         0,
         "DownloadCEFS",
         {"BRTBackup(list, silent)", "CNVBackup", "DownloadSW", "BRTBackup(list)", "DownloadCEFS"},
         {1, 0, true},
         -1},
    };
    for (const FixedRow& row : rows) {
        SCOPED_TRACE(row.name);
        SequenceRig rig;
        RecordingEngine& e = *rig.recorder;
        e.iUCC_exist = 0;
        e.swdlCheckResult = row.swdlCheckResult;
        e.fileRecords[kBackupList].path = "backup1.csv";
        // Only the path is filled in; no such file is created, as the download steps are fakes.
        for (const Record r : row.present) e.fileRecords[r].path = "image";
        e.SetFlags(row.in);
        e.failing = row.failing;

        EXPECT_EQ(e._Update(), row.result);

        EXPECT_EQ(e.ran, row.ran);
        EXPECT_EQ(e.FlagsNow(), row.out);
        // No 932 without a package; only the refused check reports progress 0 again.
        const bool refused = row.swdlCheckResult != 0;
        // Unlike the package run, a refused check also reports 802 here.
        EXPECT_EQ(SequenceRig::Codes(), refused ? (std::vector<int>{912, 802}) : (std::vector<int>{912}));
        EXPECT_EQ(SequenceRig::ZeroProgressReports(), refused ? 2 : 1);
        const std::vector<std::string> log = rig.LogTexts();
        const bool done = std::find(log.begin(), log.end(), "Function: _Update(): DONE") != log.end();
        // The DONE line belongs to success alone, so a run ended by a failed step must lack it as
        // well.
        EXPECT_EQ(done, row.result == 0);
        const bool refusedLine = std::find(log.begin(), log.end(),
                                           "Function: _Update(): ERROR, None of software images was chosen") != log.end();
        EXPECT_EQ(refusedLine, refused);
    }
}

TEST(UpdateSequence, ServiceProfileCarriesItsDifferences) {
    {
        // Code 11 downloads the customisation, and like code 12 is reset first and skipped.
        SequenceRig rig(engine::EngineProfile::Service());
        RecordingEngine& e = *rig.recorder;
        e.iUCC_exist = 1;
        e.swdlCheckResult = -1;  // only the software download is left out
        // The first 11 makes the pending reset and then runs DownloadCUST; 2 is passed over
        // because of the failed check, without ending the update; the second 11 needs no reset any
        // more; 1 gives ResetPhone(1).
        e.SetSteps({11, 2, 11, 1});
        e.SetFlags({0, 1, false});
        ASSERT_EQ(e._Update(), 0);
        EXPECT_EQ(e.ran, (Steps{"ResetPhoneDL", "DownloadCUST", "DownloadCUST", "ResetPhone(1)"}));
        EXPECT_TRUE(SequenceRig::Codes().empty());  // neither 912 nor 932
    }
    {
        // Without a package: the silent backup runs whatever images are present, and no 802.
        SequenceRig rig(engine::EngineProfile::Service());
        RecordingEngine& e = *rig.recorder;
        e.swdlCheckResult = -1;
        // The AMSS header is left out on purpose: the backup must run all the same. No backup list
        // is set either, hence "all" in the expected name.
        e.fileRecords[engine::kAmssImage].path = "amss.mbn";
        e.fileRecords[engine::kPartitionTable].path = "partition.mbn";
        // The failed check is no error in this profile: the software download is left out and the
        // result is still 0.
        ASSERT_EQ(e._Update(), 0);
        EXPECT_EQ(e.ran, (Steps{"BRTBackup(all, silent)", "DownloadEFS", "DownloadCUST", "DownloadBRT",
                                "DeleteUnwanted", "ResetPhone(1)"}));
        EXPECT_TRUE(SequenceRig::Codes().empty());
    }
}

}  // namespace
