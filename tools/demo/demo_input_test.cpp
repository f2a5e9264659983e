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
    // The FIFO takes the name of an image the download reads, so the program meets it while
    // loading the folder.
    testsupport::StuckFifo fifo(images + "/programmer.hex");
    const auto run = demo_test::RunProgram(DEMO_PROGRAM, {"--download-software", images}, "", env.dir() / "out.txt");
    // A reader stuck in its open is released by the fifo's thread after at most about three
    // seconds, so the run could still end; this flag is what tells a prompt refusal from a rescued
    // one.
    EXPECT_FALSE(fifo.ReaderBlocked());
    ASSERT_TRUE(run.exited);
    // A wrong command line gives 2 in the demo, so 1 shows that the options were accepted and the
    // run failed later.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("FAILED: cannot read " + images + "/programmer.hex\n"), std::string::npos);
}

TEST(DemoInput, MkpackageRefusesAPartAProgramOrAListThatIsNoRegularFile) {
    testsupport::TestEnv env;
    const std::string folder = env.dir() / "folder", output = env.dir() / "package.bin";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // One FIFO serves the whole table, and its blocked flag is not reset: once a case blocks, the
    // cases after it fail that check too.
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
        // stat has to fail here, because a refused input must leave nothing at the output path.
        struct stat st {};
        EXPECT_NE(::stat(output.c_str(), &st), 0) << "a package was written";
    }
}

// A link at the package's name, or beside it at that name with ".tmp", is never written through:
// the package replaces the one and leaves the other, and what they point at stays as it was. A
// program with its package appended keeps the program's permissions.
TEST(DemoInput, MkpackageNeverWritesThroughALinkAtItsOutput) {
    testsupport::TestEnv env;
    const std::string part = env.dir() / "part.bin", victim = env.dir() / "victim", output = env.dir() / "package.bin";
    const std::string program = env.dir() / "program", withProgram = env.dir() / "program.bin";
    testsupport::WriteFile(part, "part bytes");
    testsupport::WriteFile(victim, "keep");
    testsupport::WriteFile(program, "program bytes");
    // Set explicitly because the umask shapes a new file's mode; 0751 is also unlikely to come
    // about by default.
    ASSERT_EQ(::chmod(program.c_str(), 0751), 0);
    // The first case meets a link at its output and one at the .tmp name, the second just the .tmp
    // one.
    for (const std::string& link : {output, output + ".tmp", withProgram + ".tmp"})
        ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0) << link;

    // An empty starts matches any package, and mode 0 means the permissions are not checked.
    const struct {
        std::string output;
        std::vector<std::string> more;
        std::string starts;
        mode_t mode;
    } cases[] = {
        {output, {}, "", 0},
        {withProgram, {"--executable", program}, "program bytes", 0751},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args = {"build", "--kind", "5", "-o", c.output, "--part", part};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const auto run = demo_test::RunProgram(MKPACKAGE_PROGRAM, args, "", env.dir() / "out.txt");
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(testsupport::ReadFile(victim) == "keep") << "written through a link";
        struct stat st {};
        // lstat looks at the name itself. stat would follow a link left in place and report the
        // victim, which is a regular file too, so the next check would pass wrongly.
        ASSERT_EQ(::lstat(c.output.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (c.mode != 0) {
            EXPECT_EQ(st.st_mode & 07777, c.mode);
        }
        const std::string written = testsupport::ReadFile(c.output);
        // rfind from position 0 can match just at the start, so this is a prefix test: the
        // program's bytes must come first, with the package after them.
        EXPECT_EQ(written.rfind(c.starts, 0), 0u);
        EXPECT_NE(written.find("part bytes"), std::string::npos);
    }
}

}  // namespace
