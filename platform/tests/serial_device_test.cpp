#include "platform/serial_device.h"
#include "pty_pair.h"
#include "testsupport/test_env.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using platform::SerialDevice;
using Bytes = std::vector<uint8_t>;

TEST(SerialDevice, ConfiguresRawLineAndFollowsBitRates) {
    testsupport::TestEnv env;
    testpty::PtyPair pty(env.portDir() + "/COM3");
    SerialDevice dev;
    ASSERT_EQ(dev.Open(env.portDir() + "/COM3"), SerialDevice::OpenResult::Ok);
    ASSERT_TRUE(dev.Configure({115200, 8, platform::Parity::None, 1}));

    termios t{};
    ASSERT_EQ(::tcgetattr(dev.fd(), &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(pty.MasterSpeed(), static_cast<speed_t>(B115200));

    const struct { uint32_t rate; bool ok; speed_t speed; } cases[] = {
        {19200, true, B19200}, {115200, true, B115200}, {9600, true, B9600}, {12345, false, B9600}, {0, false, B9600},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dev.SetBitRate(c.rate), c.ok) << c.rate;
        EXPECT_EQ(pty.MasterSpeed(), c.speed) << c.rate;
        EXPECT_EQ(dev.GetBitRate(), std::optional<uint32_t>(platform::BitRateOfSpeed(c.speed))) << c.rate;
    }
    // A pseudo-terminal has no modem lines; that is no failure.
    EXPECT_TRUE(dev.SetRts(true));
    EXPECT_TRUE(dev.SetDtr(false));
}

TEST(SerialDevice, MovesBytesCountsQueuesAndPurges) {
    testsupport::TestEnv env;
    testpty::PtyPair pty(env.portDir() + "/COM1");
    SerialDevice dev;
    ASSERT_EQ(dev.Open(env.portDir() + "/COM1"), SerialDevice::OpenResult::Ok);
    ASSERT_TRUE(dev.Configure({}));

    uint8_t buf[256];
    EXPECT_EQ(dev.Read(buf, sizeof buf), 0);  // empty: 0 at once, not an error
    EXPECT_EQ(dev.WaitReadable(10), platform::WaitResult::Timeout);

    Bytes sent(200);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7);
    pty.Write(sent);
    ASSERT_EQ(dev.WaitReadable(5000), platform::WaitResult::Ready);
    for (int i = 0; i < 500 && dev.InputQueued() < 200; ++i) dev.WaitReadable(10);
    EXPECT_EQ(dev.InputQueued(), 200);
    Bytes got;
    while (got.size() < sent.size()) {
        const long r = dev.Read(buf, sizeof buf);
        ASSERT_GE(r, 0);
        got.insert(got.end(), buf, buf + r);
    }
    EXPECT_EQ(got, sent);

    ASSERT_EQ(dev.Write(sent.data(), sent.size()), static_cast<long>(sent.size()));
    Bytes back;
    for (int i = 0; i < 500 && back.size() < sent.size(); ++i) {
        const Bytes part = pty.ReadNow();
        back.insert(back.end(), part.begin(), part.end());
        if (back.size() < sent.size()) dev.WaitReadable(5);
    }
    EXPECT_EQ(back, sent);
    EXPECT_GE(dev.OutputQueued(), 0);

    pty.Write({1, 2, 3});
    for (int i = 0; i < 500 && dev.InputQueued() < 3; ++i) dev.WaitReadable(10);
    EXPECT_TRUE(dev.Purge(platform::PurgeQueue::Input));
    EXPECT_EQ(dev.InputQueued(), 0);
    EXPECT_EQ(dev.Read(buf, sizeof buf), 0);
}

