// The installer's run over a fake store and a scripted UI: what it asks, what it changes, in which
// order, and what it tells the user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "driverinst/emulated_store.h"
#include "driverinst/pellan_run.h"
#include "driverinst/pellan_tables.h"
#include "driverinst/pellan_ui.h"
#include "fake_driver_store.h"
#include "platform/settings.h"
#include "testsupport/test_env.h"

namespace fs = std::filesystem;
using driverinst::PellanUi;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Answers with what the test sets and writes down everything it is asked to show.
class ScriptedUi : public PellanUi {
public:
    // The icon is not part of the event text, so a test that cares about it reads lastIcon, which
    // holds only the latest one. A YesNo box gets the answer the test has set; any other box gets
    // Ok.
    Answer MessageBox(const std::string& text, const std::string& caption, Icon icon, Buttons buttons) override {
        events.push_back("box " + caption + ": " + text);
        lastIcon = icon;
        return buttons == Buttons::YesNo ? yesNoAnswer : Answer::Ok;
    }
    int RunScenario(const std::string& oldVersion, const std::string& newVersion) override {
        events.push_back("scenario [" + oldVersion + "] [" + newVersion + "]");
        return scenarioAnswer;
    }
    void ShowStatus() override { events.push_back("show status"); }
    // Hands back the text that was there before, and logs the new one with the prefix "status "
    // that Statuses() looks for.
    std::string SetStatus(const std::string& text) override {
        events.push_back("status " + text);
        std::string previous = status;
        status = text;
        return previous;
    }

    // The defaults change nothing: scenario answer 2 chooses no action and No declines a removal,
    // so a test has to opt in to any change of the store.
    int scenarioAnswer = 2;
    Answer yesNoAnswer = Answer::No;
    Icon lastIcon = Icon::None;
    std::string status;
    std::vector<std::string> events;
};

// Each test gets a temporary folder with an empty Windows tree in "windows" and the installer's
// own folder in "app". The own folder holds the new driver file only; the INF files are left out,
// and installs over the fake store succeed without them.
class PellanRunTest : public ::testing::Test {
protected:
    PellanRunTest() : store(dir / "windows") {
        fs::create_directories(dir / "windows/System32/drivers");
        fs::create_directories(dir / "windows/inf");
        fs::create_directories(ownDir);
        fs::copy_file(PELLAN_NEW_SYS, ownDir + "/zusbser.sys");
        out = std::tmpfile();
    }
    ~PellanRunTest() override { std::fclose(out); }

    // The default arguments hold just a program path, so the run has no switch to act on and goes
    // through the scenario question.
    driverinst::PellanResult Run(std::vector<std::string> args = {"/opt/pellan/Pellan"}) {
        return driverinst::RunPellan(args, ownDir, store, settings, ui, out);
    }
    // Keeps the status texts in the order they were set. rfind with position 0 tests for a prefix,
    // and 7 is the length of "status ". The event "show status" does not start with that prefix
    // and so is left out.
    std::vector<std::string> Statuses() const {
        std::vector<std::string> statuses;
        for (const auto& e : ui.events) {
            if (e.rfind("status ", 0) == 0) statuses.push_back(e.substr(7));
        }
        return statuses;
    }
    // Reads back everything written to out so far. The flush comes first so that buffered text is
    // in the file before the position goes back to the start. The character is kept in an int
    // because EOF must stay distinct from the byte 0xFF.
    std::string Output() {
        std::fflush(out);
        std::rewind(out);
        std::string text;
        for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
        return text;
    }
    // Writes a file below the Windows folder and makes its parent folders first. Where a backslash
    // is an ordinary character in file names, as on Linux, "inf/oem5\\x.inf" is a single file
    // directly in inf.
    void Put(const std::string& windowsRelative, const std::string& text) {
        fs::create_directories(fs::path(dir / ("windows/" + windowsRelative)).parent_path());
        testsupport::WriteFile(dir / ("windows/" + windowsRelative), text);
    }

