// The flash programmer's streaming protocol: every request and its exact reply, the Hello
// layout, images written, resent and recorded, the window the host keeps, refused opens, reset,
// unsolicited frames, the link rate and faults aimed at one block.
#include <gtest/gtest.h>

#include "phone_rig.h"
#include "programmer_requests.h"

namespace {

using namespace phonesim_test;
using phonesim::ImageEvent;
using phonesim::Mode;
using phonesim::Phone;
using phonesim::Port;
using phonesim::ProgrammerParams;
using phonesim::ReplyFault;
using Clock = std::chrono::steady_clock;

const std::string kHostText = "Zelq fast download protocol host";

Bytes Hello(uint8_t feature = 9) {
    Bytes r(1 + kHostText.size() + 3, 0x03);
    r[0] = 0x01;
    std::copy(kHostText.begin(), kHostText.end(), r.begin() + 1);
    r.back() = feature;
    return r;
}
Bytes Written(uint32_t offset) { return AtOffset(0x08, offset); }
Bytes Open(uint8_t type, const Bytes& header = {}) {
    Bytes r;
    r.reserve(2 + header.size());
    r.push_back(0x1B);
    r.push_back(type);
    r.insert(r.end(), header.begin(), header.end());
    return r;
}
Bytes Error(uint8_t command, uint8_t code) { return {0x0D, command, 0x00, 0x00, code}; }
// Bytes that differ from block to block and hold flags and escapes.
Bytes Pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 8));
    return b;
}

phonesim::PhoneOptions StartStreaming() {
    phonesim::PhoneOptions o;
    o.diagMode = Mode::Streaming;
    return o;
}

// A phone whose diagnostic port runs the programmer from the start.
struct Programmer : PhoneRig {
    explicit Programmer(ProgrammerParams params = {}) : PhoneRig(StartStreaming()) {
        phone.setProgrammer(std::move(params));
    }
    // As the host sends them: a flag before every frame; one answer expected.
    Bytes ask(const Bytes& request) {
        host->writeFrame(request, true);
        auto frames = Deframe(host->readUntil(Frames(1), Millis(3000)));
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? Bytes{} : frames[0].payload;
    }
    // Several requests in one write; the payloads of the first count answers.
    std::vector<Bytes> burst(const std::vector<Bytes>& requests, size_t count, Millis timeout = Millis(3000)) {
        Bytes wire;
        for (const auto& r : requests) {
            const Bytes frame = hdlc::EncodeFrame(r, true);
            wire.insert(wire.end(), frame.begin(), frame.end());
        }
        host->write(wire);
        std::vector<Bytes> out;
        for (auto& f : Deframe(host->readUntil(Frames(count), timeout))) out.push_back(f.payload);
        return out;
    }
};

