/*
 * Exercises a lock that is known by name and backed by a file in the runtime folder. Ownership
 * lives in the returned pointer: while it exists, another attempt gets null, in this process or in
 * a child, and dropping it or ending its process frees the name. The held flag separates a busy
 * lock from one that could not be made. The last two tests cover how names become file names and
 * how the folder is chosen.
 */
#include "platform/named_lock.h"
#include "testsupport/holding_child.h"
#include "testsupport/test_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

namespace {

using platform::NamedLock;
const char* const kName = "KLib, Mutex protecting - COM3 from multiple access";

// Runs fn in a child process and returns its exit code.
template <typename Fn>
int InChild(Fn fn) {
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and stream flushing inherited from the test process, which
    // must run in the parent alone.
    if (pid == 0) ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 100 stands for a child that did not exit normally, distinct from the 0 and 1 the caller's
    // function returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(NamedLock, SecondHolderIsRefusedInThisProcessAndInAnother) {
    testsupport::TestEnv env;
    {
        auto lock = NamedLock::TryAcquire(kName);
        ASSERT_NE(lock, nullptr);
        // rfind with position 0 can match at the start alone, so this is a prefix test.
        EXPECT_EQ(lock->path().rfind(env.runtimeDir() + "/", 0), 0u);
        std::string why;
        // Preset to the opposite of the expected value, so that the call itself has to set it.
        bool held = false;
        EXPECT_EQ(NamedLock::TryAcquire(kName, &why, &held), nullptr);
        EXPECT_NE(why, "");
        EXPECT_TRUE(held);
        // The holder is still alive in this scope, so the timed attempt has to give up with null.
        EXPECT_EQ(NamedLock::Acquire(kName, 30), nullptr);
        // Another port's name is an independent lock. This one is released at the end of the
        // statement.
        EXPECT_NE(NamedLock::TryAcquire("KLib, Mutex protecting - COM4 from multiple access"), nullptr);
        // The child inherits no flock of ours: it opens the file itself and meets our lock.
        EXPECT_EQ(InChild([] { return NamedLock::TryAcquire(kName) == nullptr ? 0 : 1; }), 0);
    }
    EXPECT_NE(NamedLock::TryAcquire(kName), nullptr);  // released with its holder

    // A lock held by a process that ends is free again, without any clean-up.
    testsupport::HoldingChild holder([] { return NamedLock::TryAcquire(kName); });
    ASSERT_TRUE(holder.holding());
    bool held = false;
    EXPECT_EQ(NamedLock::TryAcquire(kName, nullptr, &held), nullptr);
    EXPECT_TRUE(held);
    holder.End();
    EXPECT_NE(NamedLock::Acquire(kName, 5000), nullptr);
}

TEST(NamedLock, ALockThatCannotBeMadeIsNotHeld) {
    testsupport::TestEnv env;
    // A folder where the lock file belongs: the lock cannot be made, and nobody holds it.
    const std::string path = env.runtimeDir() + "/" + platform::LockFileName(kName);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    std::string why;
    bool held = true;
    EXPECT_EQ(NamedLock::TryAcquire(kName, &why, &held), nullptr);
    EXPECT_NE(why, "");
    EXPECT_FALSE(held);
}

TEST(NamedLock, NamesBecomeDistinctPlainFileNames) {
    // Some pairs would collide under a simple scheme: "a/b" and "a_b" if slashes became
    // underscores, and the two long names if they were merely cut off.
    const std::string names[] = {kName, "a/b", "a_b", "../../etc/passwd", ".hidden", "", std::string(500, 'x'),
                                 std::string(500, 'x') + "y", "K27", "tab\tname"};
    std::set<std::string> files;
    for (const auto& n : names) {
        const std::string f = platform::LockFileName(n);
        EXPECT_EQ(f.find('/'), std::string::npos) << n;
        EXPECT_NE(f[0], '.') << n;
        EXPECT_LE(f.size(), 140u) << n;
        for (char ch : f) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || std::string("-_.,").find(ch) != std::string::npos) << n;
        files.insert(f);
    }
    // The set drops duplicates, so equal sizes mean that no two names share a file.
    EXPECT_EQ(files.size(), std::size(names));
    EXPECT_EQ(platform::LockFileName("K27"), "K27.lock");
}

TEST(NamedLock, RuntimeFolderIsChosenInOrderAndCreatedPrivate) {
    testsupport::TestEnv env;
    // Nothing in this test creates deep or run, so RuntimeDir has to make both levels.
    const std::string nested = env.dir() / "deep/run";
    ::setenv("PHONE_RUNTIME_DIR", nested.c_str(), 1);
    EXPECT_EQ(platform::RuntimeDir(), nested);
    struct stat st{};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::unsetenv("PHONE_RUNTIME_DIR");
    ::setenv("XDG_RUNTIME_DIR", env.dir().path().c_str(), 1);
    // With the first variable gone, the next choice gets its own subfolder instead of being used
    // directly.
    EXPECT_EQ(platform::RuntimeDir(), env.dir() / "phoneupd");
    EXPECT_NE(NamedLock::TryAcquire("x"), nullptr);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(platform::RuntimeDir(), "/tmp/phoneupd-" + std::to_string(::getuid()));
}

}  // namespace
