// The developer sheet's rules without a display: its controls, its rows and "Load from directory",
// what it hands the engine, its message table, its programmer list and its code setting.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include "quiltor/page_rows.h"
#include "quiltor/sheet_controls.h"
#include "quiltor/sheet_messages.h"
#include "quiltor/sheet_requests.h"
#include "quiltor/sheet_service_code.h"
#include "platform/settings.h"
#include "testsupport/test_env.h"

namespace quiltor {
namespace {

// Runs the sheet's rules as plain functions over a SheetControls value and a SheetMessageTable, so
// no window is needed. Most tests walk a table of cases: each builds fresh state, applies the
// listed steps or messages in order and compares the outcome field by field. SheetControls carries
// the ticks, paths and page from the control rules into CollectDeveloperArgs. SheetMessageTable
// remembers earlier messages, so there the order of Process calls decides the result.
enum class Op { ToggleAuto, ToggleSpc, Cnv, Brt, Qcn, Customisation, Images };

// One row of the control rules: the steps to apply to a default SheetControls, then the state
// expected after the last of them. Intermediate states are not checked, so a rule about an earlier
// step needs its own shorter row.
struct RuleCase {
    const char* name;
    std::vector<Op> ops;
    // In these rows nvButtons is the opposite of autoBackup: the manual backup and restore buttons
    // are usable only while automatic backup is off.
    bool autoBackup, nvButtons, spc;
    NvMethod method;
    // Stands for two flags, cnvEnabled and trustedEnabled, which go off together on the
    // customisation page and come back together on the image page.
    bool cnvAndTrustedEnabled;
};

// The method follows the page unless QCN is chosen. Entering Customisation turns the initial CNV
// into BRT, and returning to Images gives CNV again, but QCN stays through both moves with its SPC
// tick. Choosing BRT while already on Images and then entering Images keeps BRT, because the page
// default applies only when the page really changes.
TEST(SheetControls, CheckboxAndChoiceRules) {
    const RuleCase cases[] = {
        {"start states", {}, true, false, false, NvMethod::Cnv, true},
        {"auto clear enables the NV buttons", {Op::ToggleAuto}, false, true, false, NvMethod::Cnv, true},
        {"auto ticked again disables them", {Op::ToggleAuto, Op::ToggleAuto}, true, false, false, NvMethod::Cnv, true},
        {"SPC box toggles", {Op::ToggleSpc}, true, false, true, NvMethod::Cnv, true},
        {"QCN with SPC clear turns it on", {Op::Qcn}, true, false, true, NvMethod::Qcn, true},
        {"CNV after QCN turns it off", {Op::Qcn, Op::Cnv}, true, false, false, NvMethod::Cnv, true},
        {"BRT turns SPC off", {Op::ToggleSpc, Op::Brt}, true, false, false, NvMethod::Brt, true},
        {"customisation page chooses BRT", {Op::Customisation}, true, false, false, NvMethod::Brt, false},
        {"image page again chooses CNV", {Op::Customisation, Op::Images}, true, false, false, NvMethod::Cnv, true},
        {"QCN survives the customisation page", {Op::Qcn, Op::Customisation}, true, false, true, NvMethod::Qcn, false},
        {"and leaving it", {Op::Qcn, Op::Customisation, Op::Images}, true, false, true, NvMethod::Qcn, true},
        {"the same page again changes nothing", {Op::Brt, Op::Images}, true, false, false, NvMethod::Brt, true},
    };
    for (const auto& c : cases) {
        SheetControls s;
        // Order matters here: QCN followed by CNV ends with SPC off, since choosing a method other
        // than QCN clears the tick that QCN set.
        for (Op op : c.ops) {
            switch (op) {
                case Op::ToggleAuto: ToggleAutoBackup(s); break;
                case Op::ToggleSpc: ToggleSpc(s); break;
                case Op::Cnv: ChooseMethod(s, NvMethod::Cnv); break;
                case Op::Brt: ChooseMethod(s, NvMethod::Brt); break;
                case Op::Qcn: ChooseMethod(s, NvMethod::Qcn); break;
                case Op::Customisation: EnterPage(s, SheetPage::Customisation); break;
                case Op::Images: EnterPage(s, SheetPage::Images); break;
            }
        }
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.autoBackup, c.autoBackup);
        EXPECT_EQ(s.nvButtonsEnabled, c.nvButtons);
        EXPECT_EQ(s.spcEnabled, c.spc);
        EXPECT_EQ(s.method, c.method);
        EXPECT_EQ(s.cnvEnabled, c.cnvAndTrustedEnabled);
        EXPECT_EQ(s.trustedEnabled, c.cnvAndTrustedEnabled);
    }
}

// Covers the fixed row tables and the two mappings built on them: from a browsed name to a stored
// path, and between download boxes and the rows they govern.
TEST(SheetRows, TitlesNamesFiltersAndPaths) {
    EXPECT_STREQ(BrowseRowOf(SheetPage::Images, kOtpBootLoader).title, "Browse for OTP Boot Loader");
    EXPECT_STREQ(BrowseRowOf(SheetPage::Images, kAmssImage).firstName, "amss.mbn");
    EXPECT_EQ(BrowseFilter(SheetPage::Images, kOemSecBootLoaderHeader), "Multi-image Files (oemsblhd.mbn *.Qoemsbhd)");
    EXPECT_EQ(BrowseFilter(SheetPage::Customisation, kPartitionFile), "Vantel Files (*.Qpart partition.mbn)");
    EXPECT_STREQ(BrowseRowOf(SheetPage::Customisation, kScriptFile).title, "Browse for Script file");

    EXPECT_EQ(BrowsedPath(SheetPage::Images, "/w/amss"), "/w/amss.mbn");
    // The dot in the folder name must not count as an extension. A search for a dot over the whole
    // path would find the one in "/w.d" and leave "amss" without its ".mbn".
    EXPECT_EQ(BrowsedPath(SheetPage::Images, "/w.d/amss"), "/w.d/amss.mbn");
    EXPECT_EQ(BrowsedPath(SheetPage::Images, "/w/amss.Qapp"), "/w/amss.Qapp");
    // The customisation page has files of several kinds, so no extension is added and the path
    // stays as given.
    EXPECT_EQ(BrowsedPath(SheetPage::Customisation, "/w/cefs"), "/w/cefs");

    // One box can govern several rows: the CEFS box also carries the partition file, and the NV
    // items box carries both the plain ini and the script. Clearing a box therefore drops all of
    // its paths from the request.
    EXPECT_EQ(VantelRowsOfBox(kDownloadCefs), (std::vector<VantelRow>{kCefsFile, kPartitionFile}));
    EXPECT_EQ(VantelRowsOfBox(kDownloadNvItems), (std::vector<VantelRow>{kPlainIniFile, kScriptFile}));
    EXPECT_EQ(BoxOfVantelRow(kEfsFile), kDownloadEfs);
}

// A folder listing and the rows it should fill. The listing is given as names only, so these cases
// touch no disk.
struct LoadCase {
    const char* name;
    std::vector<std::string> files;
    // Row -> file name expected in it (ticked, except the OTP row); rows not listed are cleared.
    std::map<ImageRow, std::string> filled;
};

// Two naming schemes are tried. If the list has any ".mbn" file, only such files are matched, by
// the row name found in them; otherwise the ".Q..." marks decide. So "x.Qapp" fills the AMSS row
// only when no ".mbn" is present, and "x.qOEMSBL" is ignored beside "AMSS.MBN". Matching ignores
// case, and "amsshd.mbn" goes to the header row although it also contains "amss".
TEST(SheetRows, LoadFromDirectory) {
    const LoadCase cases[] = {
        {"the two AMSS images", {"amss.mbn", "amsshd.mbn", "notes.txt"},
         {{kAmssImage, "amss.mbn"}, {kAmssImageHeader, "amsshd.mbn"}}},
        {"only marked files, by their marks",
         {"a.Qobl", "b.Qpart", "c.Qpbl", "d.Qcsblhd", "e.Qcsbl", "f.Qoemsbhd", "g.Qoemsbl", "h.Qapphd", "i.Qapp", "j.txt"},
         {{kOtpBootLoader, "a.Qobl"}, {kPartitionTable, "b.Qpart"}, {kPrimaryBootLoader, "c.Qpbl"},
          {kSecBootLoaderHeader, "d.Qcsblhd"}, {kSecBootLoader, "e.Qcsbl"}, {kOemSecBootLoaderHeader, "f.Qoemsbhd"},
          {kOemSecBootLoader, "g.Qoemsbl"}, {kAmssImageHeader, "h.Qapphd"}, {kAmssImage, "i.Qapp"}}},
        {"marked files are not taken beside any .mbn", {"partition.mbn", "x.Qapp"}, {{kPartitionTable, "partition.mbn"}}},
        {"the OTP boot loader's box stays clear", {"obl.mbn"}, {{kOtpBootLoader, "obl.mbn"}}},
        {"mixed case names keep their case", {"AMSS.MBN", "Qcsblhd_CfgData.Mbn", "x.qOEMSBL"},
         {{kAmssImage, "AMSS.MBN"}, {kSecBootLoaderHeader, "Qcsblhd_CfgData.Mbn"}}},
        {"a name that contains a row's name", {"v2_oemsbl.mbn"}, {{kOemSecBootLoader, "v2_oemsbl.mbn"}}},
        {"nothing usable clears every row", {"readme.txt", "mbn"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SheetControls s;
        // Fills and ticks each row beforehand, so a row that LoadImageRows merely skipped would
        // show up as "/old/path" instead of passing as cleared.
        for (auto& row : s.images) row = {true, "/old/path"};
        const std::string amss = LoadImageRows(s, "/img", c.files);
        for (int row = 0; row < kImageRowCount; ++row) {
            const auto& state = s.images[static_cast<size_t>(row)];
            const auto it = c.filled.find(static_cast<ImageRow>(row));
            if (it == c.filled.end()) {
                // A cleared row holds a single space, not an empty string. Code that reads these
                // paths has to treat " " as no file, as CollectDeveloperArgs does.
                EXPECT_EQ(state.path, " ") << row;
                EXPECT_FALSE(state.ticked) << row;
            } else {
                EXPECT_EQ(state.path, "/img/" + it->second) << row;
                EXPECT_EQ(state.ticked, row != kOtpBootLoader) << row;
            }
        }
        // The returned path mirrors the AMSS row in every case, so it is " " when the folder held
        // no AMSS image.
        EXPECT_EQ(amss, s.images[kAmssImage].path);
    }
}

// An entry is judged by what it leads to: a link to a regular file is listed under the link's own
// name, while a dangling link, a folder and a FIFO are left out even though their names end in
// ".mbn".
TEST(SheetRows, FolderListingTakesRegularFilesOnly) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "amss.mbn", "x");
    testsupport::WriteFile(dir / "target.bin", "x");
    std::filesystem::create_directory(dir / "dir.mbn");
    // A FIFO matters because opening one for reading normally blocks until a writer appears, so it
    // must not reach a row as an image.
    ASSERT_EQ(::mkfifo((dir / "fifo.mbn").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "target.bin", dir / "amsshd.mbn");
    std::filesystem::create_symlink(dir / "missing", dir / "pbl.mbn");
    const auto names = ListFolderFiles(dir.path());
    ASSERT_TRUE(names.has_value());
    // The vector comparison also fixes the order, which is by name; the order in which a directory
    // yields its entries is not specified.
    EXPECT_EQ(*names, (std::vector<std::string>{"amss.mbn", "amsshd.mbn", "target.bin"}));
    // An unreadable folder gives no value, which keeps it apart from a folder that was read and
    // had no files.
    EXPECT_FALSE(ListFolderFiles(dir / "absent").has_value());
}

// Shared input for the request test, with fields for both pages filled at once. That lets each
// page show which fields it takes and which it leaves out.
SheetControls FilledControls() {
    SheetControls c;
    c.images[kPrimaryBootLoader] = {true, "/i/pbl.mbn"};
    c.images[kAmssImage] = {true, "/i/amss.mbn"};
    c.images[kAmssImageHeader] = {true, " "};           // ticked but blank
    c.images[kPartitionTable] = {false, "/i/part.mbn"};  // filled but not ticked
    c.vantelPaths = {"/v/c.Qvcefs", "/v/partition.mbn", "/v/e.zip", "/v/p.ini", " "};
    // The boxes are CEFS, EFS and NV items in that order. With the middle one clear, "/v/e.zip"
    // must not reach the request though its path is filled in.
    c.vantelBoxes = {true, false, true};
    c.trusted = c.emergency = c.overridePartition = true;
    c.code = "482715";
    return c;
}

// A path is handed over only when its box is ticked and the path is not blank, and only for the
// current page. The images page yields just the two complete rows; the customisation page keeps
// the CEFS, partition and ini paths and leaves the others empty.
TEST(SheetRequests, DeveloperArgumentsPerPage) {
    SheetControls images = FilledControls();
    ChooseMethod(images, NvMethod::Qcn);  // also ticks "SPC enabled"
    const DeveloperArgs a = CollectDeveloperArgs(images, 7, 2);
    DeveloperArgs expected;
    expected.comPort = 7;
    expected.emergency = expected.trusted = expected.overridePartition = true;
    expected.nvMethod = 3;
    expected.images[kPrimaryBootLoader] = "/i/pbl.mbn";
    expected.images[kAmssImage] = "/i/amss.mbn";
    expected.code = "482715";
    expected.programmerIndex = 2;
    EXPECT_EQ(a, expected);

    SheetControls custom = FilledControls();
    EnterPage(custom, SheetPage::Customisation);  // BRT: SPC off
    custom.autoBackup = false;
    const DeveloperArgs b = CollectDeveloperArgs(custom, 0, 1);
    // Fields not set here must stay at their defaults. The trusted, emergency and override ticks
    // are on in the input but do not carry over to this page, and the code is absent because BRT
    // switched SPC off.
    DeveloperArgs expectedCustom;
    expectedCustom.customisation = {"/v/c.Qvcefs", "/v/partition.mbn", "", "/v/p.ini", ""};
    expectedCustom.programmerIndex = 1;
    EXPECT_EQ(b, expectedCustom);

    const auto ints = DeveloperArgInts(a);
    // Paths and the code are passed as 0 or 1 for "given", not as values. Slot 0 is the port, 1 to
    // 3 the flags, 4 the method; the two image paths set slots 7 and 13, slot 19 marks the code
    // and slot 20 is the programmer index. The array has 27 slots and the initialiser lists 21, so
    // the last six are expected to be zero.
    const std::array<int, 27> expectedInts{7, 1, 1, 1, 3, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 2};
    EXPECT_EQ(ints, expectedInts);
    EXPECT_EQ(DeveloperArgInts(b)[14], 1);  // the CEFS path given
    EXPECT_EQ(DeveloperArgInts(b)[16], 0);  // the EFS path left out
}

// The plan settles the dialog and the texts before any work starts. A CNV backup asks for no file
// and so has an empty title and filter, while the BRT restore and the QCN backup each name their
// own file type.
TEST(SheetRequests, NvBackupRestorePlans) {
    struct Case {
        bool restore;
        NvMethod method;
        bool asksFile;
        const char *title, *filter, *busy, *success;
    };
    const Case cases[] = {
        {false, NvMethod::Cnv, false, "", "", "Backing up...", "Backup completed successfully"},
        {true, NvMethod::Brt, true, "Browse for BRT file", "Files (*.brt)", "Restoring...", "Restore completed successfully"},
        {false, NvMethod::Qcn, true, "Browse for QCN file", "Files (*.qcn)", "Backing up...", "Backup completed successfully"},
    };
    for (const auto& c : cases) {
        const NvPlan p = PlanNvBackupRestore(c.restore, c.method);
        EXPECT_EQ(p.asksFile, c.asksFile);
        EXPECT_EQ(p.fileTitle, c.title);
        EXPECT_EQ(p.fileFilter, c.filter);
        EXPECT_EQ(p.busyText, c.busy);
        EXPECT_EQ(p.successText, c.success);
    }
}

// One message, the history before it and the expected effect. The fields shown and line are
// separate: a message can be accepted and still add no line, as 927 does when it only selects a
// programmer.
struct MessageCase {
    const char* name;
    std::vector<std::pair<int, std::string>> before;  // earlier messages
    int code;
    std::string text;
    bool shown;
    std::optional<std::string> line;
    LineImage image;
    bool red;
    std::optional<std::string> status;
};

// A message is dropped when its text is empty or when its code or its text repeats the last one.
// Version messages such as 901 have a further check: an unchanged value is accepted but adds no
// line. The cases put a 900 message in between, since otherwise the plain repeat rule would drop
// the second 901 first. Message 801 does not reset the remembered text, so "Searching" is still a
// repeat after it.
TEST(SheetMessages, DifferencesFromTheUpdateDialog) {
    const auto I = LineImage::Information, W = LineImage::Warning, E = LineImage::Error;
    const MessageCase cases[] = {
        {"808 red without Error", {}, 808, "Low battery", true, "Low battery", E, true, std::nullopt},
        {"826 red without Error", {}, 826, "x", true, "x", E, true, std::nullopt},
        {"827 red without Error", {}, 827, "x", true, "x", E, true, std::nullopt},
        {"830 red without Error", {}, 830, "x", true, "x", E, true, std::nullopt},
        {"832 red without Error", {}, 832, "x", true, "x", E, true, std::nullopt},
        {"836 red without Error", {}, 836, "x", true, "x", E, true, std::nullopt},
        {"837 red without Error", {}, 837, "x", true, "x", E, true, std::nullopt},
        {"other errors say Error", {}, 815, "NV failed", true, "NV failed", E, true, "Error"},
        {"801 Disconnected", {}, 801, "No phone connected", true, "No phone connected", E, true, "Disconnected"},
        {"802 a warning", {}, 802, "w", true, "w", W, false, std::nullopt},
        {"899 information", {}, 899, "i", true, "i", I, false, std::nullopt},
        {"903 a line, no picture", {}, 903, "RT40", true, "Your phone HW ver.: RT40", I, false, std::nullopt},
        {"905 the IMEI", {}, 905, "3520", true, "IMEI nr.: 3520", I, false, std::nullopt},
        {"904 a line", {}, 904, "Phone in DOWNLOAD mode (EMERGENCY DL)", true, "Phone in DOWNLOAD mode (EMERGENCY DL)",
         I, false, std::nullopt},
        {"927 no line", {}, 927, "2", true, std::nullopt, I, false, std::nullopt},
        {"935 a path, no line", {}, 935, "/w/a.hex", true, std::nullopt, I, false, std::nullopt},
        {"981 a question, no line", {}, 981, "?", true, std::nullopt, I, false, std::nullopt},
        {"a COM port is a line", {}, 5, "Phone connected on port: 5", true, "Phone connected on port: 5", I, false,
         std::nullopt},
        {"901 first time", {}, 901, "2.0", true, "New SW ver.: 2.0", I, false, std::nullopt},
        {"901 unchanged", {{901, "2.0"}, {900, "1.0"}}, 901, "2.0", true, std::nullopt, I, false, std::nullopt},
        {"901 changed", {{901, "2.0"}, {900, "1.0"}}, 901, "2.1", true, "New SW ver.: 2.1", I, false, std::nullopt},
        {"908 unchanged", {{908, "A"}, {900, "1.0"}}, 908, "A", true, std::nullopt, I, false, std::nullopt},
        {"same text", {{910, "t"}}, 911, "t", false, std::nullopt, I, false, std::nullopt},
        {"same code", {{910, "t"}}, 910, "u", false, std::nullopt, I, false, std::nullopt},
        {"empty text", {}, 910, "", false, std::nullopt, I, false, std::nullopt},
        {"the message before No phone connected repeats", {{910, "Searching"}, {801, "No phone connected"}}, 911,
         "Searching", false, std::nullopt, I, false, std::nullopt},
        {"a new one after No phone connected", {{910, "Searching"}, {801, "No phone connected"}}, 911, "Other", true,
         "Other", I, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SheetMessageTable table;
        for (const auto& [code, text] : c.before) table.Process(code, text);
        const SheetMessageEffect e = table.Process(c.code, c.text);
        EXPECT_EQ(e.shown, c.shown);
        EXPECT_EQ(e.line, c.line);
        // The picture means something only beside a line, so it is compared only when one is
        // expected.
        if (c.line) {
            EXPECT_EQ(e.image, c.image);
        }
        EXPECT_EQ(e.red, c.red);
        EXPECT_EQ(e.statusText, c.status);
    }
}

// One table serves the whole sequence, so each call needs a code and a text that differ from the
// call before; a repeat would be dropped and its effects lost.
TEST(SheetMessages, ProgrammerPortPathAndQuestionEffects) {
    SheetMessageTable t;
    const auto port = t.Process(5, "Phone connected on port: 5");
    EXPECT_EQ(port.comPort, 5);
    EXPECT_EQ(port.programmerListEnabled, false);

    const auto dl = t.Process(904, "DL");
    EXPECT_EQ(dl.programmerKnown, true);
    EXPECT_EQ(dl.programmerIndex, 0);
    EXPECT_EQ(dl.programmerListEnabled, true);

    // A programmer reported by number fixes the choice and locks the list, whereas 904 selects
    // entry 0 and leaves the list open to the user.
    const auto chosen = t.Process(927, "3");
    EXPECT_EQ(chosen.programmerKnown, true);
    EXPECT_EQ(chosen.programmerIndex, 3);
    EXPECT_EQ(chosen.programmerListEnabled, false);
    EXPECT_EQ(t.Process(801, "No phone connected").programmerKnown, false);

    // The slot is the code minus 935: 935 gives 0 and 979 gives 44. Code 934 lies just below the
    // range and 980 to 982 just above it, so they carry no stored path.
    EXPECT_EQ(t.Process(935, "/a").pathSlot, 0);
    EXPECT_EQ(t.Process(979, "/b").pathSlot, 44);
    EXPECT_FALSE(t.Process(934, "/c").pathSlot.has_value());
    EXPECT_EQ(t.Process(981, "q").question, SheetQuestion::SoftMismatch);
    EXPECT_EQ(t.Process(982, "r").question, SheetQuestion::UninitializedNv);
    EXPECT_TRUE(t.Process(980, "*.brt").clearAnswer);
    // Repeated questions are not asked again, and refused.
    for (int code : {980, 981, 982}) {
        SheetMessageTable repeats;
        // A new table for each code keeps the messages above from counting as the first question.
        repeats.Process(code, "first");
        const auto again = repeats.Process(code, "second");
        EXPECT_FALSE(again.shown) << code;
        EXPECT_EQ(again.question, SheetQuestion::None) << code;
        EXPECT_TRUE(again.clearAnswer) << code;
    }
    // Dropping an empty message leaves the answer alone, unlike a repeated question, where the
    // answer must be cleared so that an earlier one is not taken as the reply.
    EXPECT_FALSE(t.Process(910, "").clearAnswer);

    // Valid indexes run from 0 to 7, matching the eight paths that can hold programmers. Anything
    // out of range or not a number falls back to 0.
    for (const auto& [text, index] : std::vector<std::pair<std::string, int>>{{"7", 7}, {"8", 0}, {"-1", 0}, {"x", 0}})
        EXPECT_EQ(ProgrammerIndexOf(text), index) << text;
}

// A path counts as a programmer if its file name contains ".hex" in any case, even before another
// extension. Each entry keeps its original slot, because the gaps left by skipped paths make list
// rows and slots differ.
TEST(SheetMessages, ProgrammerListFromStoredPaths) {
    std::vector<std::string> paths(kSheetPathSlots);
    paths[0] = "/w/nprg6275.HEX";
    paths[1] = "/w/notes.txt";
    paths[3] = "C:\\w\\nprg6280.hex";
    paths[6] = "/w/prog.Hex.bak";
    paths[8] = "/w/late.hex";  // beyond the first eight
    const auto entries = ProgrammerEntries(paths);
    EXPECT_EQ(entries, (std::vector<ProgrammerEntry>{{"nprg6275.HEX", 0}, {"nprg6280.hex", 3}, {"prog.Hex.bak", 6}}));
    // Slot 3 is the second entry, hence row 1. A slot that is not listed falls back to the first
    // row, and an empty list gives -1 for no selection.
    EXPECT_EQ(ProgrammerRow(entries, 3), 1);
    EXPECT_EQ(ProgrammerRow(entries, 5), 0);
    EXPECT_EQ(ProgrammerRow({}, 0), -1);
}

// The last argument is the window's number, added as " :2" only from the second window on. The
// space after the version is always there, so two spaces precede the colon. With the flag false
// the three version numbers are ignored.
TEST(SheetMessages, WindowTitle) {
    EXPECT_EQ(WindowTitle(kSheetTitlePrefix, true, 3, 22, 1, 1), "3GDovrel ver.3.22.1 ");
    EXPECT_EQ(WindowTitle(kSheetTitlePrefix, true, 3, 22, 1, 2), "3GDovrel ver.3.22.1  :2");
    EXPECT_EQ(WindowTitle(kSheetTitlePrefix, false, 0, 0, 0, 4), "3GDovrel ver.  :4");
}

// The code is kept as text so that a leading zero survives. Each call reads the settings again,
// which is why the rewritten file takes effect without a restart.
TEST(SheetServiceCode, FromTheSettings) {
    testsupport::TestEnv env;
    EXPECT_EQ(LoadServiceCode().code, "482715");  // the default file's value
    EXPECT_EQ(LoadServiceCode().problem, "");

    env.writeSettings("[service]\nspc = 013579\n");
    EXPECT_EQ(LoadServiceCode().code, "013579");

    // "-12345" and "48 715" are six characters long, so a length check alone would accept them,
    // and a number parser would accept the sign. Every character has to be a digit.
    for (const char* bad : {"12345", "1234567", "12a456", "-12345", "48 715"}) {
        env.writeSettings(std::string("[service]\nspc = ") + bad + "\n");
        const ServiceCode c = LoadServiceCode();
        EXPECT_EQ(c.code, "") << bad;
        EXPECT_NE(c.problem.find("not six digits"), std::string::npos) << bad;
        EXPECT_EQ(c.problem.find(bad), std::string::npos) << "the problem text never carries the value";
    }
    // An absent key is reported differently from a malformed value, so the user can tell whether
    // to add the setting or correct it.
    EXPECT_NE(LoadServiceCode(platform::Settings::FromText("[service]\n")).problem.find("missing"), std::string::npos);
}

}  // namespace
}  // namespace quiltor
