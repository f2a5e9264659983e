/*
 * Exercises CSerialPort end to end, with a pseudo-terminal standing in for the device. A typical
 * test gives a PtyPair the path COMn inside the environment's port folder, opens port n, and then
 * plays the far side through the pty object while checking return values, Status and elapsed time.
 * The TestEnv has to come first because it supplies that folder, and the PtyPair has to exist
 * before Open. Time limits are deliberately wide: they tell an immediate return from a wait, and a
 * kept deadline from a hang.
 */
#include "serial_port.h"
#include "viri_log.h"
#include "pty_pair.h"
#include "testsupport/holding_child.h"
#include "testsupport/test_env.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <thread>

namespace {

using namespace diaglink;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(SerialPort, PortNumbersOutsideTheRangeAreRefusedUntouched) {
    testsupport::TestEnv env;
    // The values sit on both sides of each limit: 0 and 101 just outside, 1 and 100 just inside.
    // An off-by-one in the range check would therefore change one of the expected statuses.
    const struct { int port; int status; } cases[] = {
        {0, kQAsyncOk}, {101, kQAsyncOk}, {-5, kQAsyncOk},   // refused before any system call
        {1, kQAsyncOpenFailed}, {100, kQAsyncOpenFailed},    // tried: no such device here
    };
    for (const auto& c : cases) {
        CSerialPort port;
        EXPECT_FALSE(port.Open(c.port)) << c.port;
        EXPECT_FALSE(port.IsOpen()) << c.port;
        EXPECT_EQ(port.Status(), c.status) << c.port;
    }
    // A plain file can be opened but is no terminal, so this failure comes later than a missing
    // device and has its own status. The descriptor count is taken while notTty is still alive, so
    // its destructor cannot hide a leak.
    testsupport::WriteFile(env.dir() / "plain", "x");
    ASSERT_EQ(::symlink((env.dir() / "plain").c_str(), (env.portDir() + "/COM7").c_str()), 0);
    CSerialPort notTty;
    EXPECT_FALSE(notTty.Open(7));
    EXPECT_EQ(notTty.Status(), kQAsyncNoIntervalTimeouts);
    EXPECT_EQ(testpty::OpenDescriptorsOf(env.dir() / "plain"), 0);
}

TEST(SerialPort, OpenDiscardsStaleBytesReceivesAtOnceAndClosesTwice) {
    testsupport::TestEnv env;
    testpty::PtyPair pty(env.portDir() + "/COM2");
    pty.Write(Bytes(600, 0x55));  // an earlier answer of the phone, still queued
    CSerialPort port;
    ASSERT_TRUE(port.Open(2));
    EXPECT_EQ(port.Status(), kQAsyncOk);
    EXPECT_EQ(pty.MasterSpeed(), static_cast<speed_t>(B115200));
    uint32_t rate = 0;
    EXPECT_TRUE(port.GetBaudRate(&rate));
    EXPECT_EQ(rate, 115200u);

    uint8_t buf[2048];
    const auto t0 = Clock::now();
    EXPECT_EQ(port.Receive(buf, sizeof buf), 0u);
    EXPECT_LT(MsSince(t0), 500);

    pty.Write({1, 2, 3, 0x7E});
    ASSERT_EQ(port.WaitReadable(5000), platform::WaitResult::Ready);
    Bytes got;
    // WaitReadable only promises that something has arrived, so the four bytes may come in pieces.
    // The loop gives up after 100 rounds of at most 20 ms waiting, about two seconds.
    for (int i = 0; i < 100 && got.size() < 4; ++i) {
        const size_t n = port.Receive(buf, sizeof buf);
        got.insert(got.end(), buf, buf + n);
        if (got.size() < 4) port.WaitReadable(20);
    }
    EXPECT_EQ(got, (Bytes{1, 2, 3, 0x7E}));

    // FlushPCBuffer drops what arrived, and only that.
    pty.Write({9, 9});
    port.WaitReadable(5000);
    // The wait can end on the first byte alone. The pause lets the second one arrive too, since a
    // byte landing after the flush would make the next Receive return 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(port.FlushPCBuffer());
    EXPECT_EQ(port.Receive(buf, sizeof buf), 0u);

    EXPECT_TRUE(port.SetBaudRate(19200));
    EXPECT_EQ(pty.MasterSpeed(), static_cast<speed_t>(B19200));
    EXPECT_FALSE(port.SetBaudRate(12345));
    EXPECT_TRUE(port.GetBaudRate(&rate));
    EXPECT_EQ(rate, 19200u);

    EXPECT_TRUE(port.Close());
    EXPECT_FALSE(port.IsOpen());
    EXPECT_TRUE(port.Close());
    EXPECT_EQ(port.Receive(buf, sizeof buf), 0u);
    EXPECT_EQ(port.Send(buf, 3), 0u);
    EXPECT_TRUE(port.Open(2));  // and it opens again
}

TEST(SerialPort, PortHeldByAnotherProcessFailsWith194AndLeavesNothingOpen) {
    testsupport::TestEnv env;
    testpty::PtyPair pty(env.portDir() + "/COM5");
    const std::string path = env.portDir() + "/COM5";
    // The child's descriptor stays open, and its lock held, until the child is killed.
    testsupport::HoldingChild holder([&path] {
        // A flock lock belongs to the open file description, so the child's lock conflicts with
        // one taken through a separate open of the same path.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    });
    ASSERT_TRUE(holder.holding());
    // The count is compared with this baseline, not with zero, because the pty helper may itself
    // hold the path open.
    const int before = testpty::OpenDescriptorsOf(path);
    {
        CSerialPort port;
        port.Open(5);
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.Status(), kQAsyncOpenFailed);
        EXPECT_EQ(testpty::OpenDescriptorsOf(path), before);
    }
    holder.End();
    CSerialPort port;
    EXPECT_TRUE(port.Open(5));  // the holder is gone
}

TEST(SerialPort, LargeWritesArriveWholeAndAStalledPeerEndsAtTheDeadline) {
    testsupport::TestEnv env;
    testpty::PtyPair pty(env.portDir() + "/COM3");
    CSerialPort port;
    ASSERT_TRUE(port.Open(3));

    Bytes data(40 * 1024);
    // The i >> 8 term keeps 256-byte blocks from being identical: byte 0 is 0, but byte 256 is 1.
    // A lost or swapped block therefore shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    Bytes received;
    // The reader has to run alongside Send to keep the line draining. Its ten-second limit lets
    // join return even when bytes are missing, and received is not touched by the main thread
    // until then.
    std::thread reader([&] {
        const auto start = Clock::now();
        while (received.size() < data.size() && MsSince(start) < 10000) {
            const Bytes part = pty.ReadNow();
            received.insert(received.end(), part.begin(), part.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(port.Send(data.data(), data.size()), data.size());
    reader.join();
    EXPECT_EQ(received, data);

    // Nobody reads now: the line fills up and the send reports 0 once its deadline passed.
    port.Async().SetWriteTimeout(std::chrono::milliseconds(100));
    const Bytes flood(1 << 20, 0x11);
    const auto t1 = Clock::now();
    EXPECT_EQ(port.Send(flood.data(), flood.size()), 0u);
    EXPECT_GE(MsSince(t1), 90);
    EXPECT_LT(MsSince(t1), 5000);
}

TEST(SerialPort, VanishedPeerEndsReadsAndWritesWithoutSpinning) {
    testsupport::TestEnv env;
    testpty::PtyPair pty(env.portDir() + "/COM4");
    CSerialPort port;
    ASSERT_TRUE(port.Open(4));
    pty.Write({1, 2, 3});
    port.WaitReadable(5000);
    pty.CloseMaster();
    uint8_t buf[4096];
    const auto t0 = Clock::now();
    size_t total = 0;
    // Whether the three queued bytes survive the hang-up is left open, hence at most 3. Repeated
    // calls get past any leftover data to the point where the loss is noticed.
    for (int i = 0; i < 5; ++i) total += port.Receive(buf, sizeof buf);
    EXPECT_LE(total, 3u);
    EXPECT_TRUE(port.Vanished());
    EXPECT_EQ(port.Send(buf, 100), 0u);
    EXPECT_LT(MsSince(t0), 2000);
    EXPECT_EQ(port.WaitReadable(2000), platform::WaitResult::Vanished);
}

TEST(SerialPort, LogsCallsAndResultsInPortCategories) {
    testsupport::TestEnv env;
    testpty::PtyPair pty(env.portDir() + "/COM6");
    CViriLog log;
    log.SetFileName(env.dir() / "port.log");
    log.SetMask(0xFFFF);
    CSerialPort port;
    port.SetLog(&log);
    ASSERT_TRUE(port.Open(6));
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    port.Send(bytes, sizeof bytes);
    uint8_t buf[16];
    port.Receive(buf, sizeof buf);
    port.FlushPCBuffer();
    log.StopLog();
    const std::string text = testsupport::ReadFile(env.dir() / "port.log");
    // Each pattern runs from the comma after the timestamp to the newline, so category, four-space
    // indent and text are all fixed while the time stays free.
    for (const char* line : {",LOG_FN_DEV,    CSerialPort::Send(nbyte=5)\n", ",LOG_RET_DEV,    CSerialPort::Send(bytes_sent=5) ... OK\n",
                             ",LOG_FN_DEV,    CSerialPort::Receive(nbyte=16)\n", ",LOG_RET_DEV,    CSerialPort::Receive(wRec=0) ... OK\n",
                             ",LOG_FN_DEV,    CSerialPort::FlushPCBuffer()\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace
