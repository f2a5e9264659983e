/*
 * Checks the fixed table that turns error codes into texts, the functions that map NV status
 * values to its codes, and the state object that keeps the last code set and logs it through a
 * module. The table tests look codes up directly, while the state tests go through Set and Get.
 * The logging test reads back a real log file, so the module must be registered and handed to the
 * state before Set is called.
 */
#include "modules/error_table.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "modules/module_base.h"
#include "testsupport/test_env.h"

namespace modules {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

TEST(ErrorTable, HoldsFiftySixUniqueCodesInOrder) {
    const CErrorTable table;
    std::set<int> codes;
    for (int slot = 0; slot < CErrorTable::kSlots; ++slot) {
        const CErrorTable::Entry& entry = table.GetEntry(slot);
        // The comparison works both ways: slots below kFilled must have a text and later slots
        // must not, so the filled slots form one unbroken run at the front.
        EXPECT_EQ(entry.text != nullptr, slot < CErrorTable::kFilled) << slot;
        if (entry.text != nullptr) codes.insert(entry.code);
    }
    // A set drops repeats, so a code entered twice in place of another would bring the size down
    // to 55.
    EXPECT_EQ(codes.size(), 56u);
    EXPECT_EQ(table.GetEntry(0).code, 0);
    // The codes are not sorted over the whole table: they jump from -551 in slot 45 to -215 in
    // slot 46, which rules out a binary search over the slots.
    EXPECT_EQ(table.GetEntry(45).code, -551);
    EXPECT_EQ(table.GetEntry(46).code, -215);
    EXPECT_EQ(table.GetEntry(55).code, -563);

    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {0, "No Error"},
        {-537, "NV Item is read only"},
        {-999, "NOT DEFINED ERROR"},
        {-509, "NOT DEFINED ERROR"},
        {1, "NOT DEFINED ERROR"},
        {-302, "Bad communication port: available COM1, COM2 ..."},
        {-561, "Error during backup BRT, not all NV items was backuped"},
        {-563, "Can not read IMEI"},
    };
    for (const Case& c : cases) EXPECT_STREQ(table.GetErrorText(c.code), c.text) << c.code;
}

TEST(ErrorTable, NvStatusCodes) {
    const CErrorTable table;
    const char* statusTexts[] = {"NV_BUSY_S",     "NV_BADCMD_S",          "NV_FULL_S",  "NV_FAIL_S",
                                 "NV Item was not active", "NV_BADPARM_S", "NV Item is read only", "NV_BADTG_S",
                                 "NV_NOMEM_S",    "NV_NOTALLOC_S"};
    // Status 0 has a different text for read and write, so it stays outside the loop; statuses 1
    // to 10 share one text for both.
    EXPECT_STREQ(table.GetErrorText(NvReadErrorCode(0)), "Cant read NV Item");
    EXPECT_STREQ(table.GetErrorText(NvWriteErrorCode(0)), "Cant write NV Item");
    for (int s = 1; s <= 10; ++s) {
        // Status 5 gives -515 for a read and -535 for a write, and both find statusTexts[4], "NV
        // Item was not active".
        EXPECT_EQ(NvReadErrorCode(s), -510 - s);
        EXPECT_EQ(NvWriteErrorCode(s), -530 - s);
        EXPECT_STREQ(table.GetErrorText(NvReadErrorCode(s)), statusTexts[s - 1]) << s;
        EXPECT_STREQ(table.GetErrorText(NvWriteErrorCode(s)), statusTexts[s - 1]) << s;
    }
}

TEST(ModuleErrorState, SetWritesTheLog) {
    struct Case {
        int code;
        const char* line;  // null: nothing logged
    };
    // Key and id are appended at -510 and -540 but not at -509 and -541, which lie just outside.
    const Case cases[] = {
        {-515, "Msg: NV Item was not active, MsgNr: -515, SKey: Ringer 100%d, QNVId: 4711"},
        {-510, "Msg: Cant read NV Item, MsgNr: -510, SKey: Ringer 100%d, QNVId: 4711"},
        {-540, "Msg: NV_NOTALLOC_S, MsgNr: -540, SKey: Ringer 100%d, QNVId: 4711"},
        {-509, "Msg: NOT DEFINED ERROR, MsgNr: -509"},
        {-541, "Msg: NOT DEFINED ERROR, MsgNr: -541"},
        {-236, "Msg: Cant read ZIP file, MsgNr: -236"},
        {0, nullptr},
    };
    // The %d must reach the log unchanged, which fails if the key is ever used as a format string.
    const std::string key = "Ringer 100%d";
    const int nvId = 4711;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A new folder for each case keeps an earlier log line from satisfying a later check.
        TempDir dir;
        CModuleBase module("VANTEL_PYTHON", "0");
        module.Register(nullptr, dir.path(), dir.path());
        CModuleErrorState state;
        state.SetContext(&module, &key, &nvId);
        state.Set(c.code);
        EXPECT_EQ(state.GetCode(), c.code);
        const std::string log = ReadFile(dir / "VANTEL_PYTHON0.log");
        if (c.line == nullptr) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(std::string("\n") + c.line + "\n\n"), std::string::npos) << log;
            EXPECT_EQ(log.rfind("[VANTEL_PYTHON] ", 0), 0u);
        }
    }
}

TEST(ModuleErrorState, CodeStaysUntilCleared) {
    CModuleErrorState state;  // no module: nothing is logged
    std::string text;
    EXPECT_EQ(state.Get(text), 0);
    EXPECT_EQ(text, "No Error");
    state.Set(-236);
    // A later successful command sets nothing, so the failure is still there.
    EXPECT_EQ(state.Get(text), -236);
    EXPECT_EQ(text, "Cant read ZIP file");
    state.Set(-999);
    EXPECT_EQ(state.Get(text), -999);
    EXPECT_EQ(text, "NOT DEFINED ERROR");
    // Setting 0 is what clears the state; reading it does not.
    state.Set(0);
    EXPECT_EQ(state.Get(text), 0);
    EXPECT_EQ(text, "No Error");
}

}  // namespace
}  // namespace modules
