// Faults on demand: lost, late, spoiled, split and merged replies, silence, and vanishing ports;
// targeted faults that pick the answers to chosen requests in any protocol.
#include <gtest/gtest.h>

#include <filesystem>

#include "host_port.h"
#include "phone_rig.h"
#include "phonesim/phone.h"
#include "testsupport/test_env.h"

namespace {

using namespace phonesim_test;
using phonesim::Phone;
using phonesim::Port;
using phonesim::Mode;
using phonesim::ReplyFault;
using Action = phonesim::ReplyFault::Action;
using Clock = std::chrono::steady_clock;

// The phone sends the packet back unchanged, so n tells which request a reply belongs to.
Bytes Ping(uint8_t n) { return {0x7B, n}; }
// A boot loader write of one byte at address n.
Bytes Poke(uint8_t n) { return {0x0F, 0, 0, 0, n, 0, 1, n}; }

TEST(PhonesimFaults, DropCorruptSilentAndCoalesce) {
    testsupport::TestEnv env;
    Phone phone;
    phone.start();
    HostPort host(phone.linkPath(Port::Diag));
    ASSERT_TRUE(host.ok());

    // The first two requests are sent without reading. The first frame to arrive must then be the
    // reply to the third, which shows that the others were lost and not just late.
    phone.dropReplies(Port::Diag, 2);
    host.writeFrame(Ping(1));
    host.writeFrame(Ping(2));
    auto frames = Exchange(host, Ping(3));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, Ping(3));

    phone.corruptCrc(Port::Diag, 1);
    host.writeFrame(Ping(4));
    // Two frames are awaited because the reply to Ping(4) has not been read yet. Its payload can
    // still be compared, since Deframe strips the last two bytes whether or not the check holds.
    frames = Exchange(host, Ping(5), 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, Ping(4));
    EXPECT_FALSE(frames[0].crcOk);
    EXPECT_TRUE(frames[1].crcOk);

    phone.setSilent(Port::Diag, true);
    host.writeFrame(Ping(6));
    // The count runs over the whole life of the port and includes requests whose replies were
    // dropped, hence six. Waiting for it makes sure the phone took the request while silence was
    // on; otherwise silence could be lifted first and a reply would follow.
    ASSERT_TRUE(phone.waitForRequests(Port::Diag, 6, Millis(3000)));
    EXPECT_TRUE(host.readFor(Millis(100)).empty());
    phone.setSilent(Port::Diag, false);

    // Three replies held back and sent in one write, in order.
    phone.coalesceReplies(Port::Diag, 3);
    host.writeFrame(Ping(7));
    host.writeFrame(Ping(8));
    ASSERT_TRUE(phone.waitForRequests(Port::Diag, 8, Millis(3000)));
    // Two of three replies are due by now, so any byte here would mean they were not held back.
    // The third request releases all of them.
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
    // The clock starts before the first write so that the whole delay falls inside the measured
    // span.
    auto start = Clock::now();
    host.writeFrame(Ping(1));
    auto frames = Exchange(host, Ping(2), 2);
    // The bound is 10 ms below the delay set, which leaves room for timer rounding.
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
    // A piece other than 0 cuts the reply into runs of that many bytes; 0 selects the list of cut
    // positions instead.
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
        // Counts the reads that brought data, which is how the test sees that the reply came in
        // parts.
        int reads = 0;
        auto frames = Deframe(host.readUntil(Frames(1), Millis(3000), &reads));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_TRUE(frames[0].crcOk);
        EXPECT_EQ(frames[0].payload, (Bytes{0x7B, 0x7E, 0x7D, 0x01}));
        // The check is for at least two reads and not for the exact number of pieces, because a
        // slow host may find several pieces waiting in one read.
        EXPECT_GE(reads, 2) << "piece " << c.piece;
    }
}

