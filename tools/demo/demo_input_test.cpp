// The demo program refuses an input that is no regular file at once, instead of stalling in its open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "program_run.h"
#include "testsupport/stuck_fifo.h"
#include "testsupport/test_env.h"

namespace {

TEST(DemoInput, AFifoInPlaceOfAnImageFileIsRefusedWithoutWaiting) {
    testsupport::TestEnv env;
    const std::string images = env.dir() / "images";
    ASSERT_EQ(::mkdir(images.c_str(), 0700), 0);
    testsupport::StuckFifo fifo(images + "/programmer.hex");
    const auto run = demo_test::RunProgram(DEMO_PROGRAM, {"--download-software", images}, "", env.dir() / "out.txt");
    EXPECT_FALSE(fifo.ReaderBlocked());
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("FAILED: cannot read " + images + "/programmer.hex\n"), std::string::npos);
}

}  // namespace