    // Must stay declared before ownDir and store, since both are built from its path.
    testsupport::TempDir dir;
    std::string ownDir = dir / "app";
    FakeDriverStore store;
    platform::Settings settings;
    ScriptedUi ui;
    std::FILE* out;
};

TEST_F(PellanRunTest, ScenarioShowsTheInstalledAndTheNewVersion) {
    struct Case { bool maker; bool chipset; const char* shown; };
    // With both old files there the maker's version is shown, with the chipset file alone that
    // one's, and with neither an empty string.
    for (const Case& c : {Case{true, true, "1.2.0.0"}, Case{false, true, "1.0.3.0"}, Case{false, false, ""}}) {
        SCOPED_TRACE(c.shown);
        // The folder is emptied for each case. Otherwise a file from the case before would still
        // count as installed, and copy_file fails when its target exists.
        fs::remove_all(dir / "windows/System32/drivers");
        fs::create_directories(dir / "windows/System32/drivers");
        if (c.maker) fs::copy_file(PELLAN_OLD_MAKER_SYS, dir / "windows/System32/drivers/zusbser.sys");
        if (c.chipset) fs::copy_file(PELLAN_OLD_CHIPSET_SYS, dir / "windows/System32/drivers/qcusbser.sys");
        ui.events.clear();
        Run();
        // The scenario is the sole event because the default answer ends the run there.
        EXPECT_THAT(ui.events, ElementsAre("scenario [" + std::string(c.shown) + "] [2.0.1.0]"));
    }
}

TEST_F(PellanRunTest, ScenarioAnswerChoosesTheActions) {
    // The actions are the low bits of an answer that carries 0x1000: 0x1003 gives 3, and 0x1000
    // gives 0. A plain 2 also gives 0, although 0x1002 gives 2, so the low bits must not be read
    // without the 0x1000 mark.
    struct Case { int answer; int actions; };
    // Both boxes clear and Cancel do nothing at all: no status window, no message.
    for (const Case& c : {Case{0x1000, 0}, Case{2, 0}, Case{0, 0}, Case{0x1001, 1}, Case{0x1002, 2}, Case{0x1003, 3}}) {
        SCOPED_TRACE(c.answer);
        // A new UI for each case, so that the event count below covers one run. The store is
        // shared, but its journal is not looked at here.
        ScriptedUi fresh;
        fresh.scenarioAnswer = c.answer;
        const auto result = driverinst::RunPellan({"Pellan"}, ownDir, store, settings, fresh, out);
        EXPECT_EQ(result.actions, c.actions);
        if (c.actions == 0) {
            EXPECT_EQ(fresh.events.size(), 1u);
        }
    }
}

TEST_F(PellanRunTest, InstallOnlyInstallsTheThreeInfFilesAndCompletes) {
    ui.scenarioAnswer = 0x1001;
    const auto result = Run();
    // ElementsAre allows nothing else in the journal, so an install without removal must neither
    // look for old copies nor delete anything.
    EXPECT_THAT(store.journal, ElementsAre("install zusb.inf", "install zser.inf", "install zmdm.inf"));
    EXPECT_THAT(Statuses(), ElementsAre("Installing zusb.inf ...", "Installing zser.inf ...", "Installing zmdm.inf ..."));
    EXPECT_EQ(ui.events.back(), "box Pellan: Operation completed");
    EXPECT_THAT(result.failures, IsEmpty());
}

