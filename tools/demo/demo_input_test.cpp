// The demo's programs refuse an input that is no regular file at once, instead of stalling in its
// open or taking a folder for an empty file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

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

TEST(DemoInput, MkpackageRefusesAPartAProgramOrAListThatIsNoRegularFile) {
    testsupport::TestEnv env;
    const std::string folder = env.dir() / "folder", output = env.dir() / "package.bin";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    testsupport::StuckFifo fifo(env.dir() / "fifo");
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {{"build", "--kind", "5", "-o", output, "--part", fifo.path()}, "cannot read part file " + fifo.path()},
        {{"build", "--kind", "5", "-o", output, "--part", folder}, "cannot read part file " + folder},
        {{"build", "--kind", "5", "-o", output, "--ops", fifo.path()}, "cannot read operation list " + fifo.path()},
        {{"build", "--kind", "5", "-o", output, "--executable", fifo.path()}, "cannot read executable " + fifo.path()},
        {{"demo", "--scale", "0.01", "-o", output, "--executable", folder}, "cannot read executable " + folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        ::unlink(output.c_str());  // each case starts without a package
        const auto run = demo_test::RunProgram(MKPACKAGE_PROGRAM, c.args, "", env.dir() / "out.txt");
        EXPECT_FALSE(fifo.ReaderBlocked());
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.output.find("mkpackage: " + c.said + "\n"), std::string::npos) << run.output;
        struct stat st {};
        EXPECT_NE(::stat(output.c_str(), &st), 0) << "a package was written";
    }
}

}  // namespace