TEST(PhonesimStreaming, RequestsAndTheirExactReplies) {
    ProgrammerParams params;
    params.unknownCode = 0x21;
    params.badRequestCode = 0x22;
    params.noImageCode = 0x23;
    Programmer f(params);
    Bytes shortHello = Hello();
    shortHello.pop_back();
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;
    };
    const Case cases[] = {
        {"no operation", {0x09, 'Z', 'e', 'l', 'q'}, {0x0A, 'Z', 'e', 'l', 'q'}},
        {"no operation cut short", {0x09, 'Z'}, Error(0x09, 0x22)},
        {"Hello cut short", shortHello, Error(0x01, 0x22)},
        {"security mode", {0x17, 0x01}, {0x18}},
        {"security mode with a tail", {0x17, 0x01, 0x00}, Error(0x17, 0x22)},
        {"partition table", {0x19, 0x01, 0xAA, 0x7E, 0x7D}, {0x1A, 0x00}},
        {"partition table without its override byte", {0x19}, Error(0x19, 0x22)},
        {"stream write with no image open", Write(0, {1}), Error(0x07, 0x23)},
        {"close with no image open", {0x15}, {0x16}},
        {"open a type without a header", Open(1), {0x1C, 0x00}},
        {"open a type without a header, with one", Open(2, {1}), Error(0x1B, 0x22)},
        {"open without a type", {0x1B}, Error(0x1B, 0x22)},
        {"stream write", Write(0, {0x11, 0x7E}), Written(0)},
        {"stream write of nothing", Write(0x400, {}), Written(0x400)},
        {"stream write with a 32-bit offset", Write(0x01020304, {0x22}), Written(0x01020304)},
        {"stream write past the largest image", Write(params.maxImageSize, {0x33}), Error(0x07, 0x22)},
        {"stream write cut short", {0x07, 0x00, 0x00, 0x00}, Error(0x07, 0x22)},
        {"close with a tail", {0x15, 0x00}, Error(0x15, 0x22)},
        {"close", {0x15}, {0x16}},
        {"open a type with a header", Open(5, {0xDE, 0xAD}), {0x1C, 0x00}},
        {"open a type 6 with an empty header", Open(6), {0x1C, 0x00}},
        {"reset with a tail", {0x0B, 0x00}, Error(0x0B, 0x22)},
        {"the boot loader's no operation", {0x06}, Error(0x06, 0x21)},
        {"unknown request", {0x55, 1, 2}, Error(0x55, 0x21)},
    };
    for (const auto& c : cases) EXPECT_EQ(f.ask(c.request), c.reply) << c.name;

    const auto record = f.phone.programmerRecord();
    EXPECT_EQ(record.securityMode, std::optional<uint8_t>(1));
    EXPECT_EQ(record.overrideByte, std::optional<uint8_t>(1));
    EXPECT_EQ(record.partitionTable, (Bytes{0xAA, 0x7E, 0x7D}));
    EXPECT_EQ(record.hellos, 0);
    ASSERT_EQ(record.images.size(), 3u);
    EXPECT_EQ(record.images[0].type, 1);
    EXPECT_TRUE(record.images[0].closed);
    EXPECT_EQ(record.images[0].writes, 3u);
    EXPECT_EQ(record.images[0].data.size(), 0x01020305u);
    EXPECT_FALSE(record.images[0].whole);
    EXPECT_EQ(record.images[0].data[1], 0x7E);
    EXPECT_EQ(record.images[0].data[2], 0xFF);  // never written
    EXPECT_EQ(record.images[0].data[0x01020304], 0x22);
    EXPECT_EQ(record.images[1].header, (Bytes{0xDE, 0xAD}));
    EXPECT_TRUE(record.images[2].header.empty());
    const std::vector<ImageEvent> events{{ImageEvent::Kind::Close, -1}, {ImageEvent::Kind::Open, 0},
                                         {ImageEvent::Kind::Close, 0}, {ImageEvent::Kind::Open, 1},
                                         {ImageEvent::Kind::Open, 2}};
    EXPECT_EQ(record.events, events);
    EXPECT_EQ(record.largestWrite, 2u);
    EXPECT_EQ(f.phone.mode(Port::Diag), Mode::Streaming);
}

TEST(PhonesimStreaming, HelloAnswerCarriesTheParamsAtTheirBytes) {
    for (const std::string name : {"NAND-XYZ", ""}) {
        ProgrammerParams params;
        params.version = 2;
        params.compatVersion = 1;
        params.maxBlockSize = 0x00012345;
        params.window = 0x1234;
        params.flashName = name;
        Programmer f(params);
        const Bytes reply = f.ask(Hello(0x5A));
        const size_t n = name.size();
        ASSERT_EQ(reply.size(), 47 + n) << name;
        EXPECT_EQ(reply[0], 0x02);
        EXPECT_EQ(S(Bytes(reply.begin() + 1, reply.begin() + 33)), kHostText);
        EXPECT_EQ(reply[33], 2);
        EXPECT_EQ(reply[34], 1);
        EXPECT_EQ(Bytes(reply.begin() + 35, reply.begin() + 39), (Bytes{0x45, 0x23, 0x01, 0x00}));
        EXPECT_EQ(Bytes(reply.begin() + 39, reply.begin() + 43), Bytes(4, 0));
        EXPECT_EQ(reply[43], n);
        EXPECT_EQ(reply[44], 0x5A);
        EXPECT_EQ(S(Bytes(reply.begin() + 45, reply.begin() + 45 + static_cast<long>(n))), name);
        EXPECT_EQ(reply[45 + n], 0x12);
        EXPECT_EQ(reply[46 + n], 0x34);
        const auto record = f.phone.programmerRecord();
        EXPECT_EQ(record.hellos, 1);
        EXPECT_EQ(record.hello, Hello(0x5A));
    }
}

