// Conversions and uploads through customisation scripts, from files and from archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "efs_archive.h"
#include "vantel_rig.h"

namespace vanteltest {
namespace {

namespace fs = std::filesystem;
using modules::VantelCommand;

std::string TestScript(const std::string& name) { return std::string(VANTEL_TEST_SCRIPTS) + "/" + name; }

// The phone the fixture script meets: item 10 active, item 20 never written, item 300 indexed.
void PreparePhone(phonesim::Phone& phone) {
    // The fixture script changes just the first of these four bytes. Item 20 is left out on
    // purpose, so that the conversion meets an item with no data.
    phone.setNvItem(10, {7, 8, 9, 10});
    phone.setNvElement(300, 2, {0x11, 0x22, 0x33});
}

// Used after the run from a plain script and after the run from an archive, so both must build the
// same two lists. An ASSERT in here ends only this helper, not the calling test.
void ExpectFixtureArray(VantelRig& rig) {
    nvtools::CNVItemList& items = rig.module->ItemList();
    // Asserted and not just expected, because the entries are dereferenced by position below.
    ASSERT_EQ(items.GetCount(), 2);
    EXPECT_EQ(items.GetAtPtr(0)->GetId(), 10);
    // The phone held 7, 8, 9, 10. Only the first byte was replaced, so the rest shows that the
    // item was read before it was changed.
    EXPECT_EQ(VantelRig::Data(items.GetAtPtr(0)), (Bytes{3, 8, 9, 10}));
    EXPECT_EQ(items.GetAtPtr(1)->GetId(), 20);
    // The explicit length of 8 keeps the padding zeros; built from the bare literal, the string
    // would end after "Alpha".
    EXPECT_EQ(VantelRig::Data(items.GetAtPtr(1)), B(std::string("Alpha\0\0\0", 8)));

    nvtools::CNVItemList& named = rig.module->NamedList();
    ASSERT_EQ(named.GetCount(), 3);
    // The name carries the item number 300 and the index 2, and the id stays at -1. The phone's
    // element was 11 22 33 in hex. 513 is 0x0201, stored low byte first as 01 02, so it replaces
    // 11 and 22 while 33 stays.
    EXPECT_EQ(named.GetAtPtr(0)->GetName(), "ARRAY#300#2#");
    EXPECT_EQ(named.GetAtPtr(0)->GetId(), -1);
    // The index byte as the phone sends it, then the u16 field 513 at offset 1 over the element.
    EXPECT_EQ(VantelRig::Data(named.GetAtPtr(0)), (Bytes{2, 0x01, 0x02, 0x33, 0, 0, 0, 0}));
    EXPECT_EQ(named.GetAtPtr(1)->GetName(), "cust/dir/f.bin");
    Bytes file(16, 0);
    file[0] = 0x02;
    file[1] = 0x01;
    EXPECT_EQ(VantelRig::Data(named.GetAtPtr(1)), file);
    // A block of fixed size: the 14 characters of the path from byte 0, then zeros except at bytes
    // 130 and 132. The entry has an empty name, so the path inside the block is what ties it to
    // the file before it.
    Bytes attribute(144, 0);
    const std::string path = "cust/dir/f.bin";
    std::copy(path.begin(), path.end(), attribute.begin());
    attribute[130] = 0xFF;
    attribute[132] = 1;
    EXPECT_EQ(named.GetAtPtr(2)->GetName(), "");
    EXPECT_EQ(VantelRig::Data(named.GetAtPtr(2)), attribute);
}

TEST(VantelConversion, FixtureScriptBuildsTheExactNvArray) {
    VantelRig rig;
    PreparePhone(rig.phone);
    ASSERT_TRUE(rig.module->OnCmdConvertPlainIni(TestScript("plain.Qsnv"), TestScript("cust_test.py")));
    ExpectFixtureArray(rig);
    // A command's status is 1 once it succeeded and -1 once it failed.
    EXPECT_EQ(rig.module->GetCommandStatus(VantelCommand::ConvertPlainIni), 1);
    EXPECT_EQ(rig.module->GetErrorCode(), 0);
    // Five lines have a key; seven reach the hook.
    EXPECT_EQ(HostReports::Get().progress, (std::vector<std::pair<int, int>>{{5, 0}, {5, 5}}));
    // The item never written was given its zeros first; the new file's folders were made.
    const std::vector<phonesim::NvWrite> writes = rig.phone.nvWrites();
    // A conversion only fills the lists. Item 10's new byte is in the array but was not written to
    // the phone, so the zeros for item 20 are the only NV write.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].id, 20);
    EXPECT_TRUE(std::all_of(writes[0].data.begin(), writes[0].data.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(rig.phone.efsExists("/cust/dir"));
    const std::string log = rig.Log();
    // What the script prints goes to the log under its own heading. The second "saw" has nothing
    // after it because lines without a key reach the hook as well, with an empty key.
    for (const char* part : {"VantelPythonModule: CmdMessage(): begin", "PYTHON OUT:\nsaw Ringer\n",
                             "PYTHON OUT:\nsaw \n", "VantelPythonModule: OnCmdConvertPlainIni(): DONE"}) {
        EXPECT_TRUE(Contains(log, part)) << part;
    }
    // What ran is on record before it ran.
    EXPECT_TRUE(Contains(log, "Script [" + TestScript("cust_test.py") + "] SHA-256: "));
    EXPECT_EQ(rig.Err(), "");
}

TEST(VantelConversion, ProgressEveryTenthLineAndNeverPastTheTotal) {
    VantelRig rig;
    std::string ini;
    for (int i = 0; i < 25; ++i) ini.append("k").append(std::to_string(i)).append("=v\n");
    // Lines without a key are handled but not counted: without a cap they would pass the total.
    for (int i = 0; i < 10; ++i) ini.append("no key ").append(std::to_string(i)).append("\n");
    rig.write("plain.ini", ini);
    rig.write("count.py", "def HandleNVItemDownload(k, v):\n    pass\n");
    ASSERT_TRUE(rig.module->OnCmdConvertPlainIni("plain.ini", "count.py"));
    EXPECT_EQ(HostReports::Get().progress,
              (std::vector<std::pair<int, int>>{{25, 0}, {25, 10}, {25, 20}, {25, 25}, {25, 25}}));
    EXPECT_EQ(rig.module->GetProgressCurrent(), 25);
}

// Each case gets a rig of its own, so no code, log or message carries over. The codes tell the
// stages apart: -234 when the script does not load, -400 when the download hook is missing, -413
// when a begin or finish hook does not answer OK. A missing boundary hook or a raising item hook
// is logged, and the conversion still succeeds.
TEST(VantelConversion, HookOutcomes) {
    struct Case {
        const char* name;
        std::string script;
        bool ok;
        int code;
        std::string logPart;
        std::vector<std::string> messages;
    } cases[] = {
        {"begin says no", "def HandleOnBegin(a): return 'NO'\ndef HandleNVItemDownload(k, v): pass\n", false, -413,
         "VantelPythonModule: OnCmdConvertPlainIni(): NO\n", {"NO"}},
        {"begin gives a number", "def HandleOnBegin(a): return 0\ndef HandleNVItemDownload(k, v): pass\n", false, -413,
         "error, HandleOnBegin function in PYTHON script returned wrong data", {}},
        {"begin raises", "def HandleOnBegin(a): raise ValueError('bad')\ndef HandleNVItemDownload(k, v): pass\n", false,
         -413, "error, cant run HandleOnBegin function in PYTHON script", {}},
        {"begin exits", "import sys\ndef HandleOnBegin(a): sys.exit(3)\ndef HandleNVItemDownload(k, v): pass\n", false,
         -413, "SystemExit: 3", {}},
        {"finish says no", "def HandleNVItemDownload(k, v): pass\ndef HandleOnFinish(a): return b'Later'\n", false, -413,
         "VantelPythonModule: OnCmdConvertPlainIni(): Later\n", {"Later"}},
        {"no download hook", "def HandleOnBegin(a): return 'OK'\n", false, -400,
         "cant find HandleNVItemDownload function in PYTHON script", {}},
        {"Python 2 syntax", "print 'x'\n", false, -234, "SyntaxError", {}},
        {"exit while loading", "import sys\nsys.exit(1)\n", false, -234, "SystemExit: 1", {}},
        {"no boundary hooks", "def HandleNVItemDownload(k, v): pass\n", true, 0,
         "cant find HandleOnBegin function in PYTHON script", {}},
        {"a raising item hook goes on", "def HandleNVItemDownload(k, v): raise KeyError(k)\n", true, 0, "KeyError: 'a'",
         {}},
    };
    for (const Case& c : cases) {
        VantelRig rig;
        rig.write("plain.ini", "a=1\n");
        rig.write("hooks.py", c.script);
        EXPECT_EQ(rig.module->OnCmdConvertPlainIni("plain.ini", "hooks.py"), c.ok) << c.name;
        EXPECT_EQ(rig.module->GetErrorCode(), c.code) << c.name;
        EXPECT_EQ(rig.module->GetCommandStatus(VantelCommand::ConvertPlainIni), c.ok ? 1 : -1) << c.name;
        // Module log and error output are searched together, so a case need not say which of the
        // two receives its text.
        EXPECT_TRUE(Contains(rig.Log() + rig.Err(), c.logPart)) << c.name << "\n" << rig.Log();
        // Only a text returned by a boundary hook reaches the host. Exceptions and answers of the
        // wrong type are logged without a message.
        EXPECT_EQ(HostReports::Get().messages, c.messages) << c.name;
        // back() on an empty vector is undefined, so cases without a message skip the status text.
        if (!c.messages.empty()) {
            EXPECT_EQ(rig.module->GetStatusText(), c.messages.back()) << c.name;
        }
        // The interpreter is still usable afterwards.
        EXPECT_EQ(rig.Eval("1 + 1"), "2") << c.name;
    }
}

TEST(VantelConversion, ScriptsRunFromTheirFileWhateverTheyAreNamed) {
    VantelRig rig;
    rig.write("plain.ini", "k=v\n");
    // A script named like a standard module is still the script; a second run starts afresh.
    rig.write("json.py", "from VANTEL_PYTHON import *\nseen = []\ndef HandleNVItemDownload(k, v):\n    seen.append(k)\n    MESSAGE(len(seen))\n");
    rig.write("NotAScript.txt", "from VANTEL_PYTHON import *\ndef HandleNVItemDownload(k, v): MESSAGE('text file')\n");
    ASSERT_TRUE(rig.module->OnCmdConvertPlainIni("plain.ini", "json.py"));
    // The list is built while the script loads, so a fresh load makes MESSAGE say 1 again. A
    // module kept from the first run would say 2, which is checked for below.
    ASSERT_TRUE(rig.module->OnCmdConvertPlainIni("plain.ini", "json.py"));
    EXPECT_TRUE(rig.module->OnCmdConvertPlainIni("plain.ini", "NotAScript.txt"));
    const std::string log = rig.Log();
    EXPECT_FALSE(Contains(log, "CmdMessage(): 2"));
    EXPECT_TRUE(Contains(log, "CmdMessage(): text file"));
    // A folder given as the script fails like one that cannot be loaded, with the same -234.
    EXPECT_FALSE(rig.module->OnCmdConvertPlainIni("plain.ini", rig.env.dir().path()));
    EXPECT_EQ(rig.module->GetErrorCode(), -234);

    // The hook is held while the lines are handed to it, even when the script drops its name.
    rig.write("plain.ini", "a=1\nb=2\n");
    // The first line's call removes the hook's global name, so a lookup by name for the second
    // line would fail. The None default keeps the second pop from raising.
    rig.write("drop.py",
              "from VANTEL_PYTHON import *\n"
              "def HandleNVItemDownload(k, v):\n"
              "    globals().pop('HandleNVItemDownload', None)\n"
              "    MESSAGE('dropped ', k)\n");
    ASSERT_TRUE(rig.module->OnCmdConvertPlainIni("plain.ini", "drop.py"));
    EXPECT_TRUE(Contains(rig.Log(), "CmdMessage(): dropped b"));
}

TEST(VantelConversion, TheCurrentFolderComesBackAfterEveryScriptCall) {
    VantelRig rig;
    // The folder has to exist under the work folder for the script's chdir to succeed. Plain.ini
    // is not in it, so a call that starts there reports False.
    fs::create_directory(rig.path("elsewhere"));
    rig.write("plain.ini", "a=1\nb=2\n");
    // Loading and every hook move away; each next call must find the work folder again.
    rig.write("wander.py",
              "import os\n"
              "from VANTEL_PYTHON import MESSAGE\n"
              "def wander(where):\n"
              "    MESSAGE(where, os.path.exists('plain.ini'))\n"
              "    os.chdir('elsewhere')\n"
              "wander('load ')\n"
              "def HandleOnBegin(a):\n"
              "    wander('begin ')\n"
              "    return 'OK'\n"
              "def HandleNVItemDownload(k, v): wander(k)\n"
              "def HandleNVItemUpload(k):\n"
              "    wander('up ' + k)\n"
              "    return 'x'\n"
              "def HandleOnFinish(a):\n"
              "    wander('finish ')\n"
              "    return 'OK'\n");
    ASSERT_TRUE(rig.module->OnCmdConvertPlainIni("plain.ini", "wander.py"));
    // The upload run is needed for the upload hook, which a conversion does not call.
    ASSERT_TRUE(rig.module->OnCmdUploadContentIni("plain.ini", "wander.py", "content.ini"));
    const std::string log = rig.Log();
    // MESSAGE joins its arguments without a separator: 'a' and True become "aTrue", while 'load '
    // brings its own space.
    for (const char* seen : {"load True", "begin True", "aTrue", "bTrue", "up aTrue", "up bTrue", "finish True"})
        EXPECT_TRUE(Contains(log, std::string("CmdMessage(): ") + seen + "\n")) << seen;
    EXPECT_FALSE(Contains(log, "False\n"));
    // The script shares the working folder with the whole process, so the host's own relative
    // paths depend on this as well.
    EXPECT_EQ(fs::current_path(), fs::path(rig.env.dir().path()));
}

TEST(VantelConversion, StopFlagAndUnusablePhone) {
    {
        // The inner block ends this rig, and with it its module, before the second one is made.
        VantelRig rig;
        rig.write("plain.ini", "a=1\nb=2\nc=3\n");
        rig.write("stop.py", "from VANTEL_PYTHON import *\ndef HandleNVItemDownload(k, v): MESSAGE('item ', k)\n");
        // Set before the command starts, the flag keeps even the first line from the hook.
        rig.module->SetAbort(true);
        EXPECT_FALSE(rig.module->OnCmdConvertPlainIni("plain.ini", "stop.py"));
        EXPECT_FALSE(Contains(rig.Log(), "CmdMessage(): item"));
        // Set while the conversion runs: the line in hand is finished, the next is not begun.
        rig.module->SetAbort(false);
        // The first progress report comes at count 0 with line a already in hand. The flag is set
        // there, so a is still handled and b is not.
        rig.module->SetCallbacks(
            [](int, int) {
                if (auto* module = modules::CVantelPythonModule::Active()) module->SetAbort(true);
            },
            nullptr);
        EXPECT_FALSE(rig.module->OnCmdConvertPlainIni("plain.ini", "stop.py"));
        EXPECT_TRUE(Contains(rig.Log(), "CmdMessage(): item a"));
        EXPECT_FALSE(Contains(rig.Log(), "CmdMessage(): item b"));
        EXPECT_EQ(rig.module->GetCommandStatus(VantelCommand::ConvertPlainIni), -1);
        // A stop is not an error: the status is -1, but no code is set.
        EXPECT_EQ(rig.module->GetErrorCode(), 0);
    }
    VantelRig rig;
    rig.write("plain.ini", "a=1\n");
    rig.write("any.py", "def HandleNVItemDownload(k, v): pass\n");
    rig.module->SetPhoneState(modules::kPhoneFailed);
    EXPECT_FALSE(rig.module->OnCmdConvertPlainIni("plain.ini", "any.py"));
    // Neither call sets a code, although any.zip does not exist and a missing archive would give
    // -236. The phone's state is checked before the archive is touched.
    EXPECT_FALSE(rig.module->OnCmdConvertNVZip("plain.ini", "any.zip", ""));
    EXPECT_EQ(rig.module->GetErrorCode(), 0);
}

TEST(VantelConversion, IniBytesReachTheNvItemUnchanged) {
    VantelRig rig;
    // A cp1252 e-acute: not UTF-8, still the same byte in the item.
    rig.write("plain.ini", "Name=Caf\xE9\n");
    ASSERT_TRUE(rig.module->OnCmdConvertPlainIni("plain.ini", TestScript("cust_test.py")));
    ASSERT_EQ(rig.module->ItemList().GetCount(), 1);
    // Three letters, the one byte E9 and four zeros fill the eight. Turned into UTF-8, the e-acute
    // would take two bytes and leave only three zeros.
    EXPECT_EQ(VantelRig::Data(rig.module->ItemList().GetAtPtr(0)), B(std::string("Caf\xE9\0\0\0\0", 8)));
}

TEST(VantelConversion, UploadWritesTheGoldenContentIni) {
    VantelRig rig;
    // The value in the written ini comes from the phone, not from the source ini: Ringer=1 turns
    // into Ringer=4.
    rig.phone.setNvItem(10, {4});
    // The lines cover each kind the upload rewrites. Comments lose their outer spaces, and the
    // blank line stays. "Other = 2" becomes "Other=" as its hook gives no value, and the section
    // line has no key and comes out as "=". The last line has no line end here but gets one in the
    // output.
    rig.write("plain.ini", "# head\n\nRinger=1\nOther = 2\n[Sec]\n  #  note  \nResult=OK");
    ASSERT_TRUE(rig.module->OnCmdUploadContentIni("plain.ini", TestScript("cust_test.py"), ""));
    EXPECT_EQ(testsupport::ReadFile(rig.path("NVContentIni.ini")),
              "# head\n\nRinger=4\nOther=\n=\n#  note\nResult=\n");
    EXPECT_EQ(rig.module->GetCommandStatus(VantelCommand::UploadContentIni), 1);
    // Three of the lines have a key: Ringer, Other and Result.
    EXPECT_EQ(HostReports::Get().progress, (std::vector<std::pair<int, int>>{{3, 0}, {3, 3}}));

    // A link where the content ini goes is never written through.
    rig.write("target.txt", "keep");
    fs::create_symlink(rig.path("target.txt"), rig.path("linked.ini"));
    EXPECT_FALSE(rig.module->OnCmdUploadContentIni("plain.ini", TestScript("cust_test.py"), "linked.ini"));
    EXPECT_EQ(rig.module->GetErrorCode(), -233);
    EXPECT_EQ(testsupport::ReadFile(rig.path("target.txt")), "keep");

    // A script without the upload hook gives -401, where a missing download hook gives -400.
    rig.write("noupload.py", "def HandleNVItemDownload(k, v): pass\n");
    EXPECT_FALSE(rig.module->OnCmdUploadContentIni("plain.ini", "noupload.py", ""));
    EXPECT_EQ(rig.module->GetErrorCode(), -401);
}

// Entries as a ZIP file in the work folder.
void WriteArchive(VantelRig& rig, const std::string& name, const std::vector<demopkg::ArchiveEntry>& entries) {
    // Stays empty unless packing fails; it is then shown in place of a missing value. The ASSERT
    // returns from this helper only, so the calling test goes on.
    std::string error;
    const auto bytes = demopkg::ZipArchiveBytes(entries, &error);
    ASSERT_TRUE(bytes.has_value()) << error;
    rig.write(name, std::string(bytes->begin(), bytes->end()));
}

std::vector<uint8_t> FileBytes(const std::string& path) {
    const std::string text = testsupport::ReadFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// What extractions and local copies could leave in a folder.
std::vector<std::string> Leftovers(const std::string& folder) {
    // Looks at one folder level and gives bare names. It counts names that begin with "temp" or
    // "phonefile" and names with ".py" in them, which takes in compiled scripts too. It suits
    // tests that put no script into the work folder themselves.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("temp", 0) == 0 || name.rfind("phonefile", 0) == 0 || name.find(".py") != std::string::npos)
            names.push_back(name);
    }
    return names;
}

TEST(VantelConversion, ArchiveRunLeavesNoFolderBehind) {
    VantelRig rig;
    PreparePhone(rig.phone);
    // The script is found by the archive's own name, so cust_test.Qzcs must contain cust_test.py.
    // The entry "helpers/" with no bytes is a folder, so extraction and removal also meet a
    // subfolder.
    WriteArchive(rig, "cust_test.Qzcs",
                 {{"helpers/", {}}, {"helpers/note.txt", {'x'}}, {"cust_test.py", FileBytes(TestScript("cust_test.py"))}});
    ASSERT_TRUE(rig.module->OnCmdConvertNVZip(TestScript("plain.Qsnv"), "cust_test.Qzcs", "tempNV"));
    ExpectFixtureArray(rig);
    EXPECT_TRUE(Contains(rig.Log(), "VantelPythonModule: OnCmdConvertNVZip(): DONE"));
    EXPECT_EQ(Leftovers(rig.env.dir().path()), std::vector<std::string>{});

    // The extraction folder is gone, and so is its place among the import folders.
    EXPECT_EQ(rig.Eval("[p for p in __import__('sys').path if 'tempNV' in p]"), "[]");

    // Ringer is still 7 because the conversion before this changed only the array and not the
    // phone. An empty folder name is accepted and leaves nothing behind either.
    ASSERT_TRUE(rig.module->OnCmdUploadingNVZip(TestScript("plain.Qsnv"), "cust_test.Qzcs", "", "content.ini"));
    EXPECT_TRUE(Contains(testsupport::ReadFile(rig.path("content.ini")), "Ringer=7\n"));
    EXPECT_EQ(Leftovers(rig.env.dir().path()), std::vector<std::string>{});

    // A folder named with its trailing separator, as callers that append one pass it.
    for (const char* named : {"tempNV/", "tempNV\\"}) {
        EXPECT_TRUE(rig.module->OnCmdConvertNVZip(TestScript("plain.Qsnv"), "cust_test.Qzcs", named)) << named;
        EXPECT_EQ(Leftovers(rig.env.dir().path()), std::vector<std::string>{}) << named;
    }

    // An archive without the script of its name fails the import, and still leaves nothing.
    WriteArchive(rig, "other.Qzcs", {{"cust_test.py", FileBytes(TestScript("cust_test.py"))}});
    EXPECT_FALSE(rig.module->OnCmdConvertNVZip(TestScript("plain.Qsnv"), "other.Qzcs", "tempNV"));
    // The archive itself was fine, so the code is -234 for the script and not -236 for the
    // archive.
    EXPECT_EQ(rig.module->GetErrorCode(), -234);
    EXPECT_TRUE(Contains(rig.Log(), "VantelPythonModule: OnCmdConvertNVZip(): ERROR"));
    EXPECT_EQ(Leftovers(rig.env.dir().path()), std::vector<std::string>{});
}

// The names cover several ways out of the extraction folder: parent steps at the start or further
// in, an absolute path, a drive letter, and a backslash as separator.
TEST(VantelConversion, UnsafeOrUnreadableArchivesAreRefusedBeforeExtracting) {
    const std::vector<std::pair<const char*, std::string>> names = {
        {"parent", "../evil.py"}, {"deeper parent", "a/../../evil.py"}, {"absolute", "/tmp/evil.py"},
        {"drive letter", "C:evil.py"}, {"backslash parent", "..\\evil.py"}};
    for (const auto& [label, name] : names) {
        VantelRig rig;
        fs::create_directory(rig.path("work"));
        // The folder name "tempNV" is relative, so extraction would happen below "work". Files
        // that climb out of it land in "work" or in the rig's folder above, and both are looked at
        // below.
        fs::current_path(rig.path("work"));
        // The first entry is harmless and carries the archive's name, so the refusal must come
        // from the second. Not even the first may have been written out.
        WriteArchive(rig, "work/evil.Qzcs", {{"evil.py", {'#'}}, {name, {'#'}}});
        EXPECT_FALSE(rig.module->OnCmdConvertNVZip(rig.path("plain.ini"), rig.path("work/evil.Qzcs"), "tempNV"))
            << label;
        EXPECT_EQ(rig.module->GetErrorCode(), -236) << label;
        EXPECT_FALSE(fs::exists(rig.path("evil.py"))) << label;
        // The archive is the one entry allowed here. "../evil.py" taken from inside tempNV would
        // show up as a second one.
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(rig.path("work")), {}).size(), 1u) << label;
        // Back to the rig's own folder before the rig is destroyed at the end of this pass.
        fs::current_path(rig.env.dir().path());
    }
    VantelRig rig;
    // The text begins with the letters a ZIP file starts with, but no archive follows. It gives
    // the same code as a file that is missing.
    rig.write("broken.Qzcs", "PK not really");
    EXPECT_FALSE(rig.module->OnCmdConvertNVZip("plain.ini", "broken.Qzcs", ""));
    EXPECT_EQ(rig.module->GetErrorCode(), -236);
    EXPECT_FALSE(rig.module->OnCmdConvertNVZip("plain.ini", "missing.Qzcs", ""));
    EXPECT_EQ(rig.module->GetErrorCode(), -236);
}

TEST(VantelConversion, DemoScriptConvertsItsIni) {
    VantelRig rig;
    rig.phone.setNvItem(10, {0});
    // The demo script reads this item, and its text is looked for in the log below.
    rig.phone.setNvItem(2808, B("DEMO.02.00.007"));
    ASSERT_TRUE(rig.module->OnCmdConvertPlainIni(std::string(VANTEL_DEMO_SCRIPTS) + "/demo_customisation.Qsnv",
                                                 std::string(VANTEL_DEMO_SCRIPTS) + "/demo_customisation.py"));
    EXPECT_EQ(rig.Err(), "");
    EXPECT_EQ(rig.module->ItemList().GetCount(), 3);
    EXPECT_TRUE(Contains(rig.Log(), "DEMO.02.00.007"));
    // Every key of the demo's ini reached its field: a command the script calls wrongly only sets a code.
    EXPECT_EQ(rig.module->GetErrorCode(), 0);
    EXPECT_FALSE(Contains(rig.Log(), "Not a customisation key"));
    // Cuts one field out of an entry's bytes. Data too short for the field gives an empty result,
    // so the comparison fails without reading past the end.
    const auto field = [](const nvtools::CNVItem* item, std::size_t offset, std::size_t length) {
        const Bytes data = VantelRig::Data(item);
        return data.size() < offset + length ? Bytes{} : Bytes(data.begin() + offset, data.begin() + offset + length);
    };
    nvtools::CNVItemList& items = rig.module->ItemList();
    nvtools::CNVItemList& named = rig.module->NamedList();
    EXPECT_EQ(field(items.GetById(10), 0, 4), (Bytes{5, 0, 0, 0}));
    // "Vantel Demo" has 11 characters, and five zeros fill the field to 16.
    EXPECT_EQ(field(items.GetById(20), 0, 16), B(std::string("Vantel Demo") + std::string(5, '\0')));
    EXPECT_EQ(field(items.GetById(30), 0, 1), Bytes{1});
    // Offset 1 steps over the index byte at the front of an indexed entry. The number's 11
    // characters and 21 zeros make up the 32 bytes.
    EXPECT_EQ(field(named.GetByName("ARRAY#300#1#"), 1, 32), B(std::string("+4930123456") + std::string(21, '\0')));
    // A file has no index byte in front, so its field starts at 0.
    EXPECT_EQ(field(named.GetByName("brew/config/wallpaper.cfg"), 0, 32),
              B(std::string("sunrise.png") + std::string(21, '\0')));
}

}  // namespace
}  // namespace vanteltest
