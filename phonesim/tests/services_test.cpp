// Diagnostic services of the simulated phone: NV items, service code, mode control and reset,
// build id, the raw switch, the compressed NV backup and unsolicited packets.
#include <gtest/gtest.h>

#include <algorithm>

#include "efs_client.h"
#include "phone_rig.h"

namespace {

using namespace phonesim_test;
using phonesim::Phone;
using phonesim::Port;

// The status is the last two bytes, low byte first, so 05 00 is 5. Counting from the end serves
// plain and element answers alike; the answer must hold at least two bytes.
uint16_t Status(const Bytes& answer) {
    return static_cast<uint16_t>(answer[answer.size() - 2] | (answer[answer.size() - 1] << 8));
}

struct Fixture : PhoneRig {
    // Sends on the rig's diag port and wants exactly one answer. An ASSERT cannot be used in a
    // function that returns a value, so a missing answer is recorded as a failure and comes back
    // as empty bytes.
    Bytes ask(const Bytes& request) {
        auto frames = Exchange(*host, request);
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? Bytes{} : frames[0].payload;
    }
};

TEST(PhonesimServices, NvReadsAnswerPerItemStatusAndIndex) {
    Fixture f;
    f.phone.setNvItem(10, B("abc"));
    // Inactive but with data in it, so that a leak of "old" would show below.
    f.phone.setNvItem(20, B("old"), phonesim::kNvInactive);
    f.phone.setNvElement(30, 0, B("zero"));
    // Elements 0 and 3 leave a gap; reading element 1 must give inactive, not a neighbour's data.
    f.phone.setNvElement(30, 3, B("three"));
    struct Case {
        Bytes request;
        uint16_t status;
        std::string dataPrefix;  // at offset 3 (plain) or 4 (array)
    };
    const Case cases[] = {
        {{0x26, 10, 0}, 0, "abc"},
        {{0x26, 20, 0}, phonesim::kNvInactive, ""},
        {{0x26, 40, 0}, phonesim::kNvInactive, ""},
        {{0x26, 30, 0}, phonesim::kNvIndexed, ""},
        {{0x26, 30, 0, 3}, 0, "three"},
        {{0x26, 30, 0, 0}, 0, "zero"},
        {{0x26, 30, 0, 1}, phonesim::kNvInactive, ""},
    };
    for (const auto& c : cases) {
        Bytes a = f.ask(c.request);
        ASSERT_EQ(a.size(), 133u);
        EXPECT_TRUE(std::equal(c.request.begin(), c.request.end(), a.begin()));
        EXPECT_EQ(Status(a), c.status) << int(c.request[1]) << "/" << c.request.size();
        // The request is echoed first, so data starts at 3 for a plain read and 4 for an element.
        // An empty prefix compares nothing; the zero check below covers those cases.
        size_t at = c.request.size();
        EXPECT_EQ(S(Bytes(a.begin() + at, a.begin() + at + c.dataPrefix.size())), c.dataPrefix);
        if (c.status) {
            // Nothing leaks out of an item that is not active.
            EXPECT_TRUE(std::all_of(a.begin() + static_cast<long>(at), a.end() - 2, [](uint8_t b) { return b == 0; }));
        }
    }
    // A whole 133-byte read packet, as a raw request sends it: an indexed item takes its first
    // data byte as the index, a plain item ignores the data.
    Bytes full(133, 0);
    full[0] = 0x26;
    full[1] = 30;
    // The index 3, in the place of the first data byte.
    full[3] = 3;
    Bytes a = f.ask(full);
    EXPECT_EQ(Status(a), 0);
    EXPECT_EQ(S(Bytes(a.begin() + 4, a.begin() + 9)), "three");
    // The 3 is still in place. Item 10 is plain, so its data starts at offset 3 and overwrites it.
    full[1] = 10;
    a = f.ask(full);
    EXPECT_EQ(Status(a), 0);
    EXPECT_EQ(S(Bytes(a.begin() + 3, a.begin() + 6)), "abc");
    // An item that cannot be read, absent or inactive, echoes the packet's own data (never what
    // it holds), so a raw read knows the answer for its own.
    for (const uint8_t id : {40, 20}) {
        SCOPED_TRACE(int(id));
        // The filler 5A differs both from zeros and from the "old" that item 20 holds, so the
        // comparison tells an echo from either. The short requests above carried no data, which is
        // why they got zeros back.
        Bytes request(133, 0x5A);
        std::copy_n(Bytes{0x26, id, 0}.begin(), 3, request.begin());
        a = f.ask(request);
        ASSERT_EQ(a.size(), 133u);
        EXPECT_EQ(Status(a), phonesim::kNvInactive);
        // Leaves out the last two bytes, where the status replaces the filler.
        EXPECT_EQ(Bytes(a.begin(), a.end() - 2), Bytes(request.begin(), request.end() - 2));
    }
}

TEST(PhonesimServices, NvWritesAreStoredLoggedAndCanBeRefused) {
    Fixture f;
    // Makes item 30 an indexed one, so a write to it takes its first data byte as the index.
    f.phone.setNvElement(30, 0, B("zero"));
    f.phone.setNvWriteStatus(50, 8);

    // A write is 3 + 128 bytes; the answer adds the two status bytes, which gives 133.
    Bytes plain(131, 0x11);
    std::copy_n(Bytes{0x27, 10, 0}.begin(), 3, plain.begin());
    Bytes a = f.ask(plain);
    ASSERT_EQ(a.size(), 133u);
    EXPECT_EQ(Status(a), 0);
    EXPECT_EQ(f.phone.nvItem(10)->data, Bytes(128, 0x11));

    Bytes element(131, 0x22);
    // The 7 is the index, which leaves 127 bytes of data for the element.
    std::copy_n(Bytes{0x27, 30, 0, 7}.begin(), 4, element.begin());
    EXPECT_EQ(Status(f.ask(element)), 0);
    EXPECT_EQ(f.phone.nvItem(30)->elements.at(7), Bytes(127, 0x22));

    Bytes refused(131, 0);
    std::copy_n(Bytes{0x27, 50, 0, 1, 2}.begin(), 5, refused.begin());
    EXPECT_EQ(Status(f.ask(refused)), 8);
    // A refused write does not create the item.
    EXPECT_FALSE(f.phone.nvItem(50).has_value());

    // The log keeps the order of the writes and includes the refused one, with its status and the
    // data it tried to store.
    auto writes = f.phone.nvWrites();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].id, 10);
    EXPECT_FALSE(writes[0].index.has_value());
    EXPECT_EQ(writes[1].index, std::optional<uint8_t>(7));
    EXPECT_EQ(writes[1].data.size(), 127u);
    EXPECT_EQ(writes[2].status, 8);
    EXPECT_EQ(writes[2].data[0], 1);
    // Read back through the phone.
    Bytes back = f.ask({0x26, 10, 0});
    EXPECT_EQ(Bytes(back.begin() + 3, back.begin() + 131), Bytes(128, 0x11));
}