TEST(PhonesimStreaming, ImagesAreRecordedInOrderAndResendsLeaveThemExact) {
    Programmer f;
    const size_t block = 1024;
    const Bytes image = Pattern(4 * block + 100, 3);
    auto blockAt = [&](size_t i) {
        const size_t from = i * block, to = std::min(image.size(), from + block);
        return Write(static_cast<uint32_t>(from), Bytes(image.begin() + static_cast<long>(from), image.begin() + static_cast<long>(to)));
    };
    EXPECT_EQ(f.ask(Open(4, {0x48, 0x44, 0x52})), (Bytes{0x1C, 0x00}));
    // Blocks 0 to 3 go out, the host resynchronises on block 1 and sends from there again, with a
    // spoiled copy of block 2 first corrected by the resend.
    Bytes spoiled = blockAt(2);
    spoiled[100] ^= 0xFF;
    auto answers = f.burst({blockAt(0), blockAt(1), spoiled, blockAt(3), blockAt(1), blockAt(2), blockAt(3), blockAt(4)}, 8);
    const uint32_t offsets[] = {0, 1024, 2048, 3072, 1024, 2048, 3072, 4096};
    ASSERT_EQ(answers.size(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(answers[i], Written(offsets[i])) << i;
    EXPECT_EQ(f.ask({0x15}), Bytes{0x16});

    // A second image, then one left open while another is opened: the writes go to the newest.
    const Bytes amss = Pattern(3000, 9);
    EXPECT_EQ(f.ask(Open(7)), (Bytes{0x1C, 0x00}));
    EXPECT_EQ(f.ask(Write(0, Bytes(amss.begin(), amss.begin() + 2000))), Written(0));
    EXPECT_EQ(f.ask(Open(3)), (Bytes{0x1C, 0x00}));
    EXPECT_EQ(f.ask(Write(0, amss)), Written(0));
    EXPECT_EQ(f.ask({0x15}), Bytes{0x16});

    const auto record = f.phone.programmerRecord();
    ASSERT_EQ(record.images.size(), 3u);
    const auto& first = record.images[0];
    EXPECT_EQ(first.type, 4);
    EXPECT_EQ(first.header, (Bytes{0x48, 0x44, 0x52}));
    EXPECT_EQ(first.status, 0);
    EXPECT_TRUE(first.closed);
    EXPECT_TRUE(first.whole);
    EXPECT_EQ(first.data, image);
    EXPECT_EQ(first.writes, 8u);
    EXPECT_EQ(first.resends, 3u);
    EXPECT_EQ(record.images[1].type, 7);
    EXPECT_FALSE(record.images[1].closed);
    EXPECT_EQ(record.images[1].data, Bytes(amss.begin(), amss.begin() + 2000));
    EXPECT_EQ(record.images[2].type, 3);
    EXPECT_TRUE(record.images[2].closed);
    EXPECT_EQ(record.images[2].data, amss);
    EXPECT_EQ(record.largestWrite, 3000u);
    const std::vector<ImageEvent> events{{ImageEvent::Kind::Open, 0}, {ImageEvent::Kind::Close, 0},
                                         {ImageEvent::Kind::Open, 1}, {ImageEvent::Kind::Open, 2},
                                         {ImageEvent::Kind::Close, 2}};
    EXPECT_EQ(record.events, events);

    f.phone.clearProgrammerRecord();
    EXPECT_TRUE(f.phone.programmerRecord().images.empty());
    EXPECT_EQ(f.phone.maxOutstanding(), 0u);
}

// The dump's digest of an image covers it from offset 0 to its end as the host wrote it, with the
// bytes never written read as FF: between runs, before the first one, and over holes longer than
// one piece of the digest's input.
TEST(PhonesimStreaming, TheDumpDigestsEachImageWithItsHolesReadAsFF) {
    Programmer f;
    ASSERT_EQ(f.ask(Open(9)), (Bytes{0x1C, 0x00}));
    EXPECT_EQ(f.ask(Write(200000, B("xyz"))), Written(200000));
    EXPECT_EQ(f.ask(Write(0, B("abc"))), Written(0));
    ASSERT_EQ(f.ask(Open(9)), (Bytes{0x1C, 0x00}));
    EXPECT_EQ(f.ask(Write(70000, {0x7E, 0x7D})), Written(70000));
    ASSERT_EQ(f.ask(Open(9)), (Bytes{0x1C, 0x00}));  // nothing written

    const std::string dumpDir = f.env.dir() / "dump";
    f.phone.dump(dumpDir);
    const std::string state = testsupport::ReadFile(dumpDir + "/state.txt");
    for (const char* line : {
             "image0 type=9 header=0 size=200003 status=0 whole=0 closed=0 "
             "sha256=79f2a3e46558016189026586d3d84385883b7ad71befe916c116dfae2de73b4c\n",
             "image1 type=9 header=0 size=70002 status=0 whole=0 closed=0 "
             "sha256=5c5b15cd115d9abad21d5e8c023a537b8e3d9666c9c8abf57759def5120c6dc7\n",
             "image2 type=9 header=0 size=0 status=0 whole=1 closed=0 "
             "sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n",
         })
        EXPECT_NE(state.find(line), std::string::npos) << line << state;
}

// A write is in flight from when the phone takes it until its answer is written; with a slow
// flash the answers come one latency apart, so a burst keeps them all in flight at once.
TEST(PhonesimStreaming, WritesBeyondTheWindowAreCounted) {
    ProgrammerParams params;
    params.window = 4;
    params.blockLatency = std::chrono::milliseconds(25);
    Programmer f(params);
    ASSERT_EQ(f.ask(Open(1)), (Bytes{0x1C, 0x00}));
    const auto start = Clock::now();
    auto answers = f.burst({Write(0, {1}), Write(1, {2}), Write(2, {3})}, 3);
    EXPECT_GE(Clock::now() - start, Millis(70));  // three latencies, one after another
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2], Written(2));
    EXPECT_EQ(f.phone.maxOutstanding(), 3u);
    EXPECT_EQ(f.phone.windowOverruns(), 0);
    // A request that is no write waits behind the flash as well.
    answers = f.burst({Write(3, {4}), {0x09, 'Z', 'e', 'l', 'q'}}, 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], Written(3));

    answers = f.burst({Write(4, {5}), Write(5, {6}), Write(6, {7}), Write(7, {8})}, 4);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(f.phone.maxOutstanding(), 4u);
    EXPECT_EQ(f.phone.windowOverruns(), 1);

    // The host's sender uses 80 for a window of 0, and keeps one in flight at a window of 1.
    f.phone.clearProgrammerRecord();
    for (uint16_t window : {0, 1}) {
        params.window = window;
        params.blockLatency = {};
        f.phone.setProgrammer(params);
        ASSERT_EQ(f.ask(Open(1)), (Bytes{0x1C, 0x00}));
        EXPECT_EQ(f.ask(Write(0, {1})), Written(0));
        EXPECT_EQ(f.phone.windowOverruns(), 0) << window;
    }
}