TEST_F(PellanRunTest, OnlyTheFirstArgumentsExactSwitchAsksToRemove) {
    // The switch may stand inside the first argument, as "x/Rollbacky" shows, but its letter case
    // must match: "/uninstall" is not taken. A switch in the second argument is ignored. Where no
    // question is asked, the run falls back to the scenario, whose default answer gives 0 actions.
    struct Case { std::vector<std::string> args; PellanUi::Answer answer; bool asks; int actions; };
    const Case cases[] = {
        {{"Pellan", "/Uninstall"}, PellanUi::Answer::Yes, true, driverinst::kActionRemove},
        {{"Pellan", "x/Rollbacky"}, PellanUi::Answer::Yes, true, driverinst::kActionRemove},
        {{"Pellan", "/Uninstall"}, PellanUi::Answer::No, true, 0},
        {{"Pellan", "/uninstall"}, PellanUi::Answer::Yes, false, 0},
        {{"Pellan", "-q", "/Rollback"}, PellanUi::Answer::Yes, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        ScriptedUi fresh;
        fresh.yesNoAnswer = c.answer;
        // A store of its own for each case, so that the journal checks below see this run alone.
        FakeDriverStore freshStore(dir / "windows");
        const auto result = driverinst::RunPellan(c.args, ownDir, freshStore, settings, fresh, out);
        EXPECT_EQ(result.actions, c.actions);
        ASSERT_FALSE(fresh.events.empty());
        // Just the first event is compared, since a Yes goes on to produce many more.
        EXPECT_EQ(fresh.events.front(), c.asks ? "box USB Driver: Would you like to remove USB driver?"
                                               : "scenario [] [2.0.1.0]");
        if (c.actions == driverinst::kActionRemove) {
            EXPECT_THAT(freshStore.journal, Not(Contains(HasSubstr("install"))));
            // The file is not in the drivers folder here, so the journal shows that the deletion
            // is requested whether or not the file exists.
            EXPECT_THAT(freshStore.journal, Contains("delete System32\\drivers\\zusbser.sys"));
        }
    }
}

// With nothing to find, every removal step must still run and count as a success, and the installs
// must come last.
TEST_F(PellanRunTest, RemovalOnAnEmptyStoreRunsEveryStepInOrderAndCompletes) {
    ui.scenarioAnswer = 0x1003;
    const auto result = Run();
    std::vector<std::string> expected = {"Removing registry entries", "Removing inf files",
                                         "Erasing sys and inf files ..."};
    // 28 is the length of the hardware id table: 8 forms for each of two products and 6 for each
    // of the other two. The search status is set again for each of them.
    expected.insert(expected.end(), 28, "Finding other realated inf files ...");
    expected.insert(expected.end(), {"Installing zusb.inf ...", "Installing zser.inf ...", "Installing zmdm.inf ..."});
    EXPECT_EQ(Statuses(), expected);
    // The status window opens right after the scenario is answered, before the first status text
    // is set.
    EXPECT_EQ(ui.events.at(1), "show status");

    std::vector<std::string> journal = store.journal;
    // The six lookups come before any deletion. Their order is not the install order: zmdm.inf is
    // looked up before zser.inf.
    const std::vector<std::string> finds(journal.begin(), journal.begin() + 6);
    EXPECT_THAT(finds, ElementsAre("find-copy zusb.inf", "find-copy zmdm.inf", "find-copy zser.inf",
                                   "find-copy qcusb.inf", "find-copy qcmdm.inf", "find-copy qcser.inf"));
    // Journal entries 6 to 19 are the 14 fixed deletions, compared by position with kCleanupPaths.
    // A path added to that table moves the end of this range.
    const std::vector<std::string> deletions(journal.begin() + 6, journal.begin() + 20);
    for (std::size_t i = 0; i < deletions.size(); ++i) {
        EXPECT_EQ(deletions[i], "delete " + std::string(driverinst::kCleanupPaths[i]));
    }
    EXPECT_EQ(ui.events.back(), "box Pellan: Operation completed");
    EXPECT_THAT(result.failures, IsEmpty());
}

TEST_F(PellanRunTest, DevicesAreRemovedFromTheLastIdToTheFirst) {
    const auto ids = driverinst::BuildHardwareIdTable({});
    // One device for each table id. Even ones are spelled in upper case and odd ones in lower
    // case, so finding them all needs a comparison that ignores case. The last field is false for
    // every third device, and those must be removed too.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::string id = ids[i];
        for (char& ch : id) ch = static_cast<char>(i % 2 ? std::tolower(ch) : std::toupper(ch));
        store.devices.push_back({"dev" + std::to_string(i), {id}, i % 3 != 0});
    }
    ui.yesNoAnswer = PellanUi::Answer::Yes;
    Run({"Pellan", "/Uninstall"});
    std::vector<std::string> removed;
    for (const auto& e : store.journal) {
        if (e.rfind("remove-device ", 0) == 0) removed.push_back(e.substr(14));
    }
    // Checked before the loop, as the names there count down from a fixed 27, the last index of
    // the 28 ids: dev27 goes first and dev0 last.
    ASSERT_EQ(removed.size(), ids.size());
    for (std::size_t i = 0; i < removed.size(); ++i) EXPECT_EQ(removed[i], "dev" + std::to_string(27 - i));
    // The output names the id in the device's own spelling: dev0 has it in upper case, while the
    // table writes "Vid_05c6".
    EXPECT_THAT(Output(), HasSubstr("Found! [USB\\VID_05C6&PID_6000&REV_0000]"));
}