// A write fault counts the item's writes: some pass first, then some fail (or all that follow).
TEST(PhonesimServices, NvWriteFaultsPassSomeWritesThenRefuseSome) {
    struct Case {
        const char* name;
        // times is how many writes fail, -1 for no end; skip is how many pass before that.
        int times, skip;
        std::vector<uint16_t> statuses;  // of five writes in a row
    };
    // Two after two: writes 1 and 2 pass, 3 and 4 get status 5, and with both failures used up
    // write 5 passes.
    const Case cases[] = {
        {"always", -1, 0, {5, 5, 5, 5, 5}},
        {"the first write only", 1, 0, {5, 0, 0, 0, 0}},
        {"every write after the first", -1, 1, {0, 5, 5, 5, 5}},
        {"two after two", 2, 2, {0, 0, 5, 5, 0}},
        {"no write", 0, 0, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new phone for each case, so neither the fault's count nor the stored item carries
        // over.
        Fixture f;
        f.phone.setNvWriteStatus(60, phonesim::kNvInactive, c.times, c.skip);
        std::vector<uint16_t> statuses;
        for (uint8_t n = 1; n <= 5; ++n) {
            // Write n is filled with the byte n, so the stored data tells which write it came
            // from.
            Bytes write(131, n);
            std::copy_n(Bytes{0x27, 60, 0}.begin(), 3, write.begin());
            statuses.push_back(Status(f.ask(write)));
            // A refused write stores nothing: the item keeps the last write that passed.
            const auto item = f.phone.nvItem(60);
            // Looks backwards for the latest write answered 0. After statuses 0, 0, 5, 5 that is
            // write 2; with none accepted it is 0, which matches an item that does not exist.
            const uint8_t last = [&] {
                for (size_t i = statuses.size(); i > 0; --i)
                    if (statuses[i - 1] == 0) return static_cast<uint8_t>(i);
                return uint8_t{0};
            }();
            EXPECT_EQ(item ? item->data[0] : 0, last);
        }
        EXPECT_EQ(statuses, c.statuses);
    }
}

TEST(PhonesimServices, ServiceCodeBuildIdAndRawSwitch) {
    Fixture f;
    f.phone.setServiceCode("123456");
    EXPECT_EQ(f.ask(Bytes{0x41, '1', '2', '3', '4', '5', '6'}), (Bytes{0x41, 1}));
    EXPECT_EQ(f.ask(Bytes{0x41, '0', '0', '0', '0', '0', '0'}), (Bytes{0x41, 0}));
    // A fixed verdict overrides the comparison: the code refused just above is now accepted.
    f.phone.setServiceCodeVerdict(1);
    EXPECT_EQ(f.ask(Bytes{0x41, '0', '0', '0', '0', '0', '0'}), (Bytes{0x41, 1}));

    struct Case {
        phonesim::BuildId id;
        Bytes tail;  // from offset 12
        size_t size;
    };
    std::string longText(5000, 'x');
    // Sizes are 12 bytes of head plus the text: "SW1", zero, "M", zero make 18, and 17 without the
    // last zero. With the first flag off, the model and its zeros go whatever the second says. The
    // long revision is cut to 4081 characters, 4093 in all, leaving no room for the model.
    const Case cases[] = {
        {{7, 9, "SW1", "M", true, true}, B(std::string("SW1\0M\0", 6)), 18},
        {{7, 9, "SW1", "M", true, false}, B(std::string("SW1\0M", 5)), 17},
        {{7, 9, "SW1", "M", false, true}, B("SW1"), 15},
        {{7, 9, longText, "M", true, true}, B(std::string(4081, 'x')), 4093},
    };
    for (const auto& c : cases) {
        f.phone.setBuildId(c.id);
        Bytes a = f.ask({0x7C});
        ASSERT_EQ(a.size(), c.size);
        EXPECT_EQ(GetU32(a, 4), 7u);
        EXPECT_EQ(GetU32(a, 8), 9u);
        EXPECT_EQ(Bytes(a.begin() + 12, a.end()), c.tail);
    }

    // 44 answers 44 01, then the port reads AT text until AT$QCDMG.
    HostPort modem(f.phone.linkPath(Port::Modem));
    // The switch is a framed request, so the modem port must leave AT mode before it can take it.
    f.phone.setMode(Port::Modem, phonesim::Mode::Hdlc);
    auto sw = Exchange(modem, {0x44});
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0].payload, (Bytes{0x44, 0x01}));
    EXPECT_EQ(f.phone.mode(Port::Modem), phonesim::Mode::At);
    modem.write("AT\r");
    EXPECT_EQ(modem.readText("OK\r\n", Millis(3000)), "\r\nOK\r\n");
}