TEST(PhonesimStreaming, RefusedFirstOpenAndPartitionTableStatus) {
    ProgrammerParams params;
    params.refuseFirstOpen = true;
    params.firstOpenStatus = 3;
    params.partitionStatus = 2;
    Programmer f(params);
    EXPECT_EQ(f.ask({0x19, 0x00, 0x01}), (Bytes{0x1A, 0x02}));
    EXPECT_EQ(f.ask(Open(5, {0x01})), (Bytes{0x1C, 0x03}));
    EXPECT_EQ(f.ask(Write(0, {0x55})), Error(0x07, 0x03));
    EXPECT_EQ(f.ask(Open(5, {0x01})), (Bytes{0x1C, 0x00}));
    EXPECT_EQ(f.ask(Write(0, {0x55})), Written(0));
    // A refused open leaves the open image as it was.
    params.openStatus = 4;
    f.phone.setProgrammer(params);
    EXPECT_EQ(f.ask(Open(6, {0x02})), (Bytes{0x1C, 0x04}));
    EXPECT_EQ(f.ask(Write(1, {0x66})), Written(1));

    const auto record = f.phone.programmerRecord();
    EXPECT_EQ(record.partitionTable, Bytes{0x01});
    ASSERT_EQ(record.images.size(), 3u);
    EXPECT_EQ(record.images[0].status, 3);
    EXPECT_TRUE(record.images[0].data.empty());
    EXPECT_EQ(record.images[1].status, 0);
    EXPECT_EQ(record.images[1].data, (Bytes{0x55, 0x66}));
    EXPECT_EQ(record.images[2].status, 4);
}

