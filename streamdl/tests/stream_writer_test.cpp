// The windowed stream writer against a fake flash programmer: packets and offsets, the window and
// the blocks in flight, the resend after a lost answer, every failure and its one report, statuses
// that only stay until the next acknowledgement, block sizes from the programmer, one transfer per
// process, other ports' frames, and the FIFO and answer classification bounded by each frame.
// Every transfer case runs under the end-user rule, the service rule (FIFO put under the SendCtrl
// mutex) and the service rule with answers delivered from inside the send.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "hdlc_codec.h"
#include "hrx_target.h"
#include "klib_fixture.h"

namespace klibtest {
namespace {

using Call = CallbackLog::Call;
using Fault = StreamProgrammer::Fault;
using streamdl::State;

// The image type that fast() sends. KLIB_STEP_IMAGE_BASE is 12, since types 5 and 6 are expected
// under steps 17 and 18 below, so kStep comes to 15.
constexpr uint8_t kType = 3;
constexpr int kStep = kType + KLIB_STEP_IMAGE_BASE;
// Serves as the limit for waits on another thread and as the stall time in cases that have to end
// for some other reason than a stall.
constexpr milliseconds kLongWait{5000};

// The stream-write packet of count image bytes at offset.
Bytes Packet(const Bytes& image, uint32_t offset, uint32_t count) {
    // Five bytes go before the data: the opcode 0x07 and the offset, lowest byte first. Offset
    // 1024 (0x400) becomes 00 04 00 00. The caller keeps offset + count within the image, as
    // nothing here checks it.
    Bytes packet(5 + size_t{count});
    packet[0] = 0x07;
    for (int i = 0; i < 4; ++i) packet[1 + i] = static_cast<uint8_t>(offset >> (8 * i));
    std::copy_n(image.begin() + offset, count, packet.begin() + 5);
    return packet;
}

// Keeps the order of the calls. A call holds the step, the status, the image bytes acknowledged
// and the running total, in that order, so c[0] picks the step. Needed wherever two transfers
// record into the one log.
std::vector<Call> CallsOfStep(const std::vector<Call>& calls, int step) {
    std::vector<Call> out;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(out), [&](const Call& c) { return c[0] == step; });
    return out;
}

// The statuses of the reports, each run of equal ones given once.
std::vector<int> StatusRuns(const std::vector<Call>& calls) {
    // Statuses 0, 0, 5, 5, 0 give 0, 5, 0. Tests use this where the order of the statuses is fixed
    // but the number of reports under each is not.
    std::vector<int> runs;
    for (const Call& c : calls)
        if (runs.empty() || runs.back() != c[1]) runs.push_back(c[1]);
    return runs;
}

// One way to run each StreamWriter test. serviceLock ends up in the profile's
// fifoPutUnderSendLock, delivery decides how the fake peer hands over answers, and name becomes
// part of the test's name.
struct Rule {
    bool serviceLock;
    Delivery delivery;
    const char* name;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Rule.
// Without it a failing test would show the parameter as raw bytes.
void PrintTo(const Rule& rule, std::ostream* out) { *out << rule.name; }

// Sets up one open port under the rule being tested. The stream values, the profile and the writer
// itself belong to the process, not to this object, so each test sets the values it depends on.
class StreamWriter : public KlibTest, public ::testing::WithParamInterface<Rule> {
protected:
    // The base class comes first because env and peer are used right after it. The profile and the
    // delivery are in place before the port is opened, so everything done on the port runs under
    // the chosen rule.
    void SetUp() override {
        KlibTest::SetUp();
        // The log files go to the current folder.
        previousFolder_ = std::filesystem::current_path();
        // The working folder belongs to the whole process, so the old one is remembered first and
        // put back in TearDown.
        std::filesystem::current_path(env.dir().path());
        setStallTimeout(milliseconds(3000));
        peer.setDelivery(GetParam().delivery);
        h = open(4);
    }
    void TearDown() override {
        // The base class is taken down while the process is still in the test's folder, and only
        // then does the working folder change back.
        KlibTest::TearDown();
        std::filesystem::current_path(previousFolder_);
    }
    // Starts from the current profile and changes two fields, so the other settings survive. The
    // lock rule is written again on each call, which lets a test change the stall time in mid-run
    // without losing its rule.
    void setStallTimeout(milliseconds stall) {
        streamdl::KlibProfile profile = streamdl::CurrentProfile();
        profile.stallTimeout = stall;
        profile.fifoPutUnderSendLock = GetParam().serviceLock;
        streamdl::SetProfile(profile);
    }
    // Puts in place by hand what the Hello reply would otherwise set. SendMBNData_Fast has no
    // parameter for either value and takes both from State().
    static void setStreamValues(uint32_t blockSize, uint16_t window) {
        State().maxBlockSize = blockSize;
        State().windowSize = window;
    }
    // Sends the whole image on h as type kType and records the reports. Returns 1 for a complete
    // transfer and 0 for a failed or refused one. The call blocks until the transfer is over, so
    // tests that act meanwhile run it in std::async.
    int fast(const Bytes& image, uint32_t runningTotal = 0) {
        return SendMBNData_Fast(h, image.data(), static_cast<uint32_t>(image.size()), kType, runningTotal,
                                CallbackLog::Record);
    }
    // After a transfer, whether it succeeded, failed or was refused, the writer must have let go
    // of its port handle and of the hook that takes incoming frames. Either one left behind would
    // affect the next transfer in the process.
    static void expectIdle() {
        EXPECT_EQ(streamdl::SendCtrl_GetHandle(streamdl::Writer().ctrl), nullptr);
        EXPECT_EQ(streamdl::CurrentFrameTaker(), nullptr);
    }

