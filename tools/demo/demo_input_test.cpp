// The demo program refuses an input that is no regular file at once, instead of stalling in its open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "testsupport/stuck_fifo.h"
#include "testsupport/test_env.h"

extern char** environ;

namespace {

TEST(DemoInput, AFifoInPlaceOfAnImageFileIsRefusedWithoutWaiting) {
    testsupport::TestEnv env;
    const std::string images = env.dir() / "images", output = env.dir() / "out.txt";
    ASSERT_EQ(::mkdir(images.c_str(), 0700), 0);
    testsupport::StuckFifo fifo(images + "/programmer.hex");
    const std::string program = DEMO_PROGRAM;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--download-software"),
                    const_cast<char*>(images.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(fifo.ReaderBlocked());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(testsupport::ReadFile(output).find("FAILED: cannot read " + images + "/programmer.hex\n"),
              std::string::npos);
}

}  // namespace
