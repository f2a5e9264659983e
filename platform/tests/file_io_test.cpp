/*
 * Tests the descriptor-level write and the bounded reads against real files, a FIFO, a device and
 * a folder in a temporary environment. Reads report their outcome as an OpenReadResult and fill a
 * vector that must end up empty on failure, so the tests look at both.
 */
#include "platform/file_io.h"
#include "testsupport/stuck_fifo.h"
#include "testsupport/test_env.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

TEST(FileIo, WriteAllFdWritesEveryByteAndReportsFailures) {
    testsupport::TestEnv env;
    const std::string path = env.dir() / "out.bin";
    std::string data(3 << 20, '\0');
    // 131 * i repeats every 256 bytes, which would make all 4096-byte blocks alike. Adding i >> 12
    // shifts each block by one (byte 0 is 0, byte 4096 is 1), so neighbouring blocks written in
    // the wrong order show up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(platform::WriteAllFd(fd, data.data(), data.size()));
    // A null pointer is acceptable when the length is zero, and counts as success.
    EXPECT_TRUE(platform::WriteAllFd(fd, nullptr, 0));
    ::close(fd);
    EXPECT_EQ(testsupport::ReadFile(path), data);

    const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    // The descriptor is valid but not open for writing, so the failure comes from write itself.
    EXPECT_FALSE(platform::WriteAllFd(readOnly, "x", 1));
    ::close(readOnly);
    EXPECT_FALSE(platform::WriteAllFd(-1, "x", 1));
}

TEST(FileIo, ReadRegularFileTakesOnlyRegularFilesWithinTheLimit) {
    using platform::OpenReadResult;
    testsupport::TestEnv env;
    const std::string file = env.dir() / "list.txt";
    const std::string fifo = env.dir() / "fifo";
    testsupport::WriteFile(file, "abcdef");
    testsupport::StuckFifo stuck(fifo);  // a reader that blocks fails instead of hanging

    struct Row {
        std::string path;
        uint64_t limit;
        OpenReadResult result;
    };
    // The file holds 6 bytes: a limit of 6 passes and 5 is too small, so the limit is inclusive.
    const Row rows[] = {
        {file, 6, OpenReadResult::Ok},
        {file, 5, OpenReadResult::TooLarge},
        {fifo, 1 << 20, OpenReadResult::NotRegular},  // no writer: must not block
        {"/dev/zero", 1 << 20, OpenReadResult::NotRegular},
        {env.dir() / "", 1 << 20, OpenReadResult::NotRegular},
        {env.dir() / "missing", 1 << 20, OpenReadResult::OpenFailed},
    };
    for (const Row& row : rows) {
        // Starts with content so that the failing rows prove the call clears the vector instead of
        // leaving old bytes in it.
        std::vector<uint8_t> bytes{1, 2, 3};
        EXPECT_EQ(platform::ReadRegularFile(row.path, row.limit, bytes), row.result) << row.path;
        if (row.result == OpenReadResult::Ok)
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcdef");
        else
            EXPECT_TRUE(bytes.empty()) << row.path;
    }
    EXPECT_FALSE(stuck.ReaderBlocked());
}

// Relative to an open folder, a link at the name is followed or refused as asked.
TEST(FileIo, ReadRegularFileAtRefusesALinkWhenAsked) {
    using platform::OpenReadResult;
    testsupport::TestEnv env;
    testsupport::WriteFile(env.dir() / "target.txt", "abc");
    ASSERT_EQ(::symlink((env.dir() / "target.txt").c_str(), (env.dir() / "link.txt").c_str()), 0);
    const int dir = ::open(env.dir().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    std::vector<uint8_t> bytes;
    // Refusing links does not affect a regular file, and the limit of 3 is exactly the size of
    // "abc".
    EXPECT_EQ(platform::ReadRegularFileAt(dir, "target.txt", true, 3, bytes), OpenReadResult::Ok);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
    EXPECT_EQ(platform::ReadRegularFileAt(dir, "link.txt", false, 3, bytes), OpenReadResult::Ok);
    // Cleared first so that the ELOOP below must come from this call and not from an earlier one.
    errno = 0;
    EXPECT_EQ(platform::ReadRegularFileAt(dir, "link.txt", true, 3, bytes), OpenReadResult::OpenFailed);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(bytes.empty());
    ::close(dir);
}

}  // namespace