    ResourceContext h = nullptr;

private:
    std::filesystem::path previousFolder_;
};

TEST_P(StreamWriter, TwoAndAHalfBlocksGoOutAtTheirOffsetsAndEveryAnswerIsReported) {
    // 2560 is 1024 + 1024 + 512, so the last block is a short one and its report must stop at 2560
    // instead of 3072.
    const Bytes image = RandomBytes(2560, 7);
    StreamProgrammer programmer(peer, 2560);
    // The 1000 stands for bytes sent before this image. It shows up only in the last value of each
    // report: 1000 + 1024 = 2024 for the first block.
    EXPECT_EQ(fast(image, 1000), 1);
    EXPECT_EQ(programmer.record(), image);
    const auto sent = peer.sent();
    // Has to be an ASSERT, because the loop below indexes three entries.
    ASSERT_EQ(sent.size(), 3u);
    const uint32_t offsets[] = {0, 1024, 2048}, counts[] = {1024, 1024, 512};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].bytes, Packet(image, offsets[i], counts[i])) << i;
        EXPECT_EQ(sent[i].handle, h);
        EXPECT_TRUE(sent[i].leadingFlag);
        EXPECT_EQ(sent[i].timeoutMs, 2500u);
    }
    // Acknowledged offset (never past the size) and running total.
    EXPECT_EQ(CallbackLog::Take(),
              (std::vector<Call>{{kStep, 0, 1024, 2024}, {kStep, 0, 2048, 3048}, {kStep, 0, 2560, 3560}}));
    EXPECT_EQ(sleeper.total, milliseconds(50));
    expectIdle();
}

