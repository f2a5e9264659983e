// The download drivers against a fake phone that starts in diagnostic mode, in its boot loader or
// running the flash programmer: the steps they report, the requests the phone sees and their
// order, the images of a table and what is skipped, missing pieces, the fixed pauses, and the
// service profile's open and retry rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "hex_records.h"
#include "image_table.h"
#include "klib_fixture.h"
#include "streamdl/klib_profile.h"
#include "streamdl/warning_sink.h"

namespace klibtest {
namespace {

using Call = CallbackLog::Call;
using Calls = std::vector<Call>;
using Events = std::vector<std::string>;
using Mode = FakePhone::Mode;
constexpr milliseconds kWait{40};
constexpr int kProgrammerBytes = 100, kTableBytes = 16;
// The total bytes after the partition table, for a phone found in diagnostic mode.
constexpr int kPreambleBytes = kProgrammerBytes + kTableBytes;

Bytes Filled(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 3);
    return b;
}

template <class T>
std::vector<T> Join(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A table that starts with the programmer and the partition table.
class Images : public OwnedImageTable {
public:
    Images() {
        const std::string hex = LinearHexImage(0x20000, Filled(kProgrammerBytes, 1), 0x20000);
        set(KLIB_SLOT_PROGRAMMER_HEX, Bytes(hex.begin(), hex.end()));
        set(KLIB_SLOT_PARTITION_TABLE, Filled(kTableBytes, 2));
    }
};

class Drivers : public KlibTest {
protected:
    void SetUp() override {
        KlibTest::SetUp();
        setProfile(kWait);
        peer.setDelivery(Delivery::Inline);
        peer.setResponder([this](const SentRequest& r) { return (*phone)(r); });
        h = open(4);
        streamdl::SetWarningSink([this](const std::string& line) {
            std::lock_guard lock(warningsMutex);
            warnings.push_back(line);
        });
    }
    // A new phone in this mode (answers of the old one still on their way are delivered first).
    FakePhone& newPhone(Mode mode = Mode::Diag) {
        peer.drain();
        phone = std::make_unique<FakePhone>(mode);
        CallbackLog::Take();
        return *phone;
    }
    void service(milliseconds wait = kWait) { setProfile(wait, milliseconds(0), streamdl::ServiceProfile()); }
    Calls calls() { return WithoutWriterProgress(CallbackLog::Take()); }
    // The phone's events after the partition table.
    Events afterTable() {
        auto events = phone->events();
        auto at = std::find_if(events.rbegin(), events.rend(),
                               [](const std::string& e) { return e.starts_with("table"); });
        return Events(at.base(), events.end());
    }

    // In diagnostic mode the phone answers every step at once; where the start does not matter,
    // tests begin there.
    std::unique_ptr<FakePhone> phone = std::make_unique<FakePhone>(Mode::Diag);
    ResourceContext h = nullptr;
    std::mutex warningsMutex;
    std::vector<std::string> warnings;
};

TEST_F(Drivers, FromEachPhoneModeToTheResetProgrammer) {
    Images images;
    images.set(KLIB_SLOT_AMSS, Filled(300, 3)).set(KLIB_SLOT_AMSS_HEADER, Filled(20, 4));
    const int p = kProgrammerBytes;
    const Calls upload = {{5, 0, 0, 0}, {4, 0, 0, 0}, {6, 0, 0, 0}, {6, 0, p, p}, {7, 0, 0, p}, {8, 0, 0, p}};
    const Events uploadEvents = {"download nop", "parameters", "write", "go", "hello 9"};
    const Events programmer = {"nop", "close", "security 0", "table 7", "open 5", "nop", "close", "reset"};
    const struct {
        const char* name;
        Mode mode;
        Calls start;
        Events events;
        int total;  // before the partition table
    } cases[] = {
        {"diagnostic", Mode::Diag, Join({{2, 0, 0, 0}, {3, 0, 0, 0}, {1, 0, 0, 0}}, upload),
         Join(Join({"loopback", "version", "switch"}, uploadEvents), programmer), p},
        {"download", Mode::Download, Join({{2, 0, 0, 0}, {2, 0x30F, 0, 0}, {1, 0, 0, 0}}, upload),
         Join(uploadEvents, programmer), p},
        // Two reported ping failures, then the programmer answers; no Hello.
        {"streaming", Mode::Streaming, {{2, 0, 0, 0}, {2, 0x30F, 0, 0}, {1, 0, 0, 0}, {1, 0x10F, 0, 0}}, programmer,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        newPhone(c.mode);
        EXPECT_EQ(KLIB_DownloadSoftware(h, images.get(), 7, 0, 0), 1);
        const int t = c.total + kTableBytes;
        EXPECT_EQ(calls(), Join(c.start, {{9, 0, 0, c.total}, {10, 0, 0, c.total}, {11, 0, 0, c.total},
                                          {17, 0, 0, t}, {30, 0, 0, t + 300}}));
        EXPECT_EQ(phone->events(), c.events);
        EXPECT_EQ(phone->ramBytes(), c.mode == Mode::Streaming ? 0u : size_t{kProgrammerBytes});
        EXPECT_EQ(phone->table(), images.bytes(KLIB_SLOT_PARTITION_TABLE));
        ASSERT_EQ(phone->images().size(), 1u);
        EXPECT_EQ(phone->images()[0].header, images.bytes(KLIB_SLOT_AMSS_HEADER));
        EXPECT_EQ(phone->images()[0].data, images.bytes(KLIB_SLOT_AMSS));
        EXPECT_EQ(phone->mode(), Mode::Diag);  // reset
    }
}

TEST_F(Drivers, SoftwareImagesGoInTheirOrderWithTheirHeaders) {
    const struct {
        uint8_t type;
        int slot, headerSlot;
    } order[] = {{7, KLIB_SLOT_OTP_BOOT_LOADER, -1},       {1, KLIB_SLOT_PRIMARY_BOOT_LOADER, -1},
                 {2, KLIB_SLOT_CHIPSET_SBL_HEADER, -1},    {3, KLIB_SLOT_CHIPSET_SBL, -1},
                 {4, KLIB_SLOT_OEM_SBL, KLIB_SLOT_OEM_SBL_HEADER}, {5, KLIB_SLOT_AMSS, KLIB_SLOT_AMSS_HEADER},
                 {10, KLIB_SLOT_APPS_BOOT_LOADER, KLIB_SLOT_APPS_BOOT_LOADER_HEADER},
                 {6, KLIB_SLOT_APPS, KLIB_SLOT_APPS_HEADER}};
    Images images;
    images.set(KLIB_SLOT_CEFS, Filled(77, 9));  // not the software driver's
    uint8_t seed = 10;
    for (const auto& o : order) {
        images.set(o.slot, Filled(o.type * 10u, seed++));
        if (o.headerSlot >= 0) images.set(o.headerSlot, Filled(o.type + 4u, seed++));
    }
    EXPECT_EQ(KLIB_DownloadSoftware(h, images.get(), 0, 0, 1), 1);

    Events expected;
    Calls expectedCalls;
    int total = kPreambleBytes;
    for (const auto& o : order) {
        std::string open = "open ";
        open += std::to_string(o.type);
        expected.insert(expected.end(), {open, "nop", "close"});
        expectedCalls.push_back({o.type + 12, 0, 0, total});
        total += o.type * 10;
    }
    expected.push_back("reset");
    expectedCalls.push_back({30, 0, 0, total});
    EXPECT_EQ(afterTable(), expected);
    const Calls all = calls();
    EXPECT_EQ(Calls(all.end() - static_cast<std::ptrdiff_t>(expectedCalls.size()), all.end()), expectedCalls);
    const auto seen = phone->images();
    ASSERT_EQ(seen.size(), std::size(order));
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(int(order[i].type));
        EXPECT_EQ(seen[i].type, order[i].type);
        EXPECT_EQ(seen[i].header, order[i].headerSlot >= 0 ? images.bytes(order[i].headerSlot) : Bytes{});
        EXPECT_EQ(seen[i].data, images.bytes(order[i].slot));
    }
    EXPECT_TRUE(warnings.empty());
}

TEST_F(Drivers, AFailingOtpBootLoaderIsPassedByAnyOtherImageEndsTheDownload) {
    const struct {
        const char* name;
        std::vector<int> slots;
        int result;
        Call failure;
        Events events;
    } cases[] = {
        {"type 7", {KLIB_SLOT_OTP_BOOT_LOADER, KLIB_SLOT_PRIMARY_BOOT_LOADER}, 1,
         {19, 0x21E, 0, kPreambleBytes},
         {"open 7", "open 7", "open 7", "open 1", "nop", "close", "reset"}},
        {"type 1", {KLIB_SLOT_PRIMARY_BOOT_LOADER, KLIB_SLOT_CHIPSET_SBL}, 0,
         {13, 0x21E, 0, kPreambleBytes},
         {"open 1", "open 1", "open 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        newPhone();
        for (int i = 0; i < 3; ++i) phone->script(0x1B, {{Frame({0x1C, 0x01})}});
        Images images;
        for (int slot : c.slots) images.set(slot, Filled(10, 5));
        EXPECT_EQ(KLIB_DownloadSoftware(h, images.get(), 0, 0, 1), c.result);
        const Calls all = calls();
        EXPECT_NE(std::find(all.begin(), all.end(), c.failure), all.end());
        EXPECT_EQ(afterTable(), c.events);
    }
}

TEST_F(Drivers, AnImageWithoutItsHeaderIsSkippedWithAWarning) {
    Images images;
    images.set(KLIB_SLOT_OEM_SBL, Filled(10, 1));         // type 4, no header
    images.set(KLIB_SLOT_AMSS_HEADER, Filled(10, 2));     // type 5, header without image
    images.set(KLIB_SLOT_APPS_BOOT_LOADER, Filled(10, 3)).set(KLIB_SLOT_APPS_BOOT_LOADER_HEADER, Filled(4, 4));
    EXPECT_EQ(KLIB_DownloadSoftware(h, images.get(), 0, 0, 1), 1);
    EXPECT_EQ(afterTable(), (Events{"open 10", "nop", "close", "reset"}));
    EXPECT_EQ(warnings, (std::vector<std::string>{"Image type 4 skipped: its header slot is empty"}));

    // Without a sink of the engine's, the line goes to stderr.
    streamdl::SetWarningSink({});
    testing::internal::CaptureStderr();
    EXPECT_EQ(KLIB_DownloadSoftware(h, images.get(), 0, 1, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Image type 4 skipped: its header slot is empty\n");
}

TEST_F(Drivers, AnImageLeftOpenIsClosedBeforeTheDownload) {
    // An open acknowledged too late for an earlier attempt: without the close, the CEFS image
    // would count as open and never be opened.
    newPhone(Mode::Streaming);
    ASSERT_EQ(KLIB_PingStreaming(h, 0, 1), 1);
    peer.deliver(h, Frame({0x1C, 0x00}));
    peer.drain();
    ASSERT_TRUE(fields(h).imageOpen);
    Images images;
    images.set(KLIB_SLOT_CEFS, Filled(50, 1));
    EXPECT_EQ(KLIB_DownloadCEFS(h, images.get(), 0, 0), 1);
    EXPECT_EQ(phone->events(),
              (Events{"nop", "nop", "close", "security 1", "table 0", "open 9", "nop", "close", "reset"}));
}

TEST_F(Drivers, CefsAndSkipReset) {
    const struct {
        const char* name;
        bool software, cefs;
        int skipReset;
        Events events;
    } cases[] = {
        {"CEFS slot empty", false, false, 0, {"reset"}},
        {"CEFS slot empty, no reset", false, false, 1, {}},
        {"CEFS", false, true, 0, {"open 9", "nop", "close", "reset"}},
        {"CEFS, no reset", false, true, 1, {"open 9", "nop", "close"}},
        {"software, no reset", true, true, 1, {"open 3", "nop", "close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        newPhone();
        Images images;
        images.set(KLIB_SLOT_CHIPSET_SBL, Filled(10, 1));
        if (c.cefs) images.set(KLIB_SLOT_CEFS, Filled(10, 2));
        EXPECT_EQ(c.software ? KLIB_DownloadSoftware(h, images.get(), 0, c.skipReset, 0)
                             : KLIB_DownloadCEFS(h, images.get(), 0, c.skipReset),
                  1);
        EXPECT_EQ(afterTable(), c.events);
        EXPECT_EQ(phone->mode(), c.skipReset ? Mode::Streaming : Mode::Diag);
        const auto events = phone->events();
        EXPECT_NE(std::find(events.begin(), events.end(), c.software ? "security 0" : "security 1"), events.end());
    }
}

TEST_F(Drivers, MissingPiecesStopTheDownloadWithTheirStatus) {
    // No partition table: after the security mode, nothing more.
    newPhone(Mode::Streaming);
    Images noTable;
    noTable.clear(KLIB_SLOT_PARTITION_TABLE).set(KLIB_SLOT_CEFS, Filled(10, 1));
    EXPECT_EQ(KLIB_DownloadCEFS(h, noTable.get(), 0, 0), 0);
    EXPECT_EQ(calls().back(), (Call{11, 0x224, 0, 0}));
    EXPECT_EQ(phone->events(), (Events{"nop", "close", "security 1"}));

    // No programmer for a phone in its boot loader: nothing is written into its RAM.
    newPhone(Mode::Download);
    Images noProgrammer;
    noProgrammer.clear(KLIB_SLOT_PROGRAMMER_HEX);
    EXPECT_EQ(KLIB_DownloadSoftware(h, noProgrammer.get(), 0, 0, 1), 0);
    EXPECT_EQ(calls(), (Calls{{2, 0, 0, 0}, {2, 0x30F, 0, 0}, {1, 0, 0, 0}, {5, 0, 0, 0}, {4, 0x115, 0, 0}}));
    EXPECT_EQ(phone->events(), (Events{"download nop", "parameters"}));

    // A programmer of an unknown protocol: stopped at the Hello, before anything is written.
    newPhone(Mode::Download);
    phone->hello.version = 4;
    Images images;
    EXPECT_EQ(KLIB_DownloadSoftware(h, images.get(), 0, 0, 1), 0);
    EXPECT_EQ(calls().back(), (Call{8, 0x222, 0, kProgrammerBytes}));
    EXPECT_EQ(phone->events().back(), "hello 9");

    // No table at all, and no port: nothing is sent.
    newPhone(Mode::Streaming);
    const size_t sent = peer.sent().size();
    EXPECT_EQ(KLIB_DownloadSoftware(h, nullptr, 0, 0, 1), 0);
    EXPECT_EQ(calls(), (Calls{{11, 0x224, 0, 0}}));
    EXPECT_EQ(KLIB_DownloadCEFS(reinterpret_cast<ResourceContext>(0x77), images.get(), 0, 0), 0);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(peer.sent().size(), sent);
}

TEST_F(Drivers, FixedPausesPerProfile) {
    PauseList pauses;
    platform::SetSleeper(&pauses);
    const struct {
        const char* name;
        bool service;
        Mode mode;
        bool cefs;
        bool switched, cefsPause;
    } cases[] = {
        {"end-user CEFS from diagnostic mode", false, Mode::Diag, true, true, true},
        {"service CEFS from diagnostic mode", true, Mode::Diag, true, true, false},
        {"end-user software, programmer running", false, Mode::Streaming, false, false, false},
    };
    Images images;
    images.set(KLIB_SLOT_CEFS, Filled(10, 1)).set(KLIB_SLOT_AMSS, Filled(10, 2)).set(KLIB_SLOT_AMSS_HEADER, {1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.service)
            service();
        else
            setProfile(kWait);
        newPhone(c.mode);
        const size_t before = pauses.pauses().size();
        EXPECT_EQ(c.cefs ? KLIB_DownloadCEFS(h, images.get(), 0, 0) : KLIB_DownloadSoftware(h, images.get(), 0, 0, 1),
                  1);
        const auto all = pauses.pauses();
        const std::vector<long> mine(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(mine.front(), 200);
        EXPECT_EQ(std::count(mine.begin(), mine.end(), 1000), c.switched ? 1 : 0);
        EXPECT_EQ(std::count(mine.begin(), mine.end(), 5000), c.cefsPause ? 1 : 0);
    }
    platform::SetSleeper(nullptr);
}

// The service build trusts an acknowledged open at once, and after a failed open opens again only
// when the programmer still answers; the end-user build simply opens again.
TEST_F(Drivers, OpenRetriesPerProfile) {
    constexpr milliseconds kServiceWait{60};
    Events tenNops(10, "nop");
    const struct {
        const char* name;
        bool service;
        std::vector<std::vector<FakePeer::Reply>> opens;  // scripted answers to the first opens
        bool silentAfterFirstOpen;
        int result;
        Events events;
        Call last;
    } cases[] = {
        {"service, prompt", true, {}, false, 1, {"open 9", "close", "reset"}, {30, 0, 0, kPreambleBytes + 10}},
        // Late enough to come after the whole download.
        {"service, first open acknowledged after the wait", true,
         {{{Frame({0x1C, 0x00}), kServiceWait * 4}}}, false, 1,
         {"open 9", "nop", "open 9", "close", "reset"}, {30, 0, 0, kPreambleBytes + 10}},
        {"service, opens never acknowledged", true, {{}, {}, {}}, false, 0,
         {"open 9", "nop", "open 9", "nop", "open 9"}, {21, 0x216, 0, kPreambleBytes}},
        {"service, silent after a refused open", true, {{{Frame({0x1C, 0x01})}}}, true, 0,
         Join({"open 9"}, tenNops), {21, 0x21E, 0, kPreambleBytes}},
        {"end-user, silent after a refused open", false, {{{Frame({0x1C, 0x01})}}}, true, 0,
         {"open 9", "open 9", "open 9"}, {21, 0x216, 0, kPreambleBytes}},
    };
    Images images;
    images.set(KLIB_SLOT_CEFS, Filled(10, 1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.service)
            service(kServiceWait);
        else
            setProfile(kWait);
        newPhone();
        for (size_t i = 0; i < c.opens.size(); ++i) phone->script(0x1B, c.opens[i], i == 0 && c.silentAfterFirstOpen);
        EXPECT_EQ(KLIB_DownloadCEFS(h, images.get(), 0, 0), c.result);
        EXPECT_EQ(afterTable(), c.events);
        EXPECT_EQ(calls().back(), c.last);
    }
}

TEST_F(Drivers, VersionAndAttachPortPerProfile) {
    EXPECT_EQ(streamdl::EndUserProfile().replyWait, milliseconds(2000));
    EXPECT_EQ(streamdl::ServiceProfile().replyWait, milliseconds(1000));
    ResourceContext elsewhere = peer.ConnectServer(9);  // a link connection the library did not open
    streamdl::SetProfile(streamdl::ServiceProfile());
    EXPECT_STREQ(KLIB_GetVersion(), "1.0.5");
    EXPECT_EQ(KLIB_AttachPort(elsewhere), 0);
    EXPECT_EQ(KLIB_FindPort(elsewhere), -1);
    streamdl::SetProfile(streamdl::EndUserProfile());
    EXPECT_STREQ(KLIB_GetVersion(), "1.0.9");
    EXPECT_EQ(KLIB_AttachPort(elsewhere), 9);
    EXPECT_GE(KLIB_FindPort(elsewhere), 0);
    KLIB_ReleasePort(elsewhere);
}


// The OTP boot loader's write may fail without ending the download; the image it opened must not
// stay counted as open, or the next image would skip its own open and stream into the OTP image.
TEST_F(Drivers, AnOtpBootLoaderWhoseWriteFailsIsClosedBeforeTheNextImageOpens) {
    for (const bool serviceBuild : {false, true}) {
        SCOPED_TRACE(serviceBuild ? "service" : "end-user");
        if (serviceBuild) service();
        newPhone(Mode::Streaming);  // so every 0x07 request is a stream write
        // The first stream write is written but answered by an error frame.
        bool failedOne = false;
        peer.setResponder([&](const SentRequest& r) {
            auto replies = (*phone)(r);
            if (r.bytes[0] != 0x07 || std::exchange(failedOne, true)) return replies;
            return std::vector<FakePeer::Reply>{{Frame({0x0D, 0, 0, 0, 5})}};
        });
        Images images;
        images.set(KLIB_SLOT_OTP_BOOT_LOADER, Filled(10, 5)).set(KLIB_SLOT_PRIMARY_BOOT_LOADER, Filled(30, 6));
        EXPECT_EQ(KLIB_DownloadSoftware(h, images.get(), 0, 0, 1), 1);
        const Calls all = calls();
        EXPECT_NE(std::find(all.begin(), all.end(), Call{19, KLIB_STRDL_ERR_FATAL_ERROR, 0, kTableBytes}), all.end());
        const Events confirm = serviceBuild ? Events{} : Events{"nop"};
        EXPECT_EQ(afterTable(), Join(Join(Join(Events{"open 7"}, confirm), Join(Events{"close", "open 1"}, confirm)),
                                     Events{"close", "reset"}));
        const auto seen = phone->images();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].type, 1);
        EXPECT_EQ(seen[1].data, images.bytes(KLIB_SLOT_PRIMARY_BOOT_LOADER));
        EXPECT_FALSE(fields(h).imageOpen);
        peer.setResponder([this](const SentRequest& r) { return (*phone)(r); });
    }
}

}  // namespace
}  // namespace klibtest