TEST_F(PellanRunTest, InstalledCopiesNamingAnIdGoWithTheirPnf) {
    // The id is in lower case inside a longer line, so it must be found anywhere in the text and
    // without regard to case.
    Put("inf/oem3.inf", "[Models]\r\n%Port%=Install,usb\\vid_fff0&pid_0a02&mi_01\r\n");
    Put("inf/oem3.pnf", "compiled");
    // This copy names an id that is not in the table, so it and its compiled file must both stay.
    Put("inf/oem4.inf", "[Models]\n%Port%=Install,USB\\VID_1234&PID_5678\n");
    Put("inf/oem4.pnf", "compiled");
    // A file whose name holds a separator must not lead the deletion into a subfolder.
    Put("inf/oem5\\x.inf", "USB\\VID_05C6&PID_6000\n");
    // This is the file that would be lost if the name "oem5\\x.pnf" were taken as a path into the
    // folder oem5.
    Put("inf/oem5/x.pnf", "compiled");
    ui.scenarioAnswer = 0x1002;
    Run();
    EXPECT_TRUE(fs::exists(dir / "windows/inf/oem5/x.pnf"));
    EXPECT_FALSE(fs::exists(dir / "windows/inf/oem3.inf"));
    EXPECT_FALSE(fs::exists(dir / "windows/inf/oem3.pnf"));
    EXPECT_TRUE(fs::exists(dir / "windows/inf/oem4.inf"));
    EXPECT_TRUE(fs::exists(dir / "windows/inf/oem4.pnf"));
    EXPECT_THAT(Statuses(), Contains("Found (oem3.inf)"));
}

TEST_F(PellanRunTest, FailedInstallsAreReportedAndNamedInTheFinalMessage) {
    // Error 2 on zser.inf gets an error box of its own with different wording, while error 13 on
    // zusb.inf is written to the output. Neither stops the run, and both end up in the failures.
    store.installErrors = {{"zser.inf", 2}, {"zusb.inf", 13}};
    ui.scenarioAnswer = 0x1001;
    const auto result = Run();
    const std::string zser = "ZSER.INF failed with error 2: No such file or directory";
    const std::string zusb = "Installing zusb.inf failed with error 13: Permission denied";
    EXPECT_THAT(ui.events, Contains("box Error: " + zser));
    EXPECT_THAT(Output(), HasSubstr(zusb + "\n"));
    // The failures follow the install order, zusb.inf before zser.inf, not the order in which the
    // errors were set up above.
    EXPECT_THAT(result.failures, ElementsAre(zusb, zser));
    EXPECT_EQ(ui.events.back(), "box Pellan: Operation completed with errors:\n" + zusb + "\n" + zser);
    EXPECT_EQ(ui.lastIcon, PellanUi::Icon::Warning);
}