// The cases show the rule: a window of 0 or above 80 is stored as 80, and the blocks in flight are
// one fewer than the stored window but at least one. So 5 allows 4, and both 2 and 1 allow 1.
TEST_P(StreamWriter, TheWindowLimitsTheBlocksInFlight) {
    // The programmer holds its answers until `limit` blocks are out: a smaller limit stalls, a
    // larger one shows in maxInFlight.
    const struct {
        uint16_t window;
        int limit;
        // What State().windowSize must hold after the transfer, because the corrected window is
        // written back there.
        uint16_t storedAfter;
    } cases[] = {{200, 79, 80}, {0, 79, 80}, {5, 4, 5}, {2, 1, 2}, {1, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        setStreamValues(16, c.window);
        // More than three full windows of 16-byte blocks and a tail of 5 bytes. For a limit of 4
        // that is 16 * 13 + 5 = 213 bytes in 14 packets, enough for the window to move on several
        // times.
        const Bytes image = RandomBytes(16 * (3 * size_t(c.limit) + 1) + 5, c.window);
        StreamProgrammer programmer(peer, static_cast<uint32_t>(image.size()));
        programmer.holdUntilInFlight(c.limit);
        EXPECT_EQ(fast(image), 1);
        EXPECT_EQ(programmer.record(), image);
        EXPECT_EQ(programmer.maxInFlight(), c.limit);
        EXPECT_EQ(State().windowSize.load(), c.storedAfter);
    }
}

// With block 5 unanswered, the next answer names block 6 (0x180) while 0x140 is still awaited.
// That mismatch, not a time-out, is what starts the resend, which is why the image goes on well
// past the faulty block.
TEST_P(StreamWriter, ALostAnswerIsRecoveredByResendingFromTheAcknowledgedBlock) {
    setStreamValues(64, 8);
    const Bytes image = RandomBytes(64 * 20 + 10, 7);
    StreamProgrammer programmer(peer, static_cast<uint32_t>(image.size()));
    programmer.setFault(5 * 64, Fault::DropAnswer);
    programmer.setAnswerDelay(milliseconds(2));  // the programmer writing flash: blocks pile up
    // Logging is switched on before the transfer so that the three files read below exist and
    // cover it from its start line on.
    ASSERT_EQ(KLIB_SetLogging(h, 1), 1);
    EXPECT_EQ(fast(image), 1);
    EXPECT_EQ(programmer.record(), image);

    // Block 5 goes twice, and from its second time on the blocks follow in order.
    const auto offsets = programmer.offsets();
    EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 5u * 64), 2);
    // The inner search finds the first sending of block 5 and the outer one starts just behind it,
    // so again points at the second sending.
    auto again = std::find(std::find(offsets.begin(), offsets.end(), 5u * 64) + 1, offsets.end(), 5u * 64);
    std::vector<uint32_t> resent(again, offsets.end()), expected;
    // From 320 to 1280 in steps of 64, which is 16 offsets. A resend of block 5 alone, or one that
    // went back further than the acknowledged offset, would give another list.
    for (uint32_t at = 5 * 64; at < image.size(); at += 64) expected.push_back(at);
    EXPECT_EQ(resent, expected);
    // A mismatch that the resend cures is not shown to the caller, so each report still carries
    // status 0.
    for (const Call& call : CallbackLog::Take()) EXPECT_EQ(call[1], 0);

    // The 4 in the file names is the port number given to open() in SetUp.
    const std::string tx = testsupport::ReadFile("KLIB_Log_COM_TX_4.txt");
    const std::string rx = testsupport::ReadFile("KLIB_Log_COM_RX_4.txt");
    const std::string cb = testsupport::ReadFile("KLIB_Log_COM_CB_4.txt");
    for (const char* line : {"\nSendMBNData_Fast: partId: 3, size: 1290, block size: 64, windowsize: 8\n",
                             "Sending...\nTime initialized: 0x", "Sending packet: 0x00000140; time: 0x",
                             "\nSending DONE\nTime: 0x"})
        EXPECT_NE(tx.find(line), std::string::npos) << line;
    // 0x140 is block 5 at 5 * 64 = 320, 0x180 is block 6, and 0x500 is the last block at 1280.
    for (const char* line : {"HRX_FifoHandle: block written NAK: 0x00000140 expected, but received 0x00000180",
                             "Address mismatch WAIT FOR SYNC FALSE -> TRUE (HRX_FifoHandle(SendCtrl): 2); time: 0x",
                             "Response handled (HRX_FifoHandle(SendCtrl): 0): 0x00000500; time: 0x"})
        EXPECT_NE(rx.find(line), std::string::npos) << line;
    EXPECT_NE(cb.find("Message put into RxFifo structure (HRX_TargetCB)\n"), std::string::npos);
}

