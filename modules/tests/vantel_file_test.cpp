// The customisation file: its exact bytes, reading it back, files that end inside a record or
// are no files at all, and how it is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vantel_rig.h"

namespace vanteltest {
namespace {

namespace fs = std::filesystem;
using modules::VantelCommand;

Bytes FileBytes(const std::string& path) {
    const std::string text = testsupport::ReadFile(path);
    return Bytes(text.begin(), text.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// The names and bytes of a list, to compare whole lists.
std::vector<std::pair<std::string, Bytes>> Entries(nvtools::CNVItemList& list) {
    std::vector<std::pair<std::string, Bytes>> out;
    for (int i = 0; i < list.GetCount(); ++i) {
        const nvtools::CNVItem* item = list.GetAtPtr(i);
        out.emplace_back(item->GetName() + "/" + std::to_string(item->GetId()), VantelRig::Data(item));
    }
    return out;
}

TEST(VantelFile, GoldenBytesAndTheEmptyFile) {
    VantelRig rig({.connect = false});
    modules::CVantelPythonModule& m = *rig.module;

    ASSERT_TRUE(m.OnCmdNV_Array2VantelFile("empty.vt"));
    EXPECT_EQ(FileBytes(rig.path("empty.vt")), Bytes{});
    AddPlain(m, 99, {1});
    ASSERT_TRUE(m.OnCmdVantelFile2NV_Array("empty.vt"));
    EXPECT_EQ(m.ItemList().GetCount() + m.NamedList().GetCount(), 0);
    EXPECT_EQ(m.GetCommandStatus(VantelCommand::FileRead), 1);

    AddPlain(m, 10, {1, 2, 3});
    ASSERT_TRUE(m.OnCmdNV_Array2VantelFile(""));
    EXPECT_EQ(FileBytes(rig.path("vantel.vt")), (Bytes{0x0A, 0, 0, 0, 0x03, 0, 0, 0, 0x01, 0x02, 0x03}));
    EXPECT_EQ(m.GetCommandStatus(VantelCommand::FileWrite), 1);
    EXPECT_EQ(m.ItemList().GetCount(), 1) << "writing leaves the array as it was";
    const std::string log = rig.Log();
    for (const char* line : {"VantelPythonModule: OnCmdNV_Array2VantelFile()...", "OnCmdNV_Array2VantelFile(): DONE",
                             "VantelPythonModule: OnCmdVantelFile2NV_Array()...", "OnCmdVantelFile2NV_Array(): DONE"})
        EXPECT_TRUE(Contains(log, line)) << line;
}

TEST(VantelFile, NamedEntriesRoundTrip) {
    VantelRig rig({.connect = false});
    modules::CVantelPythonModule& m = *rig.module;
    AddPlain(m, 0x0102, {9});
    AddNamed(m, "ARRAY#300#2#", {2, 1, 2});
    AddNamed(m, "cust/dir/f.bin", B("abcd"));
    AddNamed(m, "", {0xAA, 0xBB});
    ASSERT_TRUE(m.OnCmdNV_Array2VantelFile("round.vt"));
    const Bytes expected =
        Concat({U32(0x0102), U32(1), {9},                                    // plain item
                U32(0xFFFFFFFF), U32(12), B("ARRAY#300#2#"), U32(3), {2, 1, 2},  // array item: no attribute
                U32(0xFFFFFFFF), U32(14), B("cust/dir/f.bin"), U32(4), B("abcd"), U32(2), {0xAA, 0xBB}});
    EXPECT_EQ(FileBytes(rig.path("round.vt")), expected);

    const auto items = Entries(m.ItemList());
    const auto named = Entries(m.NamedList());
    m.ItemList().RemoveAll();
    m.NamedList().RemoveAll();
    ASSERT_TRUE(m.OnCmdVantelFile2NV_Array("round.vt"));
    EXPECT_EQ(Entries(m.ItemList()), items);
    EXPECT_EQ(Entries(m.NamedList()), named);
    EXPECT_EQ(m.NamedList().GetAtPtr(1)->GetId(), -1);

    // A phone file last in the list, without its attribute record, is written with an empty one.
    m.NamedList().RemoveAll();
    AddNamed(m, "f", {7});
    ASSERT_TRUE(m.OnCmdNV_Array2VantelFile("last.vt"));
    EXPECT_EQ(FileBytes(rig.path("last.vt")), Concat({U32(0x0102), U32(1), {9}, U32(0xFFFFFFFF), U32(1), B("f"),
                                                      U32(1), {7}, U32(0)}));
}

TEST(VantelFile, AFileThatIsNotWholeGivesNoArray) {
    const Bytes golden = {0x0A, 0, 0, 0, 0x03, 0, 0, 0, 0x01, 0x02, 0x03};
    const Bytes marker = U32(0xFFFFFFFF);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"an id alone", {0x0A, 0, 0, 0}},
        {"data shorter than its size", Concat({U32(10), U32(5), {1, 2}})},
        {"a size far past the end", Concat({U32(10), U32(0xFFFFFFF0), {1}})},
        {"stray bytes after a whole record", Concat({golden, {1, 2, 3}})},
        {"a marker alone", Concat({golden, marker})},
        {"a name past the end", Concat({marker, U32(16), B("A")})},
        {"an entry without its size", Concat({marker, U32(1), B("A")})},
        {"a phone file without its attribute record", Concat({marker, U32(1), B("A"), U32(0)})},
        {"an attribute record past the end", Concat({marker, U32(1), B("A"), U32(0), U32(4), {1}})},
        {"array data past the end", Concat({marker, U32(6), B("ARRAY#"), U32(0x7FFFFFFF)})},
    };
    VantelRig rig({.connect = false});
    modules::CVantelPythonModule& m = *rig.module;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.write("bad.vt", std::string(c.bytes.begin(), c.bytes.end()));
        AddPlain(m, 1, {1});
        AddNamed(m, "x", {1});
        m.SetError(0);
        EXPECT_FALSE(m.OnCmdVantelFile2NV_Array("bad.vt"));
        EXPECT_EQ(m.GetErrorCode(), -232);
        EXPECT_EQ(m.GetCommandStatus(VantelCommand::FileRead), -1);
        EXPECT_EQ(m.ItemList().GetCount() + m.NamedList().GetCount(), 0);
    }

