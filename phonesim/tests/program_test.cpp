// The phonesim program: publishes its ports, serves them, and cleans up on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "host_port.h"
#include "testsupport/test_env.h"

namespace {

using namespace phonesim_test;

TEST(PhonesimProgram, ServesUntilSigtermThenRemovesItsLinks) {
    testsupport::TestEnv env;
    std::string ports = env.dir() / "progports";
    std::string dump = env.dir() / "dump";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        execl(PHONESIM_PROGRAM, PHONESIM_PROGRAM, "--port-dir", ports.c_str(), "--diag-com", "7", "--dump-dir",
              dump.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    std::string text;
    FILE* f = fdopen(out[0], "r");
    char line[512];
    while (text.find("ready") == std::string::npos && std::fgets(line, sizeof line, f)) text += line;
    EXPECT_NE(text.find("diag COM7 " + ports + "/COM7"), std::string::npos) << text;
    EXPECT_NE(text.find("modem COM1 "), std::string::npos) << text;

    {
        HostPort host(ports + "/COM7");
        ASSERT_TRUE(host.ok());
        auto frames = Exchange(host, {0x7B, 0x01});
        ASSERT_EQ(frames.size(), 1u);
    }
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::fclose(f);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(ports + "/COM7")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(ports + "/COM1")));
    std::string state = testsupport::ReadFile(dump + "/state.txt");
    EXPECT_NE(state.find("diag hdlc ok 7b01"), std::string::npos) << state;
}

}  // namespace