TEST(PhonesimServices, ModeControlAndResetThatVanishes) {
    for (bool newNumbers : {false, true}) {
        Fixture f;
        f.phone.setResetBehaviour(Millis(100), newNumbers);
        // Mode 1 is just echoed and stored; mode 2 below is the one that resets.
        EXPECT_EQ(f.ask({0x29, 1, 0}), (Bytes{0x29, 1, 0}));
        EXPECT_EQ(f.phone.controlMode(), 1);
        int diag = f.phone.comNumber(Port::Diag);
        std::string link = f.phone.linkPath(Port::Diag);
        // The reset is answered before the ports go.
        EXPECT_EQ(f.ask({0x29, 2, 0}), (Bytes{0x29, 2, 0}));
        // Long enough to see the hang-up after the 100 ms delay has run its course.
        f.host->readFor(Millis(1500));
        EXPECT_TRUE(f.host->hungUp());
        EXPECT_EQ(f.phone.resetCount(), 1);
        ASSERT_TRUE(f.phone.waitPresent(Millis(5000)));
        // Checks both ways: the number must change when new numbers are asked for and stay when
        // they are not.
        EXPECT_EQ(f.phone.comNumber(Port::Diag) != diag, newNumbers);
        // The old handle is hung up and the number may have changed, so the path is asked for
        // again.
        HostPort again(f.phone.linkPath(Port::Diag));
        auto frames = Exchange(again, {0x29, 4, 0});
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(f.phone.controlMode(), 4);
    }
}