TEST_P(StreamWriter, AFailureEndsTheTransferWithOneReportOfItsStatus) {
    // 20 full blocks and a tail of 10 bytes, so 1290 bytes with the last block at offset 1280.
    constexpr uint32_t kBlock = 64, kSize = kBlock * 20 + 10;
    const struct {
        const char* name;
        uint16_t window;
        std::function<void(StreamProgrammer&)> fault;
        bool sendsFail;
        // Only the lost last answer uses a short stall time: no later answer can arrive to show a
        // mismatch, so the stall alone ends that transfer. The others get kLongWait, so that a
        // stall cannot hide the status they are meant to end with.
        milliseconds stall;
        int status;
        // The counts in the final report. In the time-out and send failure cases the second is the
        // full image size, although fewer bytes were acknowledged; in the others both are the
        // acknowledged offset.
        int itemBytes, totalBytes;
    } cases[] = {
        {"error frame", 8, [](StreamProgrammer& p) { p.setFault(2 * kBlock, Fault::ErrorFrame); }, false,
         kLongWait, KLIB_STRDL_ERR_FATAL_ERROR, 2 * kBlock, 2 * kBlock},
        // The resends keep mismatching: more than window - 1 of them.
        {"offsets keep mismatching", 4, [](StreamProgrammer& p) { p.setFault(3 * kBlock, Fault::WrongOffset, -1); },
         false, kLongWait, KLIB_STRDL_ERR_MSG_ADR_MISMATCH, 3 * kBlock, 3 * kBlock},
        // The answer naming the offset the programmer still expects reads as that block's
        // acknowledgement, so the hole is never filled; the transfer must not end as a success.
        {"a packet lost", 4, [](StreamProgrammer& p) { p.setFault(3 * kBlock, Fault::DropPacket); }, false,
         kLongWait, KLIB_STRDL_ERR_MSG_ADR_MISMATCH, 4 * kBlock, 4 * kBlock},
        {"the last answer lost", 8, [](StreamProgrammer& p) { p.setFault(20 * kBlock, Fault::DropAnswer); }, false,
         milliseconds(150), KLIB_STRDL_ERR_RX_TIMEOUT, 20 * kBlock, kSize},
        {"every send fails", 8, [](StreamProgrammer&) {}, true, kLongWait, KLIB_STRDL_ERR_PACKET_SEND, 0, kSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setStreamValues(kBlock, c.window);
        setStallTimeout(c.stall);
        const Bytes image = RandomBytes(kSize, 7);
        // The peer's list of sent packets grows over all cases, so each case counts from here.
        const size_t sentBefore = peer.sent().size();
        {
            // The programmer lives only in this block, so each case starts with a new one and an
            // empty record.
            StreamProgrammer programmer(peer, kSize);
            c.fault(programmer);
            // Turned back on straight after the transfer, since the peer is shared by the cases
            // that follow.
            peer.sendOk = !c.sendsFail;
            EXPECT_EQ(fast(image), 0);
            peer.sendOk = true;
        }
        const auto calls = CallsOfStep(CallbackLog::Take(), kStep);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), (Call{kStep, c.status, c.itemBytes, c.totalBytes}));
        // Together with the check above this proves there is a single failure report and that
        // nothing follows it.
        for (size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i][1], 0) << i;
        if (c.sendsFail) {
            EXPECT_EQ(peer.sent().size() - sentBefore, 11u);  // the first try and ten more
        }
        expectIdle();
    }
}

// The link reports a packet unsent that the programmer answered all the same (it cannot have
// written it): that answer is no acknowledgement, even of the image's last block.
TEST_P(StreamWriter, ABlockAnsweredWhileItsSendFailedIsNeverTakenAsWritten) {
    // With 6 * 64 + 10 = 394 bytes the last block starts at 384. If its answer were believed, the
    // acknowledged offset would reach the end of the image and the transfer would look complete.
    constexpr uint32_t kBlock = 64;
    const struct {
        const char* name;
        uint32_t size, failing;
    } cases[] = {{"the last block", kBlock * 6 + 10, kBlock * 6}, {"a middle block", kBlock * 6 + 10, kBlock * 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setStreamValues(kBlock, 8);
        const Bytes image = RandomBytes(c.size, 7);
        {
            StreamProgrammer programmer(peer, c.size);
            // Runs as part of the send and decides what the link reports for that packet. It reads
            // the offset back from bytes 1 to 4, lowest byte first, and fails just the packet at
            // c.failing.
            peer.sendResult = [&c](const SentRequest& request) {
                uint32_t offset = 0;
                for (int i = 0; i < 4; ++i) offset |= uint32_t{request.bytes.at(1 + i)} << (8 * i);
                if (offset != c.failing) return true;
                // The answer is taken (or thrown away) before the link says the send failed.
                streamdl::SendCtrl& ctrl = streamdl::Writer().ctrl;
                // Gives the answer time to be handled before the failure is returned, which is the
                // order that could wrongly count as success. The loop ends early if the block gets
                // acknowledged or the transfer stops, and after kLongWait in any case.
                for (const auto until = std::chrono::steady_clock::now() + kLongWait;
                     std::chrono::steady_clock::now() < until;) {
                    {
                        // ackOffset and stop are changed by other code under this mutex. The inner
                        // braces release it before the sleep; holding it on would keep the answer
                        // from being handled at all.
                        std::lock_guard lock(ctrl.mutex);
                        if (ctrl.ackOffset > offset || ctrl.stop) break;
                    }
                    std::this_thread::sleep_for(milliseconds(1));
                }
                return false;
            };
            EXPECT_EQ(fast(image), 0);
            // The hook refers to this case's entry, so it is removed before the next case and
            // before the peer outlives the table.
            peer.sendResult = nullptr;
        }
        std::vector<Call> failures;
        for (const Call& call : CallsOfStep(CallbackLog::Take(), kStep))
            if (call[1] != 0) failures.push_back(call);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0][1], KLIB_STRDL_ERR_MSG_ADR_MISMATCH);
        expectIdle();
    }
}