// Runs one disappearance in three ways: back by itself under the same port numbers, back by itself
// under new ones, and away until told to return.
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
        // In the timed cases this check and the two after it must run within the 150 ms of
        // absence, or the phone may already be back.
        EXPECT_FALSE(phone.present());
        // symlink_status looks at the link itself. Following it would report a dangling link as
        // missing, and a link left behind would go unnoticed.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
        EXPECT_FALSE(std::filesystem::exists(link + ".desc"));
        // The hang-up is noticed while reading, so hungUp() can become true only after this call.
        // It returns early once the line is gone.
        host.readFor(Millis(200));
        EXPECT_TRUE(host.hungUp());
        host.close();
        if (c.forever) {
            // Without a set time the phone must not come back by itself, so this wait has to run
            // out before reappear is called.
            EXPECT_FALSE(phone.waitPresent(Millis(100)));
            phone.reappear(c.newNumbers);
        }
        ASSERT_TRUE(phone.waitPresent(Millis(5000)));
        if (c.newNumbers) {
            EXPECT_NE(phone.comNumber(Port::Modem), modem);
            EXPECT_NE(phone.comNumber(Port::Diag), diag);
            // The new diagnostic number must also differ from the modem's old one, so merely
            // swapping the two numbers does not pass.
            EXPECT_NE(phone.comNumber(Port::Diag), modem);
        } else {
            EXPECT_EQ(phone.comNumber(Port::Modem), modem);
            EXPECT_EQ(phone.comNumber(Port::Diag), diag);
        }
        EXPECT_TRUE(std::filesystem::exists(phone.linkPath(Port::Diag) + ".desc"));
        // The path is asked for again instead of reusing link, so the test holds even if it
        // changed with the number.
        HostPort again(phone.linkPath(Port::Diag));
        ASSERT_TRUE(again.ok());
        auto frames = Exchange(again, Ping(2));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, Ping(2));
        EXPECT_EQ(phone.mode(Port::Modem), phonesim::Mode::At);
    }
}