    // Names that are no file give the same, a FIFO never holds the reader, and a file far larger
    // than any customisation file (sparse here) is not read in.
    fs::create_directory(rig.path("folder.vt"));
    ASSERT_EQ(::mkfifo(rig.path("fifo.vt").c_str(), 0600), 0);
    rig.write("huge.vt", "");
    fs::resize_file(rig.path("huge.vt"), std::uintmax_t{1} << 32);
    for (const char* name : {"missing.vt", "folder.vt", "fifo.vt", "huge.vt"}) {
        AddPlain(m, 1, {1});
        m.SetError(0);
        EXPECT_FALSE(m.OnCmdVantelFile2NV_Array(name)) << name;
        EXPECT_EQ(m.GetErrorCode(), -232) << name;
        EXPECT_EQ(m.ItemList().GetCount(), 0) << name;
    }
}

TEST(VantelFile, WrittenWholeOrNotAtAll) {
    VantelRig rig({.connect = false});
    modules::CVantelPythonModule& m = *rig.module;
    AddPlain(m, 10, {1, 2, 3});

    // A link at the name is replaced by the file, never written through.
    rig.write("victim.txt", "keep");
    fs::create_symlink(rig.path("victim.txt"), rig.path("linked.vt"));
    ASSERT_TRUE(m.OnCmdNV_Array2VantelFile("linked.vt"));
    EXPECT_EQ(testsupport::ReadFile(rig.path("victim.txt")), "keep");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(rig.path("linked.vt"))));
    EXPECT_EQ(FileBytes(rig.path("linked.vt")).size(), 11u);

    // A folder that is not there, and a name taken by a folder.
    fs::create_directory(rig.path("taken.vt"));
    for (const char* name : {"nofolder/x.vt", "taken.vt"}) {
        m.SetError(0);
        EXPECT_FALSE(m.OnCmdNV_Array2VantelFile(name)) << name;
        EXPECT_EQ(m.GetErrorCode(), -231) << name;
        EXPECT_EQ(m.GetCommandStatus(VantelCommand::FileWrite), -1);
    }
    EXPECT_TRUE(fs::is_directory(rig.path("taken.vt")));

    // The stop flag and a failed conversion refuse it without a code.
    m.SetError(0);
    m.SetAbort(true);
    EXPECT_FALSE(m.OnCmdNV_Array2VantelFile("stopped.vt"));
    m.SetAbort(false);
    rig.write("plain.ini", "a=1\n");
    EXPECT_FALSE(m.OnCmdConvertPlainIni("plain.ini", "missing.py"));
    m.SetError(0);
    EXPECT_FALSE(m.OnCmdNV_Array2VantelFile("failed.vt"));
    EXPECT_EQ(m.GetErrorCode(), 0);

    // Nothing but the files asked for: no temporary file stays behind.
    EXPECT_EQ(rig.WorkFiles(), (std::vector<std::string>{"linked.vt", "plain.ini", "taken.vt", "victim.txt"}));
}

}  // namespace
}  // namespace vanteltest
