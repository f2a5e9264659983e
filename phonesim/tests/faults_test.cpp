// Faults on demand: lost, late, spoiled, split and merged replies, silence, and vanishing ports.
#include <gtest/gtest.h>

#include <filesystem>

#include "host_port.h"
#include "phonesim/phone.h"
#include "testsupport/test_env.h"

namespace {

using namespace phonesim_test;
using phonesim::Phone;
using phonesim::Port;
using Clock = std::chrono::steady_clock;

Bytes Ping(uint8_t n) { return {0x7B, n}; }

TEST(PhonesimFaults, DropCorruptSilentAndCoalesce) {
    testsupport::TestEnv env;
    Phone phone;
    phone.start();
    HostPort host(phone.linkPath(Port::Diag));
    ASSERT_TRUE(host.ok());

    phone.dropReplies(Port::Diag, 2);
    host.writeFrame(Ping(1));
    host.writeFrame(Ping(2));
    auto frames = Exchange(host, Ping(3));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, Ping(3));

    phone.corruptCrc(Port::Diag, 1);
    host.writeFrame(Ping(4));
    frames = Exchange(host, Ping(5), 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, Ping(4));
    EXPECT_FALSE(frames[0].crcOk);
    EXPECT_TRUE(frames[1].crcOk);

    phone.setSilent(Port::Diag, true);
    host.writeFrame(Ping(6));
    ASSERT_TRUE(phone.waitForRequests(Port::Diag, 6, Millis(3000)));
    EXPECT_TRUE(host.readFor(Millis(100)).empty());
    phone.setSilent(Port::Diag, false);

    // Three replies held back and sent in one write, in order.
    phone.coalesceReplies(Port::Diag, 3);
    host.writeFrame(Ping(7));
    host.writeFrame(Ping(8));
    ASSERT_TRUE(phone.waitForRequests(Port::Diag, 8, Millis(3000)));
    EXPECT_TRUE(host.readFor(Millis(50)).empty());
    frames = Exchange(host, Ping(9), 3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].payload, Ping(7));
    EXPECT_EQ(frames[2].payload, Ping(9));
    EXPECT_EQ(phone.requests(Port::Diag).size(), 9u);  // every request is logged, answered or not
}

TEST(PhonesimFaults, DelayedRepliesComeLateAndInOrder) {
    testsupport::TestEnv env;
    Phone phone;
    phone.start();
    HostPort host(phone.linkPath(Port::Diag));
    phone.delayReplies(Port::Diag, Millis(250));
    auto start = Clock::now();
    host.writeFrame(Ping(1));
    auto frames = Exchange(host, Ping(2), 2);
    EXPECT_GE(Clock::now() - start, Millis(240));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, Ping(1));
    EXPECT_EQ(frames[1].payload, Ping(2));
    // Unsolicited output is not delayed.
    phone.delayReplies(Port::Diag, Millis(0));
    phone.sendFrame(Port::Diag, {0x10});
    EXPECT_EQ(Deframe(host.readUntil(Frames(1), Millis(3000))).size(), 1u);
}

TEST(PhonesimFaults, SplitWritesArriveInPiecesAndStillDecode) {
    struct Case {
        size_t piece;
        std::vector<size_t> offsets;
    };
    for (const Case& c : {Case{3, {}}, Case{0, {1, 2}}}) {
        testsupport::TestEnv env;
        Phone phone;
        phone.start();
        HostPort host(phone.linkPath(Port::Diag));
        if (c.piece)
            phone.splitWrites(Port::Diag, c.piece, Millis(40));
        else
            phone.splitWritesAt(Port::Diag, c.offsets, Millis(40));
        // 7B 7E: the escape of the second byte sits on the first cut of both cases.
        host.writeFrame({0x7B, 0x7E, 0x7D, 0x01});
        int reads = 0;
        auto frames = Deframe(host.readUntil(Frames(1), Millis(3000), &reads));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_TRUE(frames[0].crcOk);
        EXPECT_EQ(frames[0].payload, (Bytes{0x7B, 0x7E, 0x7D, 0x01}));
        EXPECT_GE(reads, 2) << "piece " << c.piece;
    }
}

TEST(PhonesimFaults, VanishAndComeBack) {
    struct Case {
        const char* name;
        bool newNumbers;
        bool forever;
    };
    for (const Case& c : {Case{"same", false, false}, Case{"new", true, false}, Case{"manual", false, true}}) {
        SCOPED_TRACE(c.name);
        testsupport::TestEnv env;
        Phone phone;
        phone.start();
        int modem = phone.comNumber(Port::Modem), diag = phone.comNumber(Port::Diag);
        std::string link = phone.linkPath(Port::Diag);
        HostPort host(link);
        ASSERT_EQ(Exchange(host, Ping(1)).size(), 1u);

        phone.vanish(c.forever ? phonesim::kForever : Millis(150), c.newNumbers);
        EXPECT_FALSE(phone.present());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
        EXPECT_FALSE(std::filesystem::exists(link + ".desc"));
        host.readFor(Millis(200));
        EXPECT_TRUE(host.hungUp());
        host.close();
        if (c.forever) {
            EXPECT_FALSE(phone.waitPresent(Millis(100)));
            phone.reappear(c.newNumbers);
        }
        ASSERT_TRUE(phone.waitPresent(Millis(5000)));
        if (c.newNumbers) {
            EXPECT_NE(phone.comNumber(Port::Modem), modem);
            EXPECT_NE(phone.comNumber(Port::Diag), diag);
            EXPECT_NE(phone.comNumber(Port::Diag), modem);
        } else {
            EXPECT_EQ(phone.comNumber(Port::Modem), modem);
            EXPECT_EQ(phone.comNumber(Port::Diag), diag);
        }
        EXPECT_TRUE(std::filesystem::exists(phone.linkPath(Port::Diag) + ".desc"));
        HostPort again(phone.linkPath(Port::Diag));
        ASSERT_TRUE(again.ok());
        auto frames = Exchange(again, Ping(2));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, Ping(2));
        EXPECT_EQ(phone.mode(Port::Modem), phonesim::Mode::At);
    }
}

}  // namespace