TEST(SerialDevice, FullOutputMakesWriteReturnZeroAndWaitTimeOut) {
    testsupport::TestEnv env;
    testpty::PtyPair pty(env.portDir() + "/COM2");
    SerialDevice dev;
    ASSERT_EQ(dev.Open(env.portDir() + "/COM2"), SerialDevice::OpenResult::Ok);
    ASSERT_TRUE(dev.Configure({}));
    const Bytes chunk(4096, 0x55);
    // The line discipline moves bytes on to the far end in a kernel worker, so room can come back
    // for a moment; once everything on the way is full it stays away. On a loaded machine the
    // kernel may also report room it then cannot hand out (its buffer allocation failed), so the
    // rounds are bounded by a generous deadline, not by a count that a fast spin would use up.
    platform::WaitResult wait = platform::WaitResult::Ready;
    long total = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (wait != platform::WaitResult::Timeout && std::chrono::steady_clock::now() < deadline) {
        long last = 1, moved = 0;
        for (int i = 0; i < 10000 && last > 0; ++i) {
            last = dev.Write(chunk.data(), chunk.size());
            if (last > 0) moved += last;
        }
        EXPECT_EQ(last, 0);  // the far end stopped reading: nothing moves, but no error either
        ASSERT_GE(last, 0) << "write failed after " << total << " bytes";
        total += moved;
        wait = dev.WaitWritable(20);
        if (wait == platform::WaitResult::Ready && moved == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // room promised but not given
    }
    // The far end holds only its small buffers: the writes stopped long before a megabyte.
    EXPECT_LT(total, 1L << 20);
    EXPECT_EQ(wait, platform::WaitResult::Timeout);
    EXPECT_FALSE(dev.Vanished());
}

TEST(SerialDevice, ReadableWaitAlsoEndsOnTheWakeDescriptor) {
    testsupport::TestEnv env;
    testpty::PtyPair pty(env.portDir() + "/COM5");
    SerialDevice dev;
    ASSERT_EQ(dev.Open(env.portDir() + "/COM5"), SerialDevice::OpenResult::Ok);
    ASSERT_TRUE(dev.Configure({}));
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    const uint64_t one = 1;
    uint64_t drained = 0;
    EXPECT_EQ(dev.WaitReadable(10, wake), platform::WaitResult::Timeout);
    ASSERT_EQ(::write(wake, &one, sizeof one), 8);
    EXPECT_EQ(dev.WaitReadable(5000, wake), platform::WaitResult::Woken);
    EXPECT_EQ(dev.WaitReadable(5000, wake), platform::WaitResult::Woken);  // not drained by the wait
    ASSERT_EQ(::read(wake, &drained, sizeof drained), 8);
    pty.Write({0x7E});
    EXPECT_EQ(dev.WaitReadable(5000, wake), platform::WaitResult::Ready);
    // A hang-up ends the wait and marks the device, once the queued byte is read.
    uint8_t buf[8];
    for (int i = 0; i < 500 && dev.InputQueued() < 1; ++i) dev.WaitReadable(10);
    EXPECT_EQ(dev.Read(buf, sizeof buf), 1);
    pty.CloseMaster();
    EXPECT_EQ(dev.WaitReadable(5000, wake), platform::WaitResult::Vanished);
    EXPECT_TRUE(dev.Vanished());
    ::close(wake);
}

TEST(SerialDevice, ExclusiveUseAndFailedOpensLeaveNothingOpen) {
    testsupport::TestEnv env;
    testpty::PtyPair pty(env.portDir() + "/COM4");
    const std::string path = env.portDir() + "/COM4";
    const int before = testpty::OpenDescriptorsOf(path);
    {
        SerialDevice first, second;
        ASSERT_EQ(first.Open(path), SerialDevice::OpenResult::Ok);
        int err = 0;
        EXPECT_EQ(second.Open(path, &err), SerialDevice::OpenResult::Busy);
        EXPECT_NE(err, 0);
        EXPECT_FALSE(second.IsOpen());
        EXPECT_EQ(testpty::OpenDescriptorsOf(path), before + 1);
        first.Close();
        EXPECT_EQ(second.Open(path), SerialDevice::OpenResult::Ok);  // the exclusive flag was cleared
    }
    EXPECT_EQ(testpty::OpenDescriptorsOf(path), before);

    testsupport::WriteFile(env.dir() / "plain", "not a terminal");
    SerialDevice dev;
    EXPECT_EQ(dev.Open(env.dir() / "plain"), SerialDevice::OpenResult::NotATerminal);
    EXPECT_EQ(testpty::OpenDescriptorsOf(env.dir() / "plain"), 0);
    EXPECT_EQ(dev.Open(env.portDir() + "/COM9"), SerialDevice::OpenResult::Missing);
    EXPECT_FALSE(dev.IsOpen());
}

TEST(SerialDevice, FarEndClosingMarksVanishedInsteadOfSpinning) {
    testsupport::TestEnv env;
    testpty::PtyPair pty(env.portDir() + "/COM5");
    SerialDevice dev;
    ASSERT_EQ(dev.Open(env.portDir() + "/COM5"), SerialDevice::OpenResult::Ok);
    ASSERT_TRUE(dev.Configure({}));
    pty.CloseMaster();
    uint8_t buf[16];
    EXPECT_EQ(dev.Read(buf, sizeof buf), -1);
    EXPECT_TRUE(dev.Vanished());
    EXPECT_EQ(dev.WaitReadable(2000), platform::WaitResult::Vanished);
    EXPECT_EQ(dev.Write(buf, sizeof buf), -1);
}

}  // namespace