TEST(PhonesimServices, CompressedNvBackupVariants) {
    using B4 = phonesim::NvBackupBehaviour;
    struct Case {
        const char* name;
        B4 behaviour;
        // (status, id, count) of each record, immediate answer first
        std::vector<std::array<uint32_t, 3>> records;
    };
    // A delayed record follows only an immediate answer with status 0, a nonzero id and count 0. A
    // wrong record comes between the immediate answer and the good one, with status 1.
    const Case cases[] = {
        {"ok", B4{}, {{0, 1, 0}, {0, 1, 1}}},
        {"error status", B4{.immediateStatus = 3}, {{3, 1, 0}}},
        {"no delayed answer", B4{.sendDelayed = false}, {{0, 1, 0}}},
        {"wrong record first", B4{.badRecordFirst = true}, {{0, 1, 0}, {1, 1, 1}, {0, 1, 1}}},
        {"id 0", B4{.delayedId = 0}, {{0, 0, 0}}},
        {"count 1", B4{.immediateCount = 1}, {{0, 1, 1}}},
        {"later id", B4{.delayedId = 0x1234, .delay = Millis(5)}, {{0, 0x1234, 0}, {0, 0x1234, 1}}},
    };
    // One phone for all cases, so the backup count and the stored files add up from case to case.
    Fixture f;
    // With 1024-byte blocks the files of 3000 to 3006 bytes take three blocks each, as three hold
    // 3072.
    f.phone.setEfsBlockSize(1024);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        B4 behaviour = c.behaviour;
        // A path of its own for each case, so that a file from an earlier one cannot pass for this
        // one's.
        behaviour.filePath = "/backup/" + std::to_string(n) + ".cnv";
        behaviour.fileBytes = 3000 + static_cast<size_t>(n);
        f.phone.setNvBackupBehaviour(behaviour);
        // The value at offset 28 is the free block count, compared again at the end of the case.
        const uint32_t freeBefore = GetU32(f.ask(EfsPathOp(19, "")), 28);
        auto frames = Exchange(*f.host, {0x80, 0x37, 0x00, 0x00}, c.records.size());
        // Nothing more after the expected records.
        auto extra = Deframe(f.host->readFor(Millis(60)));
        EXPECT_TRUE(extra.empty());
        ASSERT_EQ(frames.size(), c.records.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            const Bytes& p = frames[i].payload;
            ASSERT_EQ(p.size(), 12u);
            EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), (Bytes{0x80, 0x37, 0, 0}));
            EXPECT_EQ(GetU32(p, 4), c.records[i][0]) << i;
            // Id and count are 16 bits, low byte first: 0x1234 arrives as 34 12.
            EXPECT_EQ(p[8] | (p[9] << 8), static_cast<int>(c.records[i][1])) << i;
            EXPECT_EQ(p[10] | (p[11] << 8), static_cast<int>(c.records[i][2])) << i;
        }
        // The refused and unfinished backups count too. The increment also moves n on to the next
        // case's path and size.
        EXPECT_EQ(f.phone.nvBackupCount(), ++n);
        // Only a phone that sent its good delayed answer has a backup file, and it takes its blocks.
        const bool stored = c.records.size() > 1;
        const auto file = f.phone.efsFile(behaviour.filePath);
        ASSERT_EQ(file.has_value(), stored);
        if (stored) {
            EXPECT_EQ(file->size(), behaviour.fileBytes);
        }
        EXPECT_EQ(GetU32(f.ask(EfsPathOp(19, "")), 28), freeBefore - (stored ? 3u : 0u));
    }
    // A folder where the backup belongs stays a folder; the phone still answers.
    f.phone.efsMakeDir("/backup/dir.cnv");
    // Both records still come although no file can be stored under that name.
    f.phone.setNvBackupBehaviour(B4{.filePath = "/backup/dir.cnv"});
    EXPECT_EQ(Exchange(*f.host, {0x80, 0x37, 0x00, 0x00}, 2).size(), 2u);
    EXPECT_FALSE(f.phone.efsFile("/backup/dir.cnv").has_value());
    EXPECT_TRUE(f.phone.efsExists("/backup/dir.cnv"));
}