TEST(PhonesimStreaming, ResetIsAnsweredThenThePortsComeBackInDiagnosticMode) {
    Programmer f;
    f.phone.setMode(Port::Diag, Mode::Hdlc);
    f.phone.setMode(Port::Diag, Mode::Streaming);
    const int com = f.phone.comNumber(Port::Diag);
    f.phone.setResetBehaviour(Millis(300), true);
    ASSERT_EQ(f.ask(Open(9)), (Bytes{0x1C, 0x00}));
    EXPECT_EQ(f.ask({0x0B}), Bytes{0x0C});
    // The ports vanish once the answer is taken, and come back as the reset behaviour says.
    EXPECT_TRUE(f.phone.waitAbsent(Millis(3000)));
    ASSERT_TRUE(f.phone.waitPresent(Millis(5000)));
    EXPECT_NE(f.phone.comNumber(Port::Diag), com);
    EXPECT_EQ(f.phone.mode(Port::Diag), Mode::Streaming);  // this rig's start mode

    const auto record = f.phone.programmerRecord();
    EXPECT_EQ(record.resets, 1);
    ASSERT_EQ(record.images.size(), 1u);
    EXPECT_FALSE(record.images[0].closed);
    EXPECT_EQ(f.phone.resetCount(), 0);  // the diagnostic reset count is another's
    // The programmer that runs again has no image open.
    f.host = std::make_unique<HostPort>(f.phone.linkPath(Port::Diag));
    EXPECT_EQ(f.ask(Write(0, {1})), Error(0x07, 0x03));
}

TEST(PhonesimStreaming, ResetOfAPhoneStartedInDiagnosticModeComesBackThere) {
    PhoneRig rig;
    rig.phone.setResetBehaviour(Millis(300));
    rig.phone.setMode(Port::Diag, Mode::Streaming);
    auto frames = Exchange(*rig.host, {0x0B});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, Bytes{0x0C});
    ASSERT_TRUE(rig.phone.waitAbsent(Millis(3000)));
    ASSERT_TRUE(rig.phone.waitPresent(Millis(5000)));
    EXPECT_EQ(rig.phone.mode(Port::Diag), Mode::Hdlc);
    HostPort host(rig.phone.linkPath(Port::Diag));
    frames = Exchange(host, {0x7B, 0x01});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, (Bytes{0x7B, 0x01}));
}

TEST(PhonesimStreaming, UnsolicitedErrorAndLogFrames) {
    Programmer f;
    EXPECT_EQ(Phone::ProgrammerErrorPacket(7, 1, 2, 3), (Bytes{0x0D, 1, 2, 3, 7}));
    EXPECT_EQ(Phone::ProgrammerLogPacket("erasing"), B("\x0E" "erasing\n"));
    f.phone.sendFrame(Port::Diag, Phone::ProgrammerErrorPacket(7, 1, 2, 3));
    f.phone.sendFrame(Port::Diag, Phone::ProgrammerLogPacket("erasing"));
    auto frames = Deframe(f.host->readUntil(Frames(2), Millis(3000)));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, (Bytes{0x0D, 1, 2, 3, 7}));
    EXPECT_EQ(frames[1].payload, B("\x0E" "erasing\n"));

    // Aimed at one block: a log frame just ahead of the answer to the write at 0x400.
    ASSERT_EQ(f.ask(Open(1)), (Bytes{0x1C, 0x00}));
    f.phone.injectBeforeNextReply(Port::Diag, Phone::ProgrammerLogPacket("bad block"), {}, AtOffset(0x07, 0x400));
    auto answers = f.burst({Write(0, {1}), Write(0x400, {2}), Write(0x800, {3})}, 4);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0], Written(0));
    EXPECT_EQ(answers[1], B("\x0E" "bad block\n"));
    EXPECT_EQ(answers[2], Written(0x400));
    EXPECT_EQ(answers[3], Written(0x800));
}

