#include "platform/file_io.h"
#include "testsupport/test_env.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

TEST(FileIo, WriteAllFdWritesEveryByteAndReportsFailures) {
    testsupport::TestEnv env;
    const std::string path = env.dir() / "out.bin";
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(platform::WriteAllFd(fd, data.data(), data.size()));
    EXPECT_TRUE(platform::WriteAllFd(fd, nullptr, 0));
    ::close(fd);
    EXPECT_EQ(testsupport::ReadFile(path), data);

    const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_FALSE(platform::WriteAllFd(readOnly, "x", 1));
    ::close(readOnly);
    EXPECT_FALSE(platform::WriteAllFd(-1, "x", 1));
}

}  // namespace
