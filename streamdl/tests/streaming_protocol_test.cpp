// The streaming protocol's steps against a fake flash programmer: the bytes of every request, what
// each step reports, the version check of the Hello reply, the partition table's and the open's
// refusals (too long, missing, unbuildable, refused by the phone), and one image from open to close
// in both profiles.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "klib_fixture.h"
#include "streamdl/klib_profile.h"

namespace klibtest {
namespace {

using Call = CallbackLog::Call;
using Calls = std::vector<Call>;
// The waiting time handed to setProfile. It is short because several tests go through ten
// unanswered requests in a row.
constexpr milliseconds kWait{40};

// 32 bytes, as strlen leaves out the closing zero, which must not go into the request.
Bytes HostText() {
    const char* text = "Zelq fast download protocol host";
    return Bytes(text, text + std::strlen(text));
}

// The first argument is taken by value, so the caller's bytes stay as they are and calls can be
// nested.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The step of 7 makes neighbouring bytes differ, and the pattern repeats only after 256 bytes, so
// data shifted by a few bytes is noticed. Seed 1 gives 1, 8, 15.
Bytes Filled(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Runs the steps on one open port against a FakePhone in streaming mode. The phone is a member, so
// its scripted answers and recorded events last for one test only.
class StreamingSteps : public KlibTest {
protected:
    void SetUp() override {
        KlibTest::SetUp();
        setProfile(kWait);
        // Answers arrive from inside the send, on the test's own thread, so the order of requests,
        // events and reports is the same on each run.
        peer.setDelivery(Delivery::Inline);
        peer.setResponder([this](const SentRequest& r) { return phone(r); });
        h = open(3);
    }
    // The requests sent since `from`, leaving out the stream writer's packets.
    std::vector<SentRequest> sentSince(size_t from) {
        // Opcode 0x07 with at least five bytes is a stream-write packet. Those have their own
        // tests and would make the request counts here depend on the block size.
        auto all = peer.sent();
        std::vector<SentRequest> out;
        for (size_t i = from; i < all.size(); ++i)
            if (!(all[i].bytes.size() >= 5 && all[i].bytes[0] == 0x07)) out.push_back(all[i]);
        return out;
    }
    uint32_t total() { return fields(h).totalBytes; }

    FakePhone phone{FakePhone::Mode::Streaming};
    ResourceContext h = nullptr;
};

TEST_F(StreamingSteps, EveryRequestGoesOutByteForByteWithItsFlag) {
    const Bytes header = {0xAA, 0xBB, 0xCC};
    const Bytes table = {1, 2, 3, 4};
    // One step with the exact request it must send first and the reports it must leave. An empty
    // calls list means the step succeeds without any report.
    struct Case {
        std::string name;
        std::function<int()> step;
        Bytes request;
        Calls calls;
    };
    // Opcode, 32 bytes of text, the two version bytes and, added in each case, the byte given by
    // the caller: 36 bytes in all.
    const Bytes hello = Cat(Cat({0x01}, HostText()), {0x03, 0x03});
    std::vector<Case> cases = {
        {"hello", [&] { return KLIB_SendHello(h, 9); }, Cat(hello, {9}), {}},
        {"wait for programmer", [&] { return KLIB_WaitForProgrammer(h, 0x21); }, Cat(hello, {0x21}), {{8, 0, 0, 0}}},
        {"ping with report", [&] { return KLIB_PingStreaming(h, 1, 3); }, {0x09, 'Z', 'e', 'l', 'q'}, {{9, 0, 0, 0}}},
        {"ping without report", [&] { return KLIB_PingStreaming(h, 0, 1); }, {0x09, 'Z', 'e', 'l', 'q'}, {}},
        {"security mode 1", [&] { return KLIB_SetSecurityMode(h, 1); }, {0x17, 0x01}, {{10, 0, 0, 0}}},
        {"security mode 0", [&] { return KLIB_SetSecurityMode(h, 0); }, {0x17, 0x00}, {{10, 0, 0, 0}}},
        {"partition table", [&] { return KLIB_SendPartitionTable(h, 0x5A, table.data(), 4); },
         Cat({0x19, 0x5A}, table), {{11, 0, 0, 0}}},
        {"close", [&] { return KLIB_CloseImage(h); }, {0x15}, {}},
        {"reset", [&] { return KLIB_ResetStreaming(h); }, {0x0B}, {{30, 0, 0, 0}}},
    };
    // Only types 4, 5, 6 and 10 carry their header.
    for (uint8_t type : {1, 2, 3, 4, 5, 6, 7, 9, 10}) {
        const bool withHeader = type == 4 || type == 5 || type == 6 || type == 10;
        std::string name = "open type ";
        name += std::to_string(type);
        cases.push_back({name,
                         [&, type] { return KLIB_OpenImage(h, header.data(), 3, type); },
                         withHeader ? Cat({0x1B, type}, header) : Bytes{0x1B, type},
                         {}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        phone.setMode(FakePhone::Mode::Streaming);  // after the reset
        // The partition table adds its 4 bytes to the running total, which would otherwise show up
        // in the last value of later reports.
        KLIB_ResetTotalBytes(h);
        const size_t before = peer.sent().size();
        EXPECT_EQ(c.step(), 1);
        const auto sent = sentSince(before);
        ASSERT_FALSE(sent.empty());
        // Only the first request is compared, since an acknowledged open may be followed by a
        // ping.
        EXPECT_EQ(sent[0].bytes, c.request);
        EXPECT_TRUE(sent[0].leadingFlag);
        EXPECT_EQ(sent[0].timeoutMs, 1500u);
        EXPECT_EQ(CallbackLog::Take(), c.calls);
    }
}

// The cases fit one rule: the version may be at most 3 and the compatible version must be at least
// 2. So 0 with 2 connects, while 4 with 3 and 3 with 1 do not.
TEST_F(StreamingSteps, HelloReplySetsTheStreamingValuesAndOnlyKnownProtocolsConnect) {
    const struct {
        uint8_t version, compatible;
        int result;
    } cases[] = {{3, 3, 1}, {3, 2, 1}, {0, 2, 1}, {4, 3, 0}, {3, 1, 0}, {3, 0, 0}, {0xFF, 0xFF, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << int(c.version) << " compatible " << int(c.compatible));
        phone.hello = {c.version, c.compatible, 2048, 40, 3};
        // Set to another value each time, so the 2048 checked below must come from this reply. It
        // is stored even when the connection is then refused.
        streamdl::State().maxBlockSize = 1024;
        EXPECT_EQ(KLIB_ConnectProgrammer(h, 9), c.result);
        const auto f = fields(h);
        EXPECT_EQ(f.programmerProtocolVersion, c.version);
        EXPECT_EQ(f.programmerCompatibleVersion, c.compatible);
        EXPECT_EQ(streamdl::State().maxBlockSize.load(), 2048u);
        EXPECT_EQ(streamdl::State().windowSize.load(), 40);
        if (c.result)
            EXPECT_EQ(CallbackLog::Take(), (Calls{{8, 0, 0, 0}}));
        else
            EXPECT_EQ(CallbackLog::Take(), (Calls{{8, 0, 0, 0}, {8, 0x222, 0, 0}}));
    }
    // A programmer that never answers: ten Hellos, then the time-out.
    phone.setSilent(true);
    const size_t before = peer.sent().size();
    EXPECT_EQ(KLIB_ConnectProgrammer(h, 9), 0);
    // The number of Hellos is checked as well as the status, because the step gives up by counting
    // tries.
    EXPECT_EQ(peer.sent().size() - before, 10u);
    EXPECT_EQ(CallbackLog::Take(), (Calls{{8, 0, 0, 0}, {8, 0x216, 0, 0}}));
}

TEST_F(StreamingSteps, PartitionTableLimitsAndRefusals) {
    // One byte more than the block size of 1024, so that the same buffer serves for the largest
    // table allowed and the first one refused.
    Bytes table = Filled(1025, 1);
    // Longer than the maximum block size: refused before anything is sent.
    EXPECT_EQ(KLIB_SendPartitionTable(h, 0, table.data(), 1025), 0);
    EXPECT_TRUE(peer.sent().empty());
    EXPECT_EQ(CallbackLog::Take(), (Calls{{11, 0, 0, 0}, {11, 0x223, 0, 0}}));
    EXPECT_EQ(KLIB_SendPartitionTable(h, 3, table.data(), 1024), 1);
    EXPECT_EQ(phone.table(), Bytes(table.begin(), table.begin() + 1024));
    EXPECT_EQ(total(), 1024u);
    CallbackLog::Take();

    // A block size of 0 counts as 1024.
    streamdl::State().maxBlockSize = 0;
    KLIB_ResetTotalBytes(h);
    EXPECT_EQ(KLIB_SendPartitionTable(h, 3, table.data(), 1024), 1);
    EXPECT_EQ(KLIB_SendPartitionTable(h, 3, table.data(), 1025), 0);
    // The last value is the total when the report is made. The first table starts at 0 and adds
    // its 1024 bytes, so both reports of the refused one show 1024.
    EXPECT_EQ(CallbackLog::Take(), (Calls{{11, 0, 0, 0}, {11, 0, 0, 1024}, {11, 0x223, 0, 1024}}));

    // A programmer with huge blocks: the request still has to fit one frame, and a length beyond
    // the bytes given is never read.
    streamdl::State().maxBlockSize = 0xFFFFFFFF;
    // With opcode and one more byte in front, 4091 table bytes make a request of 4093, the longest
    // accepted. A length of 0xFFFFFFFF plus 2 would wrap to 1 in 32 bits and must not pass as
    // short.
    table = Filled(5000, 2);
    const struct {
        const uint8_t* table;
        uint32_t length;
        int result;
    } cases[] = {{table.data(), 4091, 1}, {table.data(), 4092, 0}, {table.data(), 0xFFFFFFFF, 0},
                 {nullptr, 0, 0},         {nullptr, 16, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << (c.table ? "" : " null"));
        KLIB_ResetTotalBytes(h);
        const size_t before = peer.sent().size();
        EXPECT_EQ(KLIB_SendPartitionTable(h, 0, c.table, c.length), c.result);
        EXPECT_EQ(peer.sent().size() - before, c.result ? 1u : 0u);
        EXPECT_EQ(total(), c.result ? c.length : 0u);
        // These refusals give 0x217, request not buildable, and not the 0x223 of a table longer
        // than the block size.
        if (c.result)
            EXPECT_EQ(CallbackLog::Take(), (Calls{{11, 0, 0, 0}}));
        else
            EXPECT_EQ(CallbackLog::Take(), (Calls{{11, 0, 0, 0}, {11, 0x217, 0, 0}}));
    }

    // The phone's refusals, each tried three times; the total stays.
    KLIB_ResetTotalBytes(h);
    // Statuses 1 to 3 have their own codes; whatever else the phone answers, here 4 and 0xFF,
    // becomes 0x21A.
    const struct {
        uint8_t status;
        int expected;
    } refusals[] = {{1, 0x21B}, {2, 0x21C}, {3, 0x21D}, {4, 0x21A}, {0xFF, 0x21A}};
    for (const auto& r : refusals) {
        SCOPED_TRACE(int(r.status));
        phone.tableStatus = r.status;
        const size_t before = peer.sent().size();
        EXPECT_EQ(KLIB_SendPartitionTable(h, 0, table.data(), 10), 0);
        EXPECT_EQ(peer.sent().size() - before, 3u);
        EXPECT_EQ(CallbackLog::Take(), (Calls{{11, 0, 0, 0}, {11, r.expected, 0, 0}}));
    }
    EXPECT_EQ(total(), 0u);
    KLIB_ReportPartitionTableMissing(h);
    // Only the failure is reported, without the status 0 report that the sending step makes first.
    EXPECT_EQ(CallbackLog::Take(), (Calls{{11, 0x224, 0, 0}}));
}

TEST_F(StreamingSteps, OpenRequestsThatCannotBeBuiltAndOpensThePhoneRefuses) {
    const Bytes header = Filled(5000, 3);
    const struct {
        uint8_t type;
        const uint8_t* header;
        uint32_t length;
    } unbuildable[] = {{8, nullptr, 0},          {0, nullptr, 0},           {11, nullptr, 0},
                       {4, nullptr, 0},          {5, header.data(), 4092},  {10, header.data(), 0xFFFFFFFF}};
    for (const auto& c : unbuildable) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " header " << c.length);
        EXPECT_EQ(KLIB_OpenImage(h, c.header, c.length, c.type), 0);
        // An open makes no report of its own. Its result stays in the port's status, where the
        // caller that reports the image step can pick it up.
        EXPECT_EQ(fields(h).Status(), 0x217);
    }
    EXPECT_TRUE(peer.sent().empty());
    EXPECT_TRUE(CallbackLog::Take().empty());
    // The largest header that fits, and a type without a header that is given one anyway.
    EXPECT_EQ(KLIB_OpenImage(h, header.data(), 4091, 6), 1);
    // The length here is far beyond the buffer, so this works only because a type without a header
    // ignores both header arguments.
    EXPECT_EQ(KLIB_OpenImage(h, header.data(), 0xFFFFFFFF, 7), 1);
    ASSERT_EQ(phone.images().size(), 2u);
    EXPECT_EQ(phone.images()[0].header, Bytes(header.begin(), header.begin() + 4091));
    EXPECT_TRUE(phone.images()[1].header.empty());

    const struct {
        uint8_t status;
        KLIB_Status expected;
    } refusals[] = {{1, 0x21E}, {2, 0x21F}, {3, 0x220}, {4, 0x221}, {5, 0x21A}};
    // Statuses 1 to 4 map to codes of their own and 5, which is unknown, to the general 0x21A.
    for (const auto& r : refusals) {
        phone.openStatus = r.status;
        EXPECT_EQ(KLIB_OpenImage(h, nullptr, 0, 9), 0);
        EXPECT_EQ(fields(h).Status(), r.expected) << int(r.status);
    }
}

TEST_F(StreamingSteps, AnAcknowledgedOpenWaitsForAnAnsweredNopUnlessTheProfileTrustsTheAck) {
    struct Case {
        const char* name;
        streamdl::KlibProfile profile;
        int unansweredNops;
        int result;
        // What the phone should see: the open, then one ping for each miss and one for the answer,
        // up to ten pings.
        std::vector<std::string> events;
    };
    const std::vector<std::string> twoMissed = {"open 9", "nop", "nop", "nop"};
    std::vector<std::string> allMissed = {"open 9"};
    allMissed.insert(allMissed.end(), 10, "nop");
    const Case cases[] = {
        {"end-user, answered at once", streamdl::EndUserProfile(), 0, 1, {"open 9", "nop"}},
        {"end-user, third ping answered", streamdl::EndUserProfile(), 2, 1, twoMissed},
        {"end-user, no ping answered", streamdl::EndUserProfile(), 10, 0, allMissed},
        {"service", streamdl::ServiceProfile(), 10, 1, {"open 9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setProfile(kWait, milliseconds(0), c.profile);
        // Each call uses up one silent answer to a ping. The service case sends no ping and leaves
        // all ten unused, so it has to stay last or the next case would meet them.
        for (int i = 0; i < c.unansweredNops; ++i) phone.script(0x09, {});
        const size_t before = phone.events().size();
        EXPECT_EQ(KLIB_OpenImage(h, nullptr, 0, 9), c.result);
        const auto events = phone.events();
        EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()),
                  c.events);
        EXPECT_TRUE(fields(h).imageOpen);  // the acknowledgement alone sets it
        // Closing clears imageOpen, so the check above proves something again in the next case.
        KLIB_CloseImage(h);
    }
}

TEST_F(StreamingSteps, CloseAndResetAgainstASilentProgrammer) {
    // An open acknowledged late (no request waiting for it) still marks the image open.
    ASSERT_EQ(KLIB_PingStreaming(h, 0, 1), 1);
    peer.deliver(h, Frame({0x1C, 0x00}));
    peer.drain();
    EXPECT_TRUE(fields(h).imageOpen);
    phone.setSilent(true);
    // Even without an answer the image no longer counts as open, though the step itself fails.
    EXPECT_EQ(KLIB_CloseImage(h), 0);
    EXPECT_FALSE(fields(h).imageOpen);
    EXPECT_EQ(KLIB_ResetStreaming(h), 0);
    const auto sent = peer.sent();
    // One ping, three tries to close and ten to reset. The last close is therefore entry 3 and the
    // first reset entry 4.
    ASSERT_EQ(sent.size(), 14u);
    EXPECT_EQ(sent[3].bytes, Bytes{0x15});
    EXPECT_EQ(sent[4].bytes, Bytes{0x0B});
    EXPECT_EQ(CallbackLog::Take(), (Calls{{30, 0, 0, 0}, {30, 0x216, 0, 0}}));
    // The silent ping reports nothing; the reported one reports the time-out.
    EXPECT_EQ(KLIB_PingStreaming(h, 0, 2), 0);
    EXPECT_TRUE(CallbackLog::Take().empty());
    EXPECT_EQ(KLIB_PingStreaming(h, 1, 2), 0);
    EXPECT_EQ(CallbackLog::Take(), (Calls{{9, 0, 0, 0}, {9, 0x216, 0, 0}}));
    // Two pings with two tries each on top of the 14.
    EXPECT_EQ(peer.sent().size(), 18u);
    // No port, no request.
    EXPECT_EQ(KLIB_PingStreaming(reinterpret_cast<ResourceContext>(0x77), 1, 1), 0);
    EXPECT_EQ(KLIB_OpenImage(reinterpret_cast<ResourceContext>(0x77), nullptr, 0, 9), 0);
    EXPECT_EQ(peer.sent().size(), 18u);
}

TEST_F(StreamingSteps, OneImageFromOpenToClose) {
    const Bytes image = Filled(3000, 4), header = Filled(40, 5);
    const uint8_t table[8] = {};
    // Leaves 8 bytes in the running total, so the image's reports show that the total carries on
    // from earlier steps.
    ASSERT_EQ(KLIB_SendPartitionTable(h, 0, table, 8), 1);
    CallbackLog::Take();
    EXPECT_EQ(SendMBNFileData(h, image.data(), 3000, header.data(), 40, 5), 1);
    // Type 5 is step 17, and the report is made before any image byte is counted, hence the 8.
    EXPECT_EQ(WithoutWriterProgress(CallbackLog::Take()), (Calls{{17, 0, 0, 8}}));
    EXPECT_EQ(phone.events(), (std::vector<std::string>{"table 0", "open 5", "nop", "close"}));
    ASSERT_EQ(phone.images().size(), 1u);
    EXPECT_EQ(phone.images()[0].header, header);
    EXPECT_EQ(phone.images()[0].data, image);
    // The 8 table bytes and the 3000 image bytes; the 40 header bytes are not counted.
    EXPECT_EQ(total(), 3008u);
    EXPECT_FALSE(fields(h).imageOpen);
    // The stream writer keeps its block answers to itself, so the decoder's field never moved from
    // its starting value.
    EXPECT_EQ(fields(h).lastWrittenAddress, 0xFFFFu);

    // An image already open is not opened again; a missing image is never opened.
    peer.deliver(h, Frame({0x1C, 0x00}));
    peer.drain();
    EXPECT_EQ(SendMBNFileData(h, image.data(), 10, nullptr, 0, 9), 1);
    EXPECT_EQ(SendMBNFileData(h, nullptr, 10, nullptr, 0, 3), 0);
    EXPECT_EQ(WithoutWriterProgress(CallbackLog::Take()),
              (Calls{{21, 0, 0, 3008}, {15, 0, 0, 3018}, {15, 0x217, 0, 3018}}));
    EXPECT_EQ(phone.events().size(), 5u);  // one more close

    // Refused three times: the phone's status is the image step's.
    phone.openStatus = 2;
    EXPECT_EQ(SendMBNFileData(h, image.data(), 10, nullptr, 0, 7), 0);
    EXPECT_EQ(WithoutWriterProgress(CallbackLog::Take()), (Calls{{19, 0, 0, 3018}, {19, 0x21F, 0, 3018}}));
    // Opened and written, but the close goes unanswered: the image counts, the step fails.
    phone.openStatus = 0;
    // One silent answer for each of the three tries to close. The 100 bytes were written by then,
    // so the total goes from 3018 to 3118 although the step fails.
    phone.script(0x15, {});
    phone.script(0x15, {});
    phone.script(0x15, {});
    EXPECT_EQ(SendMBNFileData(h, image.data(), 100, nullptr, 0, 1), 0);
    EXPECT_EQ(WithoutWriterProgress(CallbackLog::Take()), (Calls{{13, 0, 0, 3018}, {13, 0x216, 0, 3118}}));
    std::vector<std::string> events = phone.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "open 7"), 3);
    // One for the first image, one for the image that was already open, and the three unanswered
    // tries.
    EXPECT_EQ(std::count(events.begin(), events.end(), "close"), 5);

    // The 32-bit total stops at its largest value.
    streamdl::FindSlot(h)->Update([](streamdl::PortFields& f) { f.totalBytes = 0xFFFFFF00; });
    EXPECT_EQ(SendMBNFileData(h, image.data(), 0x200, nullptr, 0, 2), 1);
    EXPECT_EQ(total(), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace klibtest