// The extra frame comes at block 2, so the runs are 0 for the reports before it, the frame's
// status, and 0 again once a block is acknowledged. Unlike an error frame, neither kind ends the
// transfer.
TEST_P(StreamWriter, LogAndUnknownFramesStayInTheReportsUntilTheNextAcknowledgement) {
    const struct {
        Fault fault;
        int status;
    } cases[] = {{Fault::LogFrame, KLIB_STRDL_ERR_LOG_MSG}, {Fault::UnknownFrame, KLIB_STRDL_ERR_MSG_NOT_HANDLED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        setStreamValues(64, 8);
        const Bytes image = RandomBytes(64 * 12 + 3, 7);
        StreamProgrammer programmer(peer, static_cast<uint32_t>(image.size()));
        programmer.setFault(2 * 64, c.fault);
        EXPECT_EQ(fast(image), 1);
        EXPECT_EQ(programmer.record(), image);
        EXPECT_EQ(StatusRuns(CallbackLog::Take()), (std::vector<int>{0, c.status, 0}));
    }
}

TEST_P(StreamWriter, TheProgrammersBlockSizeIsMadeSafeForTheLink) {
    const struct {
        uint32_t announced, used;
        bool flags;  // every byte needs escaping
    } cases[] = {{0, 1024, false}, {4000, streamdl::kMaxStreamBlockSize, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        setStreamValues(c.announced, 8);
        // Two full blocks and 7 bytes give three packets whatever the block size, so the packet
        // sizes reveal which size was really used.
        Bytes image = RandomBytes(2 * size_t{c.used} + 7, 7);
        // The flag byte has to be escaped inside a frame, which doubles it. Filling the image with
        // it makes the largest block as long on the wire as data can make it.
        if (c.flags) std::fill(image.begin(), image.end(), hdlc::kFlag);
        const size_t sentBefore = peer.sent().size();
        StreamProgrammer programmer(peer, static_cast<uint32_t>(image.size()));
        EXPECT_EQ(fast(image), 1);
        EXPECT_EQ(programmer.record(), image);
        const auto sent = peer.sent();
        ASSERT_EQ(sent.size() - sentBefore, 3u);
        const size_t sizes[] = {5 + size_t{c.used}, 5 + size_t{c.used}, 5 + 7};
        for (size_t i = 0; i < 3; ++i) {
            const Bytes& packet = sent[sentBefore + i].bytes;
            EXPECT_EQ(packet.size(), sizes[i]);
            // EncodeFrame gives back nothing when the result would be too long for a frame.
            EXPECT_FALSE(hdlc::EncodeFrame(packet, true).empty()) << "packet " << i << " does not fit a frame";
        }
    }
}

TEST(StreamBlockSize, ZeroBecomes1024AndNoBlockOutgrowsAFrame) {
    // The limit is pinned from both sides below: 2 * (5 + kMax + 2) must fit in kMaxStuffed and 2
    // * (5 + kMax + 3) must not. The 5 is opcode and offset, the 2 the check sequence, and the
    // factor 2 the escaping.
    constexpr uint32_t kMax = streamdl::kMaxStreamBlockSize;
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1024},       {1, 1},           {1024, 1024},   {kMax, kMax},
                                                   {kMax + 1, kMax}, {4000, kMax},    {UINT32_MAX, kMax}};
    for (const auto& [announced, used] : cases) EXPECT_EQ(streamdl::UsableBlockSize(announced), used) << announced;
    // The largest block fits even when all of it, its offset and its check sequence are escaped...
    const Bytes worst(5 + size_t{kMax}, hdlc::kFlag);
    EXPECT_LE(2 * (worst.size() + 2), hdlc::kMaxStuffed);
    EXPECT_FALSE(hdlc::EncodeFrame(worst, true).empty());
    // ...and one byte more would not always.
    EXPECT_GT(2 * (worst.size() + 1 + 2), hdlc::kMaxStuffed);
}