// 64 KB each way at 256 KB/s: a quarter of a second at least, however fast the pty is.
TEST(PhonesimStreaming, LinkRatePacesBothDirections) {
    Programmer f;
    const uint64_t rate = 256 * 1024;
    f.phone.setLinkRate(Port::Diag, rate);
    EXPECT_EQ(f.phone.linkRate(Port::Diag), rate);
    ASSERT_EQ(f.ask(Open(1)), (Bytes{0x1C, 0x00}));
    const Bytes image = Pattern(64 * 1024, 5);
    std::vector<Bytes> writes;
    for (uint32_t at = 0; at < image.size(); at += 1024)
        writes.push_back(Write(at, Bytes(image.begin() + at, image.begin() + at + 1024)));
    auto start = Clock::now();
    auto answers = f.burst(writes, writes.size(), Millis(10000));
    auto took = Clock::now() - start;
    ASSERT_EQ(answers.size(), writes.size());
    EXPECT_EQ(answers.back(), Written(63 * 1024));
    EXPECT_GE(took, Millis(200));
    EXPECT_LT(took, Millis(5000));
    EXPECT_EQ(f.phone.programmerRecord().images[0].data, image);

    // The phone's own output: 64 frames of about a kilobyte.
    start = Clock::now();
    f.phone.sendBurst(Port::Diag, Phone::ProgrammerLogPacket(std::string(1020, 'x')), 64);
    auto frames = Deframe(f.host->readUntil(Frames(64), Millis(10000)));
    took = Clock::now() - start;
    EXPECT_EQ(frames.size(), 64u);
    EXPECT_GE(took, Millis(200));

    // Unthrottled again, the same transfer is quick.
    f.phone.setLinkRate(Port::Diag, 0);
    start = Clock::now();
    answers = f.burst(writes, writes.size(), Millis(10000));
    ASSERT_EQ(answers.size(), writes.size());
    EXPECT_LT(Clock::now() - start, Millis(200));
}

TEST(PhonesimStreaming, FaultsAimedAtOneBlock) {
    Programmer f;
    ASSERT_EQ(f.ask(Open(1)), (Bytes{0x1C, 0x00}));
    // Counting writes from 0: the answer to write 1 is lost, write 3's is altered, write 4's is late.
    auto onWrite = [](ReplyFault::Action action, int skip) {
        ReplyFault fault;
        fault.action = action;
        fault.inMode = Mode::Streaming;
        fault.requestPrefix = {0x07};
        fault.skip = skip;
        return fault;
    };
    f.phone.addReplyFault(Port::Diag, onWrite(ReplyFault::Action::Drop, 1));
    ReplyFault altered = onWrite(ReplyFault::Action::Replace, 3);
    altered.packet = Written(0xBAD);
    f.phone.addReplyFault(Port::Diag, altered);
    ReplyFault late = onWrite(ReplyFault::Action::Delay, 4);
    late.delay = Millis(150);
    f.phone.addReplyFault(Port::Diag, late);
    EXPECT_EQ(f.ask(Write(0, {0})), Written(0));
    f.host->writeFrame(Write(1, {1}), true);
    ASSERT_TRUE(f.phone.waitForRequests(Port::Diag, 3, Millis(3000)));
    EXPECT_EQ(f.ask(Write(2, {2})), Written(2));  // nothing else came first
    EXPECT_EQ(f.ask(Write(3, {3})), Written(0xBAD));
    auto answers = f.burst({Write(4, {4}), Write(5, {5})}, 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], Written(5));
    EXPECT_EQ(answers[1], Written(4));
    // Every write landed, and a lost answer is in flight no longer.
    EXPECT_EQ(f.phone.programmerRecord().images[0].data, (Bytes{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(f.phone.maxOutstanding(), 2u);

    // A silent programmer takes nothing in.
    f.phone.setSilent(Port::Diag, true);
    f.host->writeFrame(Write(6, {6}), true);
    ASSERT_TRUE(f.phone.waitForRequests(Port::Diag, 8, Millis(3000)));
    EXPECT_TRUE(f.host->readFor(Millis(100)).empty());
    f.phone.setSilent(Port::Diag, false);
    EXPECT_EQ(f.phone.programmerRecord().images[0].data.size(), 6u);
}

}  // namespace