TEST(PhonesimFaults, TargetedFaultsPickTheAnswersToChosenRequests) {
    const Bytes ack{0x02}, nop{0x06}, params{0x07};
    const Bytes paramsReply{0x08, 5, 1, 0x04, 0x00, 0x20, 0, 0};
    // One request and the answer expected for it. crcOk matters only when an answer is expected.
    struct Step {
        Bytes request;
        std::optional<Bytes> answer;  // nullopt: none comes
        bool crcOk = true;
    };
    // The steps run in order on one phone, so the skip and times counts of the faults carry over
    // from step to step.
    struct Case {
        const char* name;
        Mode start;
        std::vector<ReplyFault> faults;
        std::vector<Step> steps;
        uint8_t silentCommand = 0;  // when not 0, a diagnostic command the phone leaves unanswered
    };
    // A fault without times fires once. In the first row skip = 2 lets Poke(1) and Poke(2) pass,
    // the request between them does not count, Poke(3) loses its answer and Poke(4) is answered
    // again. In the row that starts in Hdlc mode, 0x3A still arrives in that mode and is answered;
    // the next request arrives in download mode and is dropped. Where two faults meet one request,
    // both act and both are spent: the drop removes the answer, then the replacement supplies one.
    const Case cases[] = {
        {"drop the answer to the third write; other requests do not count",
         Mode::Download,
         {{.action = Action::Drop, .inMode = Mode::Download, .requestPrefix = {0x0F}, .skip = 2}},
         {{Poke(1), ack}, {nop, ack}, {Poke(2), ack}, {Poke(3), std::nullopt}, {Poke(4), ack}}},
        {"a NAK instead of the second write's ACK",
         Mode::Download,
         {{.action = Action::Replace, .requestPrefix = {0x0F}, .skip = 1, .packet = {0x03, 0x00, 0x05}}},
         {{Poke(1), ack}, {Poke(2), Bytes{0x03, 0x00, 0x05}}, {Poke(3), ack}}},
        {"skip one, spoil two",
         Mode::Download,
         {{.action = Action::CorruptCrc, .requestPrefix = nop, .skip = 1, .times = 2}},
         {{nop, ack}, {nop, ack, false}, {nop, ack, false}, {nop, ack}, {nop, ack}}},
        {"every parameter request, for ever",
         Mode::Download,
         {{.action = Action::Drop, .requestPrefix = params, .times = -1}},
         {{params, std::nullopt}, {nop, ack}, {params, std::nullopt}, {params, std::nullopt}}},
        {"only requests that arrive in download mode",
         Mode::Hdlc,
         {{.action = Action::Drop, .inMode = Mode::Download}},
         {{Ping(1), Ping(1)}, {{0x3A}, Bytes{0x3A}}, {nop, std::nullopt}, {nop, ack}}},
        {"faults apply in the order added",
         Mode::Download,
         {{.action = Action::Drop, .requestPrefix = params}, {.action = Action::Replace, .packet = {0x03, 0, 9}}},
         {{params, Bytes{0x03, 0, 9}}, {params, paramsReply}}},
        {"an answer where there was none",
         Mode::Hdlc,
         {{.action = Action::Replace, .inMode = Mode::Hdlc, .requestPrefix = {0x55}, .packet = {0x55, 1, 2, 3, 4}}},
         {{{0x55, 'Z', 'e', 'l', 'q'}, Bytes{0x55, 1, 2, 3, 4}}, {{0x55, 'Z', 'e', 'l', 'q'}, std::nullopt}},
         0x55},
        {"the programmer's answer replaced once",
         Mode::Streaming,
         {{.action = Action::Replace, .inMode = Mode::Streaming, .requestPrefix = {0x09}, .packet = {0x0A, 1, 2, 3, 4}}},
         {{{0x09, 'Z', 'e', 'l', 'q'}, Bytes{0x0A, 1, 2, 3, 4}}, {{0x09, 'Z', 'e', 'l', 'q'}, Bytes{0x0A, 'Z', 'e', 'l', 'q'}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phonesim::PhoneOptions options;
        // The mode must be set before the rig is built, because its constructor starts the phone.
        options.diagMode = c.start;
        PhoneRig rig(options);
        if (c.silentCommand)
            rig.phone.setHandler(c.silentCommand, [](const Bytes&) -> std::optional<Bytes> { return std::nullopt; });
        // Faults are added in table order, and the row about their order depends on it.
        for (const auto& fault : c.faults) rig.phone.addReplyFault(Port::Diag, fault);
        size_t sent = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(::testing::Message() << "step " << sent);
            rig.host->writeFrame(step.request, true);
            // sent goes up before the wait, so this waits until the phone has logged this very
            // request. The short wait for silence below then starts after the request arrived, not
            // while it is still on its way.
            ASSERT_TRUE(rig.phone.waitForRequests(Port::Diag, ++sent, Millis(3000)));
            // An expected answer ends the read as soon as its frame is complete, so the long limit
            // costs time only on failure. Expected silence uses up its whole 80 ms.
            auto frames = Deframe(rig.host->readUntil(Frames(1), step.answer ? Millis(3000) : Millis(80)));
            ASSERT_EQ(frames.size(), step.answer ? 1u : 0u);
            if (!step.answer) continue;
            EXPECT_EQ(frames[0].payload, *step.answer);
            EXPECT_EQ(frames[0].crcOk, step.crcOk);
        }
        // The phone did its work whatever happened to the answers.
        for (const auto& w : rig.phone.ramWrites()) EXPECT_TRUE(w.stored);
    }
}

TEST(PhonesimFaults, DelayedAnswerIsOvertakenByTheNextOne) {
    phonesim::PhoneOptions options;
    options.diagMode = Mode::Download;
    PhoneRig rig(options);
    // Unlike delayReplies, which keeps replies in order, this holds back a single answer and lets
    // later ones pass it.
    rig.phone.addReplyFault(Port::Diag, {.action = Action::Delay, .requestPrefix = {0x0F}, .delay = Millis(200)});
    auto start = Clock::now();
    rig.host->writeFrame(Poke(1), true);
    rig.host->writeFrame({0x07}, true);
    auto frames = Deframe(rig.host->readUntil(Frames(2), Millis(3000)));
    ASSERT_EQ(frames.size(), 2u);
    // The second request's answer comes first, and the held acknowledgement of the write follows.
    EXPECT_EQ(frames[0].payload[0], 0x08);
    EXPECT_EQ(frames[1].payload, Bytes{0x02});
    // The read ends with the second frame, which is the held one, so the time measured covers the
    // 200 ms hold, less 10 ms of slack.
    EXPECT_GE(Clock::now() - start, Millis(190));
    // Only the one answer was held.
    start = Clock::now();
    auto next = Exchange(*rig.host, Poke(2));
    ASSERT_EQ(next.size(), 1u);
    // The limit is below the 200 ms hold, so a fault that fired a second time would fail here.
    EXPECT_LT(Clock::now() - start, Millis(150));
}

TEST(PhonesimFaults, TargetedFaultsOnAtTextAndClearing) {
    testsupport::TestEnv env;
    Phone phone;
    phone.start();
    HostPort modem(phone.linkPath(Port::Modem));
    phone.addReplyFault(Port::Modem, {.action = Action::Replace, .inMode = Mode::At, .requestPrefix = B("ATI"),
                                      .packet = B("\r\nNO CARRIER\r\n")});
    // With times at -1 this fault does not run out; clearReplyFaults below is what ends it.
    phone.addReplyFault(Port::Modem, {.action = Action::Drop, .requestPrefix = B("AT+CBC"), .times = -1});
    // AT commands go out as plain text ended by a carriage return, without frames or a check
    // sequence.
    modem.write("ATI\r");
    EXPECT_EQ(modem.readText("CARRIER\r\n", Millis(3000)), "\r\nNO CARRIER\r\n");
    modem.write("AT+CBC\r");
    // The two requests are ATI and this one. Once it is logged, the quiet that follows is due to
    // the fault and not to a slow phone.
    ASSERT_TRUE(phone.waitForRequests(Port::Modem, 2, Millis(3000)));
    EXPECT_TRUE(modem.readFor(Millis(80)).empty());
    phone.clearReplyFaults(Port::Modem);
    modem.write("AT+CBC\r");
    // The same command is answered in full again, so clearing took effect on a running port.
    EXPECT_EQ(modem.readText("OK\r\n", Millis(3000)), "+CBC: 0,80\r\n\r\nOK\r\n");
}

}  // namespace