// KLIB_SendWindowed takes the window as given and refuses 0, whereas SendMBNData_Fast turns a
// stored 0 into 80. No programmer is attached during the loop, as no packet may go out.
TEST_P(StreamWriter, RefusedTransfersReportTheirStatusAndSendNothing) {
    const Bytes image = RandomBytes(300, 7);
    const struct {
        const char* name;
        bool noHandle;
        uint16_t window;
        bool flushOk;
        int status;
    } cases[] = {
        {"window 0", false, 0, true, KLIB_STRDL_ERR_WRONG_WINDOW_SIZE},
        {"no handle", true, 8, true, KLIB_STRDL_ERR_NO_HANDLE_GIVEN},
        {"queue not emptied", false, 8, false, KLIB_STRDL_ERR_CLR_CMD_QUEUE_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.flushOk = c.flushOk;
        EXPECT_EQ(KLIB_SendWindowed(c.noHandle ? nullptr : h, image.data(), 300, 64, c.window, kType, 5,
                                    CallbackLog::Record, 0),
                  0);
        peer.flushOk = true;
        // One report with both byte counts 0, so a refusal looks to the caller like a transfer
        // that failed before its first block.
        EXPECT_EQ(CallbackLog::Take(), (std::vector<Call>{{kStep, c.status, 0, 0}}));
        EXPECT_TRUE(peer.sent().empty());
        expectIdle();
    }
    // None of them kept the process's transfer.
    StreamProgrammer programmer(peer, 300);
    // Only one transfer may run in the process at a time, so a refusal that kept its claim would
    // make this one fail.
    EXPECT_EQ(fast(image), 1);
    EXPECT_EQ(programmer.record(), image);
}

TEST_P(StreamWriter, ASecondTransferWhileOneRunsIsRefusedAndTheFirstGoesOn) {
    setStreamValues(64, 4);
    const Bytes image = RandomBytes(64 * 10, 7), second = RandomBytes(100, 2);
    ResourceContext other = open(5);
    StreamProgrammer programmer(peer, static_cast<uint32_t>(image.size()));
    // Without answers the first transfer stays in the middle of its work. The refusals have to
    // come back within the 3000 ms stall time from SetUp, or the first transfer would time out.
    programmer.pause();
    auto first = std::async(std::launch::async, [&] { return fast(image); });
    // A window of 4 lets 3 blocks out, so the third packet shows that the transfer has started and
    // is now waiting.
    ASSERT_TRUE(programmer.waitForPackets(3, kLongWait));  // the window is full
    // Tried on another port and on the busy one, because the limit holds for the process and not
    // for a port. Types 5 and 6 keep the two refusals apart from each other and from the first
    // transfer.
    for (const auto& [port, type] : {std::pair{other, uint8_t{5}}, std::pair{h, uint8_t{6}}})
        EXPECT_EQ(SendMBNData_Fast(port, second.data(), 100, type, 0, CallbackLog::Record), 0);
    programmer.resume();
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(programmer.record(), image);
    const auto calls = CallbackLog::Take();
    EXPECT_EQ(CallsOfStep(calls, 5 + KLIB_STEP_IMAGE_BASE), (std::vector<Call>{{17, 653, 0, 0}}));
    EXPECT_EQ(CallsOfStep(calls, 6 + KLIB_STEP_IMAGE_BASE), (std::vector<Call>{{18, 653, 0, 0}}));
    const auto mine = CallsOfStep(calls, kStep);
    EXPECT_EQ(StatusRuns(mine), std::vector<int>{0});
    // 640 bytes in blocks of 64 give 10 acknowledgements, one report each; the refused calls added
    // none to this step.
    EXPECT_EQ(mine.size(), 10u);
    expectIdle();
}

TEST_P(StreamWriter, OtherPortsFramesAreLeftToTheDecoder) {
    setStreamValues(64, 4);
    const Bytes image = RandomBytes(64 * 6, 7);
    ResourceContext other = open(5);
    peer.SetCallBacks(other, asyncCallbackFunction);
    // Both ports are made ready for the decoder in the same way, so any difference in what happens
    // to their frames comes from the running transfer alone.
    for (ResourceContext port : {h, other})
        streamdl::FindSlot(port)->Update([](streamdl::PortFields& f) {
            f.mode = KLIB_MODE_STREAMING;
            f.expectedReply = 0x0A;
        });
    StreamProgrammer programmer(peer, static_cast<uint32_t>(image.size()));
    programmer.pause();
    auto first = std::async(std::launch::async, [&] { return fast(image); });
    ASSERT_TRUE(programmer.waitForPackets(3, kLongWait));
    const Bytes nop = Frame({0x0A, 1, 2, 3, 4}), written = Frame({0x08, 0, 0, 0, 0});
    // Returning false means the frame was not taken and is left for the decoder. The two
    // deliveries that follow check the same thing over the whole receive path.
    EXPECT_FALSE(streamdl::HRX_TargetCB(static_cast<uint32_t>(nop.size()), nop.data(), other, false));
    peer.deliver(other, nop);
    peer.deliver(other, written);
    peer.drain();
    EXPECT_TRUE(fields(other).ack);
    // The second frame reports offset 0 as written, so the field changes to 0 only if the decoder
    // of that port really saw it.
    EXPECT_EQ(fields(other).lastWrittenAddress, 0u);
    programmer.resume();
    EXPECT_EQ(first.get(), 1);
    // The transfer's own answers never reached the decoder; once it is over, the port's frames do.
    EXPECT_EQ(fields(h).lastWrittenAddress, 0xFFFFu);
    // The same frame that the transfer would have kept for itself now changes the port's field, so
    // the hook was removed at the end.
    peer.deliver(h, written);
    peer.drain();
    EXPECT_EQ(fields(h).lastWrittenAddress, 0u);
}

// The last argument names the tests. GoogleTest allows only letters, digits and underscores there
// and needs the names to be unique.
INSTANTIATE_TEST_SUITE_P(Rules, StreamWriter,
                         ::testing::Values(Rule{false, Delivery::Thread, "EndUser"},
                                           Rule{true, Delivery::Thread, "Service"},
                                           Rule{true, Delivery::Inline, "ServiceInline"}),
                         [](const ::testing::TestParamInfo<Rule>& info) { return std::string(info.param.name); });

TEST(StreamWriterFifo, NSlotsHoldNMinusOneMessagesEachCutTo255BytesAndPadded) {
    streamdl::RxFifo fifo;
    // Three slots hold two messages. One slot stays unused, which is how a full ring can be told
    // from an empty one.
    fifo.Create(3);
    const Bytes big(300, 0xAB), small{0x0A, 0x01};
    EXPECT_TRUE(fifo.Put(big.data(), big.size()));
    EXPECT_TRUE(fifo.Put(small.data(), small.size()));
    EXPECT_FALSE(fifo.Put(small.data(), small.size()));  // full: dropped
    streamdl::RxFifoMessage m;
    ASSERT_TRUE(fifo.Get(m));
    EXPECT_EQ(m.length, 255);
    EXPECT_TRUE(std::all_of(m.bytes.begin(), m.bytes.end(), [](uint8_t b) { return b == 0xAB; }));
    EXPECT_TRUE(fifo.Put(small.data(), small.size()));
    EXPECT_FALSE(fifo.Put(small.data(), small.size()));
    // Around the ring: the slot that held the long frame gets a short one, zero-padded.
    ASSERT_TRUE(fifo.Get(m) && fifo.Get(m));
    EXPECT_TRUE(fifo.Put(small.data(), small.size()));
    ASSERT_TRUE(fifo.Get(m));
    EXPECT_EQ(m.length, 2);
    EXPECT_EQ(m.bytes[1], 0x01);
    // The 0xAB bytes of the long frame must be gone. Leftovers behind a short frame could
    // otherwise be read as part of its offset.
    EXPECT_TRUE(std::all_of(m.bytes.begin() + 2, m.bytes.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(fifo.Get(m));
    EXPECT_TRUE(fifo.IsEmpty());
}

TEST(StreamWriterFifo, EachAnswerIsClassifiedWithinItsOwnBytes) {
    const struct {
        // The first is the offset whose answer is awaited, the second the end of what has been
        // sent. An answer counts as an acknowledgement only if it names the first and lies below
        // the second.
        uint32_t acknowledged, sentEnd;
        Bytes message;
        int verdict;
        // block says that the frame is a block answer by its opcode, even if it is too short.
        // sentBlock says that it names an offset below sentEnd, so a mismatch can still set it, as
        // offset 0 does with 0x400 awaited.
        bool block, sentBlock;
    } cases[] = {
        {0x400, 0x800, {0x08, 0x00, 0x04, 0x00, 0x00}, streamdl::kHrxAcknowledged, true, true},
        {0x400, 0x800, {0x08, 0x00, 0x00, 0x00, 0x00}, streamdl::kHrxMismatch, true, true},
        // The block at the acknowledged offset, or one past it, was never sent: no acknowledgement.
        {0x400, 0x400, {0x08, 0x00, 0x04, 0x00, 0x00}, streamdl::kHrxMismatch, true, false},
        {0x400, 0x800, {0x08, 0x00, 0x08, 0x00, 0x00}, streamdl::kHrxMismatch, true, false},
        {0, 0x400, {0x08, 0x00}, streamdl::kHrxNotHandled, true, false},  // too short, whatever the padding says
        {0, 0, {0x0A, 0, 0, 0, 0}, streamdl::kHrxNop, false, false},
        {0, 0, {0x0D, 0, 0, 0, 5}, streamdl::kHrxFatal, false, false},
        {0, 0, {0x0D}, streamdl::kHrxFatal, false, false},
        {0, 0, {0x0E, 'x', 'y'}, streamdl::kHrxLogMessage, false, false},
        {0, 0, {0x55, 1}, streamdl::kHrxNotHandled, false, false},
    };
    // HRX_FifoHandle reads from the process's one FIFO but takes the control data as a parameter,
    // so a local SendCtrl is enough here and no transfer has to run.
    streamdl::StreamWriterState& writer = streamdl::Writer();
    streamdl::SendCtrl ctrl;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int{c.message[0]} << " " << c.message.size() << " sent to " << c.sentEnd);
        // A new FIFO for each case, so a message left by a failed case cannot be classified in the
        // next one.
        writer.fifo.Create(4);
        ctrl.ackOffset = c.acknowledged;
        ctrl.sentEnd = c.sentEnd;
        ASSERT_TRUE(writer.fifo.Put(c.message.data(), c.message.size()));
        streamdl::HrxAnswer answer;
        EXPECT_EQ(streamdl::HRX_FifoHandle(ctrl, false, &answer), c.verdict);
        EXPECT_EQ(answer.block, c.block);
        EXPECT_EQ(answer.sentBlock, c.sentBlock);
        EXPECT_TRUE(streamdl::HRX_FifoIsEmpty());
    }
    EXPECT_EQ(streamdl::HRX_FifoHandle(ctrl, false), streamdl::kHrxNotHandled);  // nothing there
}


// Frames that answer no block (log lines, no-operation answers, unknown or unreadable ones) never
// stand for progress: a programmer that keeps sending them while the last answer never comes
// still fails the transfer after the stall time instead of holding it open for as long as it talks.
TEST_P(StreamWriter, FramesThatAnswerNoBlockNeverHoldOffTheStall) {
    // A frame every 40 ms means about seven within each stall time. If any of them restarted the
    // stall clock, the transfer would still be running after 3000 ms.
    constexpr milliseconds kStall{300}, kFloodFor{3000}, kEvery{40};
    constexpr uint32_t kBlock = 64, kSize = kBlock * 4;
    // A log line, a no-operation answer, an unknown opcode, and a block answer too short to hold
    // an offset.
    const Bytes floods[] = {Frame({0x0E, 'b', 'u', 's', 'y', '\n'}), Frame({0x0A, 'Z', 'e', 'l', 'q'}),
                            Frame({0x55, 1, 2}), Frame({0x08, 0x00})};
    for (const Bytes& flood : floods) {
        SCOPED_TRACE(int{flood[0]});
        setStreamValues(kBlock, 8);
        setStallTimeout(kStall);
        const Bytes image = RandomBytes(kSize, 7);
        StreamProgrammer programmer(peer, kSize);
        // Block 3 at offset 192 is the last of the four, so once its answer is lost no real answer
        // follows.
        programmer.setFault(3 * kBlock, Fault::DropAnswer);
        const auto start = std::chrono::steady_clock::now();
        auto transfer = std::async(std::launch::async, [&] { return fast(image); });
        // wait_for both spaces the frames and notices the end of the transfer. The time limit
        // keeps the loop finite if the stall never comes.
        while (transfer.wait_for(kEvery) != std::future_status::ready &&
               std::chrono::steady_clock::now() - start < kFloodFor)
            peer.deliver(h, flood);
        EXPECT_EQ(transfer.get(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kFloodFor);
        // Frames delivered near the end may still be on their way, so they are used up before the
        // log is read and the next case begins.
        peer.drain();
        const auto calls = CallsOfStep(CallbackLog::Take(), kStep);
        ASSERT_FALSE(calls.empty());
        // Three blocks were acknowledged, so 192 bytes, while the total names all 256.
        EXPECT_EQ(calls.back(), (Call{kStep, KLIB_STRDL_ERR_RX_TIMEOUT, 3 * kBlock, kSize}));
        expectIdle();
    }
}

}  // namespace
}  // namespace klibtest
