// The NV array's download into the simulated phone: plain items, array items and phone files,
// what the phone refuses, a phone that stops answering, and when the download refuses to run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vantel_rig.h"

namespace vanteltest {
namespace {

using modules::VantelCommand;
using Module = modules::CVantelPythonModule;

Bytes Padded(Bytes data, std::size_t size) {
    data.resize(size, 0);
    return data;
}

TEST(VantelDownload, ItemsArraysAndFilesReachThePhone) {
    VantelRig rig;
    Module& m = *rig.module;
    for (int id = 1000; id < 1025; ++id) AddPlain(m, id, {uint8_t(id), uint8_t(id >> 8), 0x5A});
    rig.phone.setNvElement(300, 0, {0});
    rig.phone.setNvElement(301, 0, {0});
    AddNamed(m, "ARRAY#300#1#", {1, 0xAA, 0xBB});
    AddNamed(m, "ARRAY#301#4#", Padded({4}, 130));
    // Named like one of the program's files in the work folder, which must not suffer for it.
    AddNamed(m, "/cust/dir/updateFU.log", B("hello"));
    AddNamed(m, "", Bytes(144, 0x11));
    rig.write("updateFU.log", "work");
    const std::vector<std::string> before = rig.WorkFiles();
    rig.phone.clearRequests();

    ASSERT_TRUE(m.OnCmdNV_Array2Mobile());
    EXPECT_EQ(m.GetCommandStatus(VantelCommand::NvArrayDownload), 1);
    EXPECT_EQ(m.GetErrorCode(), 0);
    EXPECT_EQ(HostReports::Get().progress, (std::vector<std::pair<int, int>>{{27, 0}, {27, 10}, {27, 20}, {27, 27}}));
    for (int id = 1000; id < 1025; ++id)
        EXPECT_EQ(rig.phone.nvItem(id)->data, Padded({uint8_t(id), uint8_t(id >> 8), 0x5A}, 128)) << id;
    const std::vector<Bytes> array = rig.NvRequests(0x27, 300);
    ASSERT_EQ(array.size(), 1u);
    EXPECT_EQ(array[0], Padded({0x27, 0x2C, 0x01, 1, 0xAA, 0xBB}, 133));
    EXPECT_EQ(rig.phone.nvItem(300)->elements.at(1), Padded({0xAA, 0xBB}, 127));
    // The largest array item fills the request up to its last byte.
    ASSERT_EQ(rig.NvRequests(0x27, 301).size(), 1u);
    EXPECT_EQ(rig.NvRequests(0x27, 301)[0].size(), 133u);
    // The file's folders did not exist: made after the first write failed, then written.
    EXPECT_EQ(rig.phone.efsFile("/cust/dir/updateFU.log"), B("hello"));
    // Nothing of the local copies stays, and the array can be sent again.
    EXPECT_EQ(rig.WorkFiles(), before);
    EXPECT_EQ(testsupport::ReadFile(rig.path("updateFU.log")), "work");
    EXPECT_EQ(m.ItemList().GetCount(), 25);
    EXPECT_EQ(m.NamedList().GetCount(), 4);
    const std::string log = rig.Log();
    EXPECT_TRUE(Contains(log, "VantelPythonModule: OnCmdNV_Array2Mobile()..."));
    EXPECT_TRUE(Contains(log, "VantelPythonModule: OnCmdNV_Array2Mobile(): DONE"));
}

// Items the phone refuses, or that could not be sent at all, leave their code; the rest of the
// download goes on and ends in success.
TEST(VantelDownload, RefusedItemsDoNotEndTheDownload) {
    struct Case {
        const char* name;
        std::function<void(phonesim::Phone&)> phone;
        std::function<void(Module&)> array;
        int code;
        std::function<void(VantelRig&)> check;
    };
    const Case cases[] = {
        {"a read-only item", [](phonesim::Phone& p) { p.setNvWriteStatus(11, 7); },
         [](Module& m) { AddPlain(m, 11, {1}); }, -537,
         [](VantelRig& r) {
             EXPECT_EQ(r.NvRequests(0x27, 11).size(), 1u);
             EXPECT_TRUE(Contains(r.Log(), "MsgNr: -537, SKey: , QNVId: 11"));
         }},
        {"an item not active is written once more", [](phonesim::Phone& p) { p.setNvWriteStatus(11, 5, 1); },
         [](Module& m) { AddPlain(m, 11, {1}); }, 0,
         [](VantelRig& r) {
             EXPECT_EQ(r.NvRequests(0x27, 11).size(), 2u);
             EXPECT_EQ(r.phone.nvItem(11)->data, Padded({1}, 128));
         }},
        {"a plain item past the packet", nullptr, [](Module& m) { AddPlain(m, 11, Bytes(129, 1)); }, -536,
         [](VantelRig& r) { EXPECT_TRUE(r.NvRequests(0x27, 11).empty()); }},
        {"an array item past the request", nullptr, [](Module& m) { AddNamed(m, "ARRAY#11#1#", Bytes(131, 1)); },
         -536, [](VantelRig& r) { EXPECT_TRUE(r.NvRequests(0x27, 11).empty()); }},
        {"an array item without a 16-bit id", nullptr, [](Module& m) { AddNamed(m, "ARRAY#70000#1#", {1}); }, -536,
         nullptr},
        {"a refused array item",
         [](phonesim::Phone& p) {
             p.setNvElement(11, 0, {0});
             p.setNvElementStatus(11, 1, 7);
         },
         [](Module& m) { AddNamed(m, "ARRAY#11#1#", {1, 2}); }, -537,
         [](VantelRig& r) { EXPECT_EQ(r.NvRequests(0x27, 11).size(), 1u); }},
        {"a phone file that cannot be written",
         [](phonesim::Phone& p) { p.setEfsError(phonesim::EfsOp::Open, "/cust/ro.bin", 13); },
         [](Module& m) {
             AddNamed(m, "cust/ro.bin", {1});
             AddNamed(m, "", {});
         },
         -550, [](VantelRig& r) { EXPECT_TRUE(r.phone.efsExists("/cust")) << "its folders were made"; }},
        {"a phone file last in the list", nullptr, [](Module& m) { AddNamed(m, "/last.bin", {4, 5}); }, 0,
         [](VantelRig& r) { EXPECT_EQ(r.phone.efsFile("/last.bin"), (Bytes{4, 5})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VantelRig rig;
        Module& m = *rig.module;
        if (c.phone) c.phone(rig.phone);
        AddPlain(m, 10, {0x10});
        c.array(m);
        AddPlain(m, 12, {0x12});
        rig.phone.clearRequests();
        EXPECT_TRUE(m.OnCmdNV_Array2Mobile());
        EXPECT_EQ(m.GetErrorCode(), c.code);
        EXPECT_EQ(m.GetCommandStatus(VantelCommand::NvArrayDownload), 1);
        EXPECT_EQ(rig.phone.nvItem(10)->data, Padded({0x10}, 128));
        EXPECT_EQ(rig.phone.nvItem(12)->data, Padded({0x12}, 128));
        EXPECT_EQ(m.GetPhoneState(), modules::kPhoneConnected);
        if (c.check) c.check(rig);
    }
}

// The phone's answer to a raw write of element index of item id: the request's id and index
// echoed, status 0 at the end; size cuts it short.
Bytes ElementAnswer(uint16_t id, uint8_t index, std::size_t size = 133) {
    Bytes answer(133, 0);
    answer[0] = 0x27;
    answer[1] = uint8_t(id);
    answer[2] = uint8_t(id >> 8);
    answer[3] = index;
    answer.resize(size);
    return answer;
}

// No answer, or one that is not the item's own, ends the download as a lost phone.
TEST(VantelDownload, APhoneThatStopsAnsweringEndsIt) {
    using Action = phonesim::ReplyFault::Action;
    struct Case {
        const char* name;
        std::function<void(Module&)> item;
        phonesim::ReplyFault fault;
    };
    const auto array = [](Module& m) { AddNamed(m, "ARRAY#11#1#", {1}); };
    const phonesim::ReplyFault lost{.action = Action::Drop, .requestPrefix = {0x27, 11, 0}, .times = -1};
    const auto instead = [](Bytes answer) {
        return phonesim::ReplyFault{
            .action = Action::Replace, .requestPrefix = {0x27, 11, 0}, .times = -1, .packet = std::move(answer)};
    };
    const Case cases[] = {
        {"a plain item", [](Module& m) { AddPlain(m, 11, {1}); }, lost},
        {"an array item", array, lost},
        {"an array item answered short", array, instead(ElementAnswer(11, 1, 5))},
        {"an array item answered for another item", array, instead(ElementAnswer(12, 1))},
        {"an array item answered for another element", array, instead(ElementAnswer(11, 2))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VantelRig rig;
        Module& m = *rig.module;
        AddPlain(m, 10, {0x10});
        c.item(m);
        AddNamed(m, "/after.bin", {1});
        AddNamed(m, "", {});
        rig.phone.addReplyFault(phonesim::Port::Diag, c.fault);
        EXPECT_FALSE(m.OnCmdNV_Array2Mobile());
        EXPECT_EQ(m.GetErrorCode(), -530);
        EXPECT_EQ(m.GetPhoneState(), modules::kPhoneNotConnected);
        EXPECT_EQ(m.GetCommandStatus(VantelCommand::NvArrayDownload), -1);
        EXPECT_TRUE(Contains(rig.Log(), "MsgNr: -530, SKey: , QNVId: 11"));
        EXPECT_TRUE(rig.phone.nvItem(10).has_value());
        EXPECT_FALSE(rig.phone.efsExists("/after.bin"));
    }
}

// The download runs only on an array that came from a step that succeeded, with the phone
// connected and no stop asked for; refusing costs no request and sets no code.
TEST(VantelDownload, RefusesAnArrayFromAFailedStep) {
    VantelRig rig;
    Module& m = *rig.module;
    rig.write("plain.ini", "a=1\n");
    rig.write("good.py", "def HandleNVItemDownload(k, v): WriteNVItem(k, v, 10, 0, 1, 1, 1)\n");
    AddPlain(m, 10, {1});
    ASSERT_TRUE(m.OnCmdNV_Array2VantelFile("good.vt"));
    rig.write("bad.vt", "\x0A");
    rig.phone.clearRequests();
    const auto refused = [&](const char* why) {
        const int code = m.GetErrorCode();
        EXPECT_FALSE(m.OnCmdNV_Array2Mobile()) << why;
        EXPECT_EQ(m.GetCommandStatus(VantelCommand::NvArrayDownload), -1) << why;
        EXPECT_EQ(m.GetErrorCode(), code) << why;
    };

    EXPECT_FALSE(m.OnCmdConvertPlainIni("plain.ini", "missing.py"));
    refused("after a failed conversion");
    ASSERT_TRUE(m.OnCmdVantelFile2NV_Array("good.vt"));
    EXPECT_TRUE(m.OnCmdNV_Array2Mobile()) << "a file read replaced the array";
    EXPECT_FALSE(m.OnCmdVantelFile2NV_Array("bad.vt"));
    refused("after a failed file read");
    ASSERT_TRUE(m.OnCmdConvertPlainIni("plain.ini", "good.py"));
    EXPECT_TRUE(m.OnCmdNV_Array2Mobile()) << "a conversion replaced the array";
    const std::size_t sent = rig.phone.requests().size();

    m.SetAbort(true);
    refused("with the stop flag set");
    m.SetAbort(false);
    m.SetPhoneState(modules::kPhoneFailed);
    refused("with the phone not connected");
    EXPECT_EQ(rig.phone.requests().size(), sent);
}

// A stop asked for during the download (here from the progress callback) ends it after the item
// or phone file in hand, and no local copy stays behind.
std::atomic<Module*> g_stopTarget{nullptr};
void StopAtTen(int, int current) {
    if (current == 10 && g_stopTarget.load() != nullptr) g_stopTarget.load()->SetAbort(true);
}

TEST(VantelDownload, StopsBetweenItems) {
    struct Case {
        const char* name;
        std::function<void(Module&, int)> add;
        std::function<bool(VantelRig&, int)> sent;
    };
    const Case cases[] = {
        {"plain items", [](Module& m, int n) { AddPlain(m, n, {1}); },
         [](VantelRig& r, int n) { return r.phone.nvItem(n).has_value(); }},
        {"phone files",
         [](Module& m, int n) {
             AddNamed(m, "/f" + std::to_string(n), {1});
             AddNamed(m, "", {});
         },
         [](VantelRig& r, int n) { return r.phone.efsFile("/f" + std::to_string(n)).has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VantelRig rig;
        Module& m = *rig.module;
        for (int n = 1; n <= 15; ++n) c.add(m, n);
        const std::vector<std::string> before = rig.WorkFiles();
        g_stopTarget = &m;
        m.SetCallbacks(&StopAtTen, nullptr);
        EXPECT_FALSE(m.OnCmdNV_Array2Mobile());
        g_stopTarget = nullptr;
        EXPECT_EQ(m.GetCommandStatus(VantelCommand::NvArrayDownload), -1);
        EXPECT_EQ(m.GetErrorCode(), 0);
        EXPECT_TRUE(c.sent(rig, 10));
        EXPECT_FALSE(c.sent(rig, 11));
        EXPECT_EQ(rig.WorkFiles(), before);
    }
}

}  // namespace
}  // namespace vanteltest