TEST_F(PellanRunTest, NothingHappensWithoutTheOwnFolder) {
    // A folder that does not exist, a path that is a file and an empty path must all end the same
    // way.
    for (const std::string& bad : {dir / "gone", dir / "app/zusbser.sys", std::string()}) {
        ScriptedUi fresh;
        fresh.scenarioAnswer = 0x1003;
        driverinst::RunPellan({"Pellan"}, bad, store, settings, fresh, out);
        // The folder is checked before the scenario is shown, so the answer 0x1003 is never asked
        // for.
        EXPECT_THAT(fresh.events, ElementsAre("box USBInstall: Cannot change to directory"));
        EXPECT_EQ(fresh.lastIcon, PellanUi::Icon::Warning);
    }
    // The three runs share this store, so one check at the end covers them all.
    EXPECT_THAT(store.journal, IsEmpty());
}

TEST_F(PellanRunTest, AStoreThatMayNotBeChangedIsLeftAlone) {
    store.accessDenied = "Changing the USB drivers needs administrator rights.";
    ui.scenarioAnswer = 0x1003;
    Run();
    EXPECT_THAT(store.journal, IsEmpty());
    // The question is still asked. The refusal comes after the answer but before the status window
    // opens, and the store's own text is the message.
    EXPECT_THAT(ui.events, ElementsAre("scenario [] [2.0.1.0]",
                                       "box Pellan: Changing the USB drivers needs administrator rights."));
}

TEST_F(PellanRunTest, AMissingWindowsFolderSkipsTheCleanUpAndIsNamed) {
    store.windowsState = FakeDriverStore::WindowsFolder::Missing;
    // The file names an id from the table, so it would be deleted if the clean-up ran. It exists
    // on disk even though the store reports its folder as missing.
    Put("inf/oem3.inf", "USB\\VID_05C6&PID_6000\n");
    ui.scenarioAnswer = 0x1002;
    const auto result = Run();
    EXPECT_THAT(store.journal, Not(Contains(HasSubstr("delete"))));
    EXPECT_TRUE(fs::exists(dir / "windows/inf/oem3.inf"));
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_THAT(ui.events.back(), AllOf(HasSubstr("Operation completed with errors:"),
                                        HasSubstr("The Windows folder of the driver store is missing: fake store")));
}

TEST_F(PellanRunTest, AStoreWithoutWindowsFolderSkipsTheCleanUpSilently) {
    // Unlike a missing folder, a store that has no use for one is no failure: the clean-up is
    // skipped and the run ends with the plain message.
    store.windowsState = FakeDriverStore::WindowsFolder::NotUsed;
    ui.scenarioAnswer = 0x1002;
    const auto result = Run();
    EXPECT_THAT(store.journal, Not(Contains(HasSubstr("delete"))));
    EXPECT_THAT(result.failures, IsEmpty());
    EXPECT_EQ(ui.events.back(), "box Pellan: Operation completed");
}

TEST_F(PellanRunTest, ABadUsbIdInTheSettingsIsRefusedClearly) {
    // The value has four characters, but g is not a hex digit. The settings are checked before the
    // scenario, so the refusal is the only event and no action is chosen.
    settings = platform::Settings::FromText("[usb]\nmaker_product_id2 = 0a0g\n");
    ui.scenarioAnswer = 0x1003;
    const auto result = Run();
    EXPECT_EQ(result.actions, 0);
    ASSERT_EQ(ui.events.size(), 1u);
    EXPECT_THAT(ui.events[0], HasSubstr("maker_product_id2 = \"0a0g\" is not a USB id of four hex digits"));
    EXPECT_THAT(store.journal, IsEmpty());
}

