// The script commands against the simulated phone: what they read, what they keep in the NV
// array, what they write to the phone and which codes they set.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vantel_rig.h"

namespace vanteltest {
namespace {

namespace fs = std::filesystem;
using Module = modules::CVantelPythonModule;

// Both lookups give null when the array holds no such entry, and several checks below rely on
// that. Data() turns a null entry into empty bytes, so a missing entry fails a comparison instead
// of being dereferenced.
const nvtools::CNVItem* Item(Module& m, int id) { return m.ItemList().GetById(id); }
const nvtools::CNVItem* Named(Module& m, const std::string& name) { return m.NamedList().GetByName(name); }

TEST(VantelScriptCommands, TableOfCommandCases) {
    // One row of the table: phone prepares the simulated phone, run makes the script calls, code
    // is the error code expected after the last of them, and check looks at what is left. phone
    // and check may be null; run may not, as the loop calls it unconditionally.
    struct Case {
        const char* name;
        std::function<void(phonesim::Phone&)> phone;
        std::function<void(VantelRig&)> run;
        int code;
        std::function<void(VantelRig&)> check;
    };
    // The numbers after the item id are offset, length, type and total size; the array calls put
    // the element index between type and size. For example, 42, 1, 1, 1, 2 changes one byte at
    // offset 1 of a two-byte item.
    const Case cases[] = {
        {"a text that fills its field gets one byte more",
         [](phonesim::Phone& p) { p.setNvItem(40, B("zzzzzzzz")); },
         [](VantelRig& r) { r.module->WriteNVItem("k", "Seventh", 40, 0, 4, 256, 4); }, 0,
         [](VantelRig& r) {
             // The text is cut to the field's four bytes, "Seve", and a closing zero is added, so
             // the entry holds five bytes although a size of 4 was asked.
             EXPECT_EQ(VantelRig::Data(Item(*r.module, 40)), B(std::string("Seve\0", 5)));
             // Even a write starts with a read request (0x26), because the copy is made from the
             // phone's present bytes before the field is changed.
             EXPECT_EQ(r.NvRequests(0x26, 40).size(), 1u);
         }},
        {"an empty text in a one-byte item gets two", nullptr,
         [](VantelRig& r) { r.module->WriteNVItem("k", "", 41, 0, 1, 256, 1); }, 0,
         [](VantelRig& r) { EXPECT_EQ(Item(*r.module, 41)->GetSize(), 2); }},
        {"a second write changes the copy only", [](phonesim::Phone& p) { p.setNvItem(42, {1, 2}); },
         [](VantelRig& r) {
             // The first call loads {1, 2} from the phone and turns it into {9, 2}; the second
             // must start from that copy to reach {9, 8}. Loading the item again would give {1,
             // 8}.
             r.module->WriteNVItem("k", "9", 42, 0, 1, 1, 2);
             r.module->WriteNVItem("k", "8", 42, 1, 1, 1, 2);
         },
         0,
         [](VantelRig& r) {
             EXPECT_EQ(VantelRig::Data(Item(*r.module, 42)), (Bytes{9, 8}));
             // A single read for two writes shows that the second call found the entry in the NV
             // array.
             EXPECT_EQ(r.NvRequests(0x26, 42).size(), 1u);
         }},
        {"writing an item never written gives it zeros first", nullptr,
         [](VantelRig& r) { r.module->WriteNVItem("k", "258", 43, 0, 2, 2, 4); }, 0,
         [](VantelRig& r) {
             // The value goes in low byte first: 258 is 1 * 256 + 2, hence 2, 1, and the rest of
             // the four bytes stays zero.
             EXPECT_EQ(VantelRig::Data(Item(*r.module, 43)), (Bytes{2, 1, 0, 0}));
             ASSERT_EQ(r.phone.nvWrites().size(), 1u);
             // What reaches the phone is a full packet of 128 zeros, not the value 258 and not
             // just the four bytes asked for. The value itself is only in the NV array at this
             // point.
             EXPECT_EQ(r.phone.nvWrites()[0].data, Bytes(128, 0));
         }},
        {"reading an item never written gives nothing and writes nothing", nullptr,
         [](VantelRig& r) { EXPECT_EQ(r.module->ReadNVItem("k", 44, 0, 1, 1, 4), std::nullopt); }, 0,
         [](VantelRig& r) {
             // This is where reading and writing part: a write creates the missing item on the
             // phone and in the array, a read leaves both as they were.
             EXPECT_TRUE(r.phone.nvWrites().empty());
             EXPECT_EQ(Item(*r.module, 44), nullptr);
         }},
        {"a plain read of an indexed item is -516", [](phonesim::Phone& p) { p.setNvElement(45, 0, {1}); },
         [](VantelRig& r) { EXPECT_EQ(r.module->ReadNVItem("k", 45, 0, 1, 1, 4), std::nullopt); }, -516, nullptr},
        {"a refused read is -510 minus the status", [](phonesim::Phone& p) { p.setNvItem(46, {1}, 7); },
         [](VantelRig& r) { r.module->WriteNVItem("k", "1", 46, 0, 1, 1, 4); }, -517,
         [](VantelRig& r) { EXPECT_EQ(Item(*r.module, 46), nullptr); }},
        {"reading a field as text", [](phonesim::Phone& p) { p.setNvItem(47, B("Hello")); },
         [](VantelRig& r) {
             // The same bytes read in two ways: as text the result ends after the five letters,
             // although eight were asked for, and as a number the byte at offset 1, 'e', comes
             // back as "101".
             EXPECT_EQ(r.module->ReadNVItem("k", 47, 0, 8, 81, 8), "Hello");
             EXPECT_EQ(r.module->ReadNVItem("k", 47, 1, 1, 1, 8), "101");
         },
         0, nullptr},
        {"an array item is read by a raw request with its index",
         [](phonesim::Phone& p) { p.setNvElement(300, 2, {0x44, 0x55}); },
         [](VantelRig& r) { r.module->WriteNVArrayItem("k", "7", 300, 2, 1, 1, 2, 4); }, 0,
         [](VantelRig& r) {
             // The kept entry starts with the index byte, and offset and size count it. Offset 2
             // is therefore the element's second byte: 0x55 becomes 7, and one zero pads the entry
             // to four bytes.
             EXPECT_EQ(VantelRig::Data(Named(*r.module, "ARRAY#300#2#")), (Bytes{2, 0x44, 7, 0}));
             const std::vector<Bytes> reads = r.NvRequests(0x26, 300);
             // An ASSERT, because the next lines index reads[0].
             ASSERT_EQ(reads.size(), 1u);
             EXPECT_EQ(reads[0].size(), 133u);
             // The command, then the id low byte first (300 is 0x012C), then the element index.
             EXPECT_EQ(Bytes(reads[0].begin(), reads[0].begin() + 4), (Bytes{0x26, 0x2C, 0x01, 0x02}));
         }},
        {"an array element never written is written with zeros first",
         [](phonesim::Phone& p) { p.setNvElement(301, 0, {1}); },
         [](VantelRig& r) { r.module->WriteNVArrayItem("k", "5", 301, 1, 1, 1, 3, 2); }, 0,
         [](VantelRig& r) {
             ASSERT_EQ(r.NvRequests(0x27, 301).size(), 1u);
             // The element has 127 bytes because its index takes the first of the packet's 128. As
             // with plain items, the phone gets zeros while the value 5 is only in the kept entry
             // below.
             EXPECT_EQ(r.phone.nvItem(301)->elements.at(3), Bytes(127, 0));
             EXPECT_EQ(VantelRig::Data(Named(*r.module, "ARRAY#301#3#")), (Bytes{3, 5}));
         }},
        {"reading an array element never written writes nothing",
         [](phonesim::Phone& p) { p.setNvElement(302, 0, {1}); },
         [](VantelRig& r) { EXPECT_EQ(r.module->ReadNVArrayItem("k", 302, 1, 1, 1, 3, 2), std::nullopt); }, 0,
         [](VantelRig& r) { EXPECT_TRUE(r.NvRequests(0x27, 302).empty()); }},
        {"reading an array element", [](phonesim::Phone& p) { p.setNvElement(303, 1, B("AB")); },
         [](VantelRig& r) { EXPECT_EQ(r.module->ReadNVArrayItem("k", 303, 1, 4, 81, 1, 8), "AB"); }, 0, nullptr},
        {"an array element whose text fills its field is read one byte longer",
         [](phonesim::Phone& p) { p.setNvElement(304, 1, B("ABCDEFG")); },
         [](VantelRig& r) { EXPECT_EQ(r.module->ReadNVArrayItem("k", 304, 1, 4, 81, 1, 8), "ABCDE"); }, 0,
         [](VantelRig& r) {
             // The index byte and seven letters fill the eight bytes asked for, so the entry gets
             // a ninth byte as closing zero. The field grows as well: a length of 4 returned the
             // five letters "ABCDE".
             EXPECT_EQ(VantelRig::Data(Named(*r.module, "ARRAY#304#1#")), B(std::string("\x01" "ABCDEFG\0", 9)));
         }},
        {"a new phone file: zeros, its folders and the attribute record", nullptr,
         [](VantelRig& r) { r.module->WriteNVItemFile("k", "x", "cust/dir/new.bin", 0, 1, 999, 16); }, 0,
         [](VantelRig& r) {
             // The value "x" leaves no trace: type 999 stores nothing and sets no error, so the
             // sixteen zeros the new copy starts with can be seen here.
             EXPECT_EQ(VantelRig::Data(Named(*r.module, "cust/dir/new.bin")), Bytes(16, 0));
             EXPECT_TRUE(r.phone.efsExists("/cust/dir"));
             // The file's entry comes first and its attribute record second; the count is asserted
             // because the next line takes the entry at position 1.
             ASSERT_EQ(r.module->NamedList().GetCount(), 2);
             const Bytes attribute = VantelRig::Data(r.module->NamedList().GetAtPtr(1));
             // Asserted before the ranges below, which reach up to byte 134 of the record.
             ASSERT_EQ(attribute.size(), 144u);
             // The record begins with the path as the script gave it, here exactly sixteen
             // characters, without the leading slash under which the phone knows the folder.
             EXPECT_EQ(std::string(attribute.begin(), attribute.begin() + 16), "cust/dir/new.bin");
             EXPECT_EQ(Bytes(attribute.begin() + 130, attribute.begin() + 134), (Bytes{0xFF, 0x00, 0x01, 0x00}));
         }},
        {"a present phone file: its bytes, cut or padded, and an empty attribute",
         [](phonesim::Phone& p) { p.efsPutFile("/cust/f.txt", B("0123456789")); },
         [](VantelRig& r) {
             // This first call decides the size of the copy: ten bytes from the phone and two
             // zeros. The second call asks for a size of 4 but uses the same copy, which is still
             // twelve bytes in the check; its "48" is the character '0'.
             EXPECT_EQ(r.module->ReadNVItemFile("k", "/cust/f.txt", 2, 3, 81, 12), "234");
             EXPECT_EQ(r.module->ReadNVItemFile("k", "/cust/f.txt", 0, 1, 1, 4), "48");
         },
         0,
         [](VantelRig& r) {
             EXPECT_EQ(VantelRig::Data(Named(*r.module, "/cust/f.txt")), B(std::string("0123456789\0\0", 12)));
             // A file already on the phone gets an attribute of eight zeros, in place of the
             // 144-byte record of a new one.
             EXPECT_EQ(VantelRig::Data(r.module->NamedList().GetAtPtr(1)), Bytes(8, 0));
         }},
        {"reading a missing phone file", nullptr,
         [](VantelRig& r) { EXPECT_EQ(r.module->ReadNVItemFile("k", "cust/none.bin", 0, 1, 1, 4), std::nullopt); },
         -551,
         [](VantelRig& r) {
             EXPECT_TRUE(Contains(r.Log(), "VantelPythonModule: CmdMessage(): Error -551 during read file from phone: "
                                           "cust/none.bin, \n"));
             // A failed read adds neither the file nor an attribute, unlike a write to a missing
             // file, which adds both.
             EXPECT_EQ(r.module->NamedList().GetCount(), 0);
         }},
        {"a phone path longer than its record", nullptr,
         [](VantelRig& r) { r.module->WriteNVItemFile("k", "x", std::string(130, 'p'), 0, 1, 1, 4); }, -238,
         [](VantelRig& r) { EXPECT_EQ(r.module->NamedList().GetCount(), 0); }},
        {"no length", nullptr, [](VantelRig& r) { r.module->WriteNVItem("k", "1", 48, 0, 0, 1, 4); }, -240, nullptr},
        {"an id past 16 bits", nullptr, [](VantelRig& r) { r.module->WriteNVItem("k", "1", 70000, 0, 1, 1, 4); },
         -239, nullptr},
        {"an array index past one byte reaches no element", nullptr,
         [](VantelRig& r) {
             // The index travels as one byte, where 256 would turn into 0 and -1 into 255 and so
             // name a different element. Both calls are turned down before any request is sent.
             r.module->WriteNVArrayItem("k", "1", 305, 0, 1, 1, 256, 4);
             EXPECT_EQ(r.module->ReadNVArrayItem("k", 305, 0, 1, 1, -1, 4), std::nullopt);
         },
         -239,
         [](VantelRig& r) {
             EXPECT_TRUE(r.NvRequests(0x26, 305).empty());
             EXPECT_EQ(r.module->NamedList().GetCount(), 0);
         }},
        {"the software version", [](phonesim::Phone& p) { p.setNvItem(2808, B("SW.1.2")); },
         [](VantelRig& r) { EXPECT_EQ(r.module->GetPhoneSWVersion(), "SW.1.2"); }, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so that entries, error codes and phone items of one case cannot
        // affect the next.
        VantelRig rig;
        if (c.phone) c.phone(rig.phone);
        // Drops the requests made while connecting, so the counts in the checks cover the script
        // calls alone.
        rig.phone.clearRequests();
        c.run(rig);
        EXPECT_EQ(rig.module->GetErrorCode(), c.code);
        if (c.check) c.check(rig);
        // Holds for the failing cases too: a refusal or a bad argument sets a code but does not
        // end the connection.
        EXPECT_EQ(rig.module->GetPhoneState(), modules::kPhoneConnected);
    }
}

// Items that do not fit the phone's 128-byte packet never reach a buffer: refused before any
// request, also when the text rule makes 128 into 129. Run under AddressSanitizer in CI.
TEST(VantelScriptCommands, OversizedItemsAreRefused) {
    VantelRig rig;
    // Both items exist at the full packet size (127 bytes plus the index for the element), so a
    // refusal below comes from the size asked for and not from a missing item.
    rig.phone.setNvItem(50, Bytes(128, 'a'));
    rig.phone.setNvElement(51, 1, Bytes(127, 'b'));
    rig.phone.clearRequests();
    const std::vector<std::function<void(Module&)>> calls = {
        [](Module& m) { m.WriteNVItem("k", "1", 50, 0, 1, 1, 129); },
        [](Module& m) { m.WriteNVItem("k", "1", 50, 0, 1, 1, 200); },
        [](Module& m) { m.WriteNVItem("k", std::string(128, 'x'), 50, 0, 128, 256, 128); },
        [](Module& m) { EXPECT_EQ(m.ReadNVItem("k", 50, 0, 1, 1, 129), std::nullopt); },
        [](Module& m) { EXPECT_EQ(m.ReadNVItem("k", 50, 0, 1, 1, 200), std::nullopt); },
        [](Module& m) { m.WriteNVArrayItem("k", "1", 51, 0, 1, 1, 1, 129); },
        [](Module& m) { m.WriteNVArrayItem("k", "1", 51, 0, 1, 1, 1, 200); },
        [](Module& m) { EXPECT_EQ(m.ReadNVArrayItem("k", 51, 0, 1, 1, 1, 200), std::nullopt); },
        // The largest size a script can pass: the text rule must not grow it past int.
        [](Module& m) { m.WriteNVItem("k", "ab", 50, 0, 1, 256, INT_MAX); },
        [](Module& m) { m.WriteNVArrayItem("k", "ab", 51, 0, 1, 256, 1, INT_MAX); },
        [](Module& m) { m.WriteNVItemFile("k", "ab", "cust/big.bin", 0, 1, 256, INT_MAX); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // Clears the code of the previous call, so that each -240 is known to come from the call
        // just made.
        rig.module->SetError(0);
        calls[i](*rig.module);
        EXPECT_EQ(rig.module->GetErrorCode(), -240) << i;
    }
    // Has to come before the reads below, which do ask the phone.
    EXPECT_TRUE(rig.phone.requests().empty());
    // A full 128-byte text read back grows past the packet too: refused, and not kept.
    EXPECT_EQ(rig.module->ReadNVItem("k", 50, 0, 128, 256, 128), std::nullopt);
    EXPECT_EQ(rig.module->GetErrorCode(), -240);
    // The refused text left no entry, so the next read starts afresh with its own type and size.
    EXPECT_EQ(rig.module->ItemList().GetCount(), 0);
    // The largest that fits.
    rig.module->SetError(0);
    // Offset 127 is the last byte of a 128-byte item; 'a' is 97.
    EXPECT_EQ(rig.module->ReadNVItem("k", 50, 127, 1, 1, 128), "97");
    EXPECT_EQ(rig.module->GetErrorCode(), 0);
}

// Each expression runs inside the module's Python and comes back as its repr(), so texts are
// expected in quotes and a missing result as None. The cases share one rig and their order
// matters: the reads expecting '3' come before the write of '5', which changes the kept copy.
TEST(VantelScriptCommands, PythonArgumentsAndResults) {
    VantelRig rig;
    rig.phone.setNvItem(10, {3});
    rig.phone.setNvItem(2808, B("SW.9"));
    // The doubled key shows that the first match wins, and KeyLonger that a key must match in
    // full: 'Ke' finds nothing and sets no error, while spaces around ' Key ' are ignored.
    rig.write("plain.ini", "Key=first\nKeyLonger=no\nKey=second\n");
    rig.write("any.py", "def HandleNVItemDownload(k, v): pass\n");
    ASSERT_TRUE(rig.module->OnCmdConvertPlainIni("plain.ini", "any.py"));
    struct Case {
        const char* expression;
        const char* result;
        int code;
    } cases[] = {
        {"MESSAGE(1, 'a', None)", "None", 0},
        {"ReadNVItem('k', 10, 0, 1, 1, 4)", "'3'", 0},
        {"ReadNVItem(b'k', 10, 0, 1, 1, 4)", "'3'", 0},
        {"ReadNVItem('k', '10', 0, 1, 1, 4)", "None", -239},
        {"ReadNVItem('k', 10.0, 0, 1, 1, 4)", "None", -239},
        {"ReadNVItem('k', 10, 0, 1, 1)", "None", -239},
        {"ReadNVItem('k', 2**40, 0, 1, 1, 4)", "None", -239},
        {"WriteNVItem('k\\0', '1', 10, 0, 1, 1, 4)", "None", -239},
        {"WriteNVItem('k', 1, 10, 0, 1, 1, 4)", "None", -239},
        {"WriteNVItem('k', '5', 10, 0, 1, 1, 4)", "None", 0},
        {"ReadValueFromIniFile(' Key ')", "'first'", 0},
        {"ReadValueFromIniFile('Ke')", "None", 0},
        {"ReadPhoneSWVersion(None)", "'SW.9'", 0},
        {"ReadPhoneSWVersion()", "None", -239},
    };
    for (const Case& c : cases) {
        // Without this, a -239 from a rejected call could still be standing when a later case
        // expects 0.
        rig.module->SetError(0);
        // A failed parse leaves no exception behind: the expression's result is logged.
        EXPECT_EQ(rig.Eval(c.expression), c.result) << c.expression;
        EXPECT_EQ(rig.module->GetErrorCode(), c.code) << c.expression;
    }
    // MESSAGE joins the text of its arguments without separators: 1, 'a' and None give "1aNone".
    EXPECT_TRUE(Contains(rig.Log(), "VantelPythonModule: CmdMessage(): 1aNone\n"));
    EXPECT_EQ(VantelRig::Data(rig.module->ItemList().GetById(10)), (Bytes{5, 0, 0, 0}));
    EXPECT_EQ(rig.Err(), "");
    // The ini file is needed at each lookup, not just at conversion: once it is gone, a key found
    // before gives None and -235.
    fs::remove(rig.path("plain.ini"));
    EXPECT_EQ(rig.Eval("ReadValueFromIniFile('Key')"), "None");
    EXPECT_EQ(rig.module->GetErrorCode(), -235);
}

TEST(VantelScriptCommands, WorkFilesNamedLikePhoneFilesSurvive) {
    VantelRig rig;
    // Each name exists both in the work folder and on the phone with different contents, so a
    // mix-up of the two shows in the bytes.
    for (const char* name : {"updateFU.log", "123456789012345.brt", "nprg6275.hex"}) {
        rig.write(name, std::string("work file ") + name);
        rig.phone.efsPutFile(std::string("/cust/") + name, B("phone bytes"));
        rig.module->WriteNVItemFile("k", "1", std::string("cust/") + name, 0, 1, 1, 8);
        EXPECT_EQ(rig.module->ReadNVItemFile("k", std::string("/cust/") + name, 0, 5, 81, 8), "phone") << name;
        // A phone path that climbs out of its folder must not reach the work file of the same name
        // either.
        rig.module->WriteNVItemFile("k", "1", std::string("../") + name, 0, 1, 1, 8);
        EXPECT_EQ(testsupport::ReadFile(rig.path(name)), std::string("work file ") + name);
    }
    // rfind with position 0 matches only at the start of the name, so this fails if a file
    // beginning with "phonefile" was left in the work folder.
    for (const fs::directory_entry& entry : fs::directory_iterator(rig.env.dir().path()))
        EXPECT_NE(entry.path().filename().string().rfind("phonefile", 0), 0u) << entry.path();
}

TEST(VantelScriptCommands, ASilentPhoneIsNoLongerConnected) {
    VantelRig rig;
    rig.phone.vanish(phonesim::kForever);
    rig.module->WriteNVItem("k", "1", 10, 0, 1, 1, 4);
    // Silence gives plain -510; a phone that answers with a refusal has its status subtracted from
    // that, as in the -517 case of the table.
    EXPECT_EQ(rig.module->GetErrorCode(), -510);
    EXPECT_EQ(rig.module->GetPhoneState(), modules::kPhoneNotConnected);
    EXPECT_TRUE(Contains(rig.Log(), "Msg: Cant read NV Item, MsgNr: -510, SKey: k, QNVId: 10"));
    // The state is set back by hand before each further call, so that each one has to notice the
    // silence itself.
    rig.module->SetPhoneState(modules::kPhoneConnected);
    rig.module->WriteNVArrayItem("k", "1", 300, 0, 1, 1, 1, 4);
    EXPECT_EQ(rig.module->GetErrorCode(), -510);
    EXPECT_EQ(rig.module->GetPhoneState(), modules::kPhoneNotConnected);
    rig.module->SetPhoneState(modules::kPhoneConnected);
    EXPECT_EQ(rig.module->GetPhoneSWVersion(), std::nullopt);
    EXPECT_EQ(rig.module->GetPhoneState(), modules::kPhoneNotConnected);
    // A phone file that cannot be read is new: its copy is zeros, and the state stays.
    rig.module->SetPhoneState(modules::kPhoneConnected);
    // The -510 of the earlier calls would otherwise still be there and hide that this write sets
    // no error.
    rig.module->SetError(0);
    rig.module->WriteNVItemFile("k", "1", "cust/f", 0, 1, 1, 4);
    EXPECT_EQ(rig.module->GetErrorCode(), 0);
    EXPECT_EQ(rig.module->GetPhoneState(), modules::kPhoneConnected);
}

}  // namespace
}  // namespace vanteltest