TEST(PhonesimServices, UnsolicitedPacketsAndFlaglessRun) {
    Fixture f;
    using K = phonesim::AsyncKind;
    for (K kind : {K::Log, K::ExtendedMessage, K::Event, K::EventZeroLength, K::DebugMessage}) {
        for (bool bad : {false, true}) {
            // A bad checksum must leave the payload as it is; only crcOk tells the two sends
            // apart.
            f.phone.sendAsync(Port::Diag, kind, {.badCrc = bad});
            auto frames = Deframe(f.host->readUntil(Frames(1), Millis(3000)));
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].payload, Phone::AsyncPacket(kind));
            EXPECT_EQ(frames[0].crcOk, !bad);
        }
    }
    EXPECT_EQ(Phone::AsyncPacket(K::EventZeroLength), (Bytes{0x60, 0, 0}));
    // The ordinary event has a nonzero byte where the zero-length one has 0.
    EXPECT_NE(Phone::AsyncPacket(K::Event)[1], 0);

    f.phone.sendFlagless(Port::Diag, 5000);
    // Waits for at least 5000 bytes; the exact size checked next also catches a run that is too
    // long.
    Bytes run = f.host->readUntil([](const Bytes& b) { return b.size() >= 5000; }, Millis(3000));
    ASSERT_EQ(run.size(), 5000u);
    // 7E ends an HDLC frame and 7D escapes a byte. A run without them gives a reader neither a
    // frame end nor an escape to act on.
    EXPECT_EQ(std::count(run.begin(), run.end(), 0x7E), 0);
    EXPECT_EQ(std::count(run.begin(), run.end(), 0x7D), 0);

    f.phone.sendBurst(Port::Diag, {0x79, 0x01}, 10000);
    // The wait ends at the ten thousandth frame or after ten seconds; the count shows whether some
    // were lost or joined.
    auto burst = Deframe(f.host->readUntil(Frames(10000), Millis(10000)));
    EXPECT_EQ(burst.size(), 10000u);
}

}  // namespace