// The whole run on the emulated Windows store the program uses: the store's own path rules,
// copies and device list, not a fake's, must carry every step.
TEST(PellanOnEmulatedStore, RemovesTheOldDriverAndInstallsTheNew) {
    testsupport::TempDir dir;
    const std::string root = dir / "Windows";
    const std::string own = dir / "app";
    driverinst::EmulatedDriverStore store(root);
    ASSERT_TRUE(store.CreateFolders());
    fs::create_directories(own);
    fs::copy_file(PELLAN_NEW_SYS, own + "/zusbser.sys");
    for (const char* stem : {"zusb", "zser", "zmdm"})
        testsupport::WriteFile(own + "/" + stem + ".inf", std::string("[Version]\n; new ") + stem + "\n");
    fs::copy_file(PELLAN_OLD_MAKER_SYS, root + "/System32/drivers/zusbser.sys");
    // Of these two, cdmacm.sys is on the clean-up list and must go, while usbhub.sys is not and
    // must stay.
    testsupport::WriteFile(root + "/System32/drivers/cdmacm.sys", "old");
    testsupport::WriteFile(root + "/System32/drivers/usbhub.sys", "not ours");
    // The INF and its compiled file differ in the case of their names, and both must still be
    // removed.
    testsupport::WriteFile(root + "/Inf/OEM7.INF", "%Port%=Install,usb\\vid_fff0&pid_0a02&mi_00\r\n");
    testsupport::WriteFile(root + "/Inf/oem7.pnf", "compiled");
    // Names a device outside the table, so oem8 keeps both of its files.
    testsupport::WriteFile(root + "/Inf/oem8.inf", "%Disk%=Install,USBSTOR\\Disk\n");
    testsupport::WriteFile(root + "/Inf/oem8.pnf", "compiled");
    // The first two devices match the default ids and must go, whatever their last field says. The
    // root hub matches none and must be the one device left.
    ASSERT_TRUE(store.AddDevice({"USB\\VID_FFF0&PID_0A01&MI_01\\6&1&0", {"USB\\VID_FFF0&PID_0A01&REV_0000&MI_01", "USB\\VID_FFF0&PID_0A01&MI_01"}, true}));
    ASSERT_TRUE(store.AddDevice({"USB\\VID_05C6&PID_6000\\5&2&0", {"USB\\VID_05C6&PID_6000"}, false}));
    ASSERT_TRUE(store.AddDevice({"USB\\ROOT_HUB30\\4&3&0", {"USB\\ROOT_HUB30"}, true}));

    ScriptedUi ui;
    ui.scenarioAnswer = 0x1003;
    std::FILE* out = std::tmpfile();
    const auto result = driverinst::RunPellan({own + "/Pellan"}, own, store, platform::Settings(), ui, out);
    std::fclose(out);

    EXPECT_EQ(ui.events.front(), "scenario [1.2.0.0] [2.0.1.0]");
    EXPECT_THAT(result.failures, IsEmpty());
    EXPECT_EQ(ui.events.back(), "box Pellan: Operation completed");
    ASSERT_EQ(store.Devices().size(), 1u);
    EXPECT_EQ(store.Devices()[0].instanceId, "USB\\ROOT_HUB30\\4&3&0");
    std::vector<std::string> files;
    // The iterator gives no fixed order, hence the sort below. It compares bytes, which puts
    // "devices.ini" after the names that start with a capital.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root).string());
    std::sort(files.begin(), files.end());
    // The new copies take the numbers 0 to 2, each with a compiled file, and the old oem7 pair is
    // gone. No zusbser.sys is left in the drivers folder: the old one was erased, and the installs
    // add none there.
    EXPECT_THAT(files, ElementsAre("Inf/oem0.inf", "Inf/oem0.pnf", "Inf/oem1.inf", "Inf/oem1.pnf", "Inf/oem2.inf",
                                   "Inf/oem2.pnf", "Inf/oem8.inf", "Inf/oem8.pnf", "System32/drivers/usbhub.sys",
                                   "devices.ini"));
    // Each new INF must be found again from its source path, although the store keeps it under an
    // oem name.
    for (const char* stem : {"zusb", "zser", "zmdm"}) {
        std::string copy;
        EXPECT_TRUE(store.FindInstalledCopy(own + "/" + stem + ".inf", copy)) << stem;
    }
}

}  // namespace
