/*
 * Drives CProtAHDLC over a pseudo-terminal pair and checks the bytes at the far end, the return
 * values and the log lines. Link sets up a temporary folder, the far end, a log, an open port and
 * the protocol object on top. Send writes to that port and Drain collects the result from the
 * other side. Log text is read after the calls it covers, because reading it stops the log.
 */
#include "prot_ahdlc.h"
#include "serial_port.h"
#include "viri_log.h"
#include "platform/clock.h"
#include "pty_pair.h"
#include "testsupport/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace diaglink;
using Bytes = std::vector<uint8_t>;

// Reads what the far end got, waiting a little for the line to deliver it.
Bytes Drain(const testpty::PtyPair& pty, size_t expect) {
    Bytes out;
    for (int i = 0; i < 500 && out.size() < expect; ++i) {
        const Bytes part = pty.ReadNow();
        out.insert(out.end(), part.begin(), part.end());
        if (out.size() < expect) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The loop ends as soon as it has enough, so surplus bytes would be missed without this late
    // read. For expect = 0 the loop does not run, and this read is what shows that nothing was
    // written.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Bytes rest = pty.ReadNow();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The order of the members matters: pty takes its path from env, and prot, declared last, is
// destroyed before the port and log it was given pointers to.
struct Link {
    explicit Link(int com) : pty(env.portDir() + "/COM" + std::to_string(com)) {
        log.SetFileName(env.dir() / "link.log");
        log.SetMask(0xFFFF);
        EXPECT_TRUE(port.Open(com));
        EXPECT_TRUE(prot.SetPort(&port));
        prot.SetLog(&log);
    }
    std::string LogText() {
        log.StopLog();
        return testsupport::ReadFile(env.dir() / "link.log");
    }
    testsupport::TestEnv env;
    testpty::PtyPair pty;
    CViriLog log;
    CSerialPort port;
    CProtAHDLC prot;
};

TEST(ProtAHDLC, SendWritesExactlyTheFrame) {
    Link link(1);
    const struct { Bytes payload; bool lead; Bytes wire; } cases[] = {
        {{0x7E, 0x7D}, false, {0x7D, 0x5E, 0x7D, 0x5D, 0xF1, 0xCD, 0x7E}},
        {{0x7E, 0x7D}, true, {0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0xF1, 0xCD, 0x7E}},
        {{0x2A}, false, {0x2A, 0x20, 0x7D, 0x5E, 0x7E}},  // a check byte is stuffed too
        {{0x60}, true, {0x7E, 0x60, 0x7D, 0x5E, 0x93, 0x7E}},
        {{0x7B, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false, {0x7B, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x9D, 0x5F, 0x7E}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(link.prot.Send(c.payload.data(), c.payload.size(), 1000, c.lead));
        EXPECT_EQ(Drain(link.pty, c.wire.size()), c.wire);
    }
    const Bytes plain4093(4093, 0x11);
    EXPECT_TRUE(link.prot.Send(plain4093.data(), plain4093.size(), 1000, true));
    EXPECT_EQ(Drain(link.pty, 4093 + 4).size(), 4093u + 4);

    // A lone flag ends whatever partial frame the receiver has gathered, so the next frame starts
    // on its own.
    EXPECT_TRUE(link.prot.FlushPhoneBuffer());
    EXPECT_EQ(Drain(link.pty, 1), Bytes{0x7E});

    const std::string log = link.LogText();
    EXPECT_NE(log.find(",LOG_FN_AHDLC,  CProtAHDLC::Send(iSize=2, iTimeout=1000)\n"), std::string::npos);
    // Eight bytes are the second case with its leading flag: this line counts what goes on the
    // wire, while iSize=2 above counts the payload.
    EXPECT_NE(log.find(",LOG_RET_AHDLC,  CProtAHDLC::Send(_iALen=8) ... OK\n"), std::string::npos);
    EXPECT_NE(log.find(",LOG_FN_AHDLC,  CProtAHDLC::FlushPhoneBuffer()\n"), std::string::npos);
}

TEST(ProtAHDLC, RefusalsWriteNothingAndRawModeWritesAsIs) {
    Link link(2);
    const Bytes flags4093(4093, 0x7E), plain4094(4094, 0x11), raw4093(4093, 0x7E);
    const struct { const Bytes* payload; uint32_t raw; bool ok; size_t wire; } cases[] = {
        {&flags4093, 0, false, 0},  // does not fit once stuffed
        {&plain4094, 0, false, 0},  // over the payload limit
        {&plain4094, 1, false, 0},  // the limit holds in raw mode too
        {&raw4093, 1, true, 4093},  // raw: no stuffing, no check bytes, no flag
    };
    for (const auto& c : cases) {
        link.prot.SetRawMode(c.raw);
        EXPECT_EQ(link.prot.Send(c.payload->data(), c.payload->size(), 50, true), c.ok);
        const Bytes wire = Drain(link.pty, c.wire);
        EXPECT_EQ(wire.size(), c.wire);
        if (c.ok) { EXPECT_EQ(wire, *c.payload); }
    }
    link.prot.SetRawMode(2);
    const std::string at = "AT+CBC\r";
    EXPECT_TRUE(link.prot.Send(reinterpret_cast<const uint8_t*>(at.data()), at.size(), 50, true));
    const Bytes atWire = Drain(link.pty, at.size());
    EXPECT_EQ(std::string(atWire.begin(), atWire.end()), at);

    // A port that cannot take the bytes: a short write is a failed send.
    link.prot.SetRawMode(0);
    link.port.Close();
    const uint8_t ping[] = {0x00};
    EXPECT_FALSE(link.prot.Send(ping, 1, 50, false));
    CProtAHDLC detached;
    EXPECT_FALSE(detached.SetPort(nullptr));
    EXPECT_FALSE(detached.Send(ping, 1, 50, false));

    const std::string log = link.LogText();
    size_t refusals = 0;
    // Just the three oversize cases may log this line; the failed send on the closed port must not
    // add to the count.
    for (size_t p = 0; (p = log.find(",LOG_INF_AHDLC,  Error. String size exceeds maximum buffer size.\n", p)) != std::string::npos; ++p) ++refusals;
    EXPECT_EQ(refusals, 3u);
    EXPECT_NE(log.find(" ... FAIL\n"), std::string::npos);
}

TEST(ProtAHDLC, ReceiveFillsTheRestWithFFAndReturnsAtOnceWhenEmpty) {
    Link link(3);
    uint8_t buf[64];
    uint32_t length = sizeof buf;
    const auto t0 = std::chrono::steady_clock::now();
    // length goes in as the room to fill and comes back as the bytes received. An empty line is a
    // success with length 0, not a time-out.
    EXPECT_TRUE(link.prot.Receive(buf, &length, 20000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(length, 0u);
    for (uint8_t b : buf) ASSERT_EQ(b, 0xFF);

    link.pty.Write({0x00, 0x01, 0x02, 0x7E});
    link.port.WaitReadable(5000);
    // Readable may mean that just the first byte is there, and Receive takes what it finds, so the
    // pause lets all four arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    length = 16;
    std::fill(std::begin(buf), std::end(buf), 0xAA);
    EXPECT_TRUE(link.prot.Receive(buf, &length, 20000));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x00, 0x01, 0x02, 0x7E}));
    EXPECT_EQ(Bytes(buf + 4, buf + 16), Bytes(12, 0xFF));
    EXPECT_EQ(buf[16], 0xAA);  // nothing beyond the asked length is touched

    // A call that took longer than its time-out reports false and logs; no call beats -1 ms.
    length = sizeof buf;
    EXPECT_FALSE(link.prot.Receive(buf, &length, -1));
    EXPECT_NE(link.LogText().find(",LOG_INF_AHDLC,  Timeout error. Aborting.\n"), std::string::npos);

    const std::string check = "123456789";
    // The length is in bits: nine characters times 8 are 72.
    EXPECT_EQ(CProtAHDLC::ComputeCrc16(reinterpret_cast<const uint8_t*>(check.data()), 72), 0x906E);
    // 0x0F47 is the complement of 0xF0B8, the register value that a good frame leaves when its
    // check bytes are run through as well.
    EXPECT_EQ(CProtAHDLC::GoodFcsResidue(), 0x0F47);
}

}  // namespace
