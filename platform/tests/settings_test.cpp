/*
 * Checks how settings text is located, parsed, layered and queried, and how pauses go through a
 * replaceable sleeper. The settings tests set up a TestEnv first, then write an override file or
 * parse text directly, and read values back through the lookup calls. The sleeper tests put a
 * recorder or a scaled sleep in place of full waits and compare the totals these keep with the
 * time passed on the steady clock.
 */
#include "platform/clock.h"
#include "platform/settings.h"
#include "testsupport/stuck_fifo.h"
#include "testsupport/test_env.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Settings, OverrideFileIsReadAndLaterKeysWin) {
    testsupport::TestEnv env;
    // Blanks around the equals sign are optional, and the repeated rate must yield 7, not 0x10
    // (16).
    env.writeSettings("[package]\naes_key = 00112233\ntrusted_key1 = aa\ntrusted_key2 = bb\n[link]\nrate=0x10\nrate=7\n");
    EXPECT_EQ(platform::Settings::ResolvePath(), env.settingsPath());
    const auto s = platform::Settings::Load();
    EXPECT_EQ(s.Get("package", "aes_key"), "00112233");
    EXPECT_EQ(s.Get("PACKAGE", "AES_KEY"), "00112233");
    // Values matches by key prefix, so trusted_key gathers trusted_key1 and trusted_key2.
    EXPECT_EQ(s.Values("package", "trusted_key"), (std::vector<std::string>{"aa", "bb"}));
    EXPECT_EQ(s.GetInt("link", "rate", -1), 7);
    EXPECT_EQ(s.GetInt("link", "absent", -1), -1);
    EXPECT_EQ(s.Get("link", "absent", "fallback"), "fallback");
}

TEST(Settings, MissingOverrideGivesTheDefaultsAndMalformedFileIsReported) {
    testsupport::TestEnv env;
    // Must run before writeSettings below: the empty path is the answer only while no override
    // exists.
    EXPECT_EQ(platform::Settings::ResolvePath(), "");
    const auto defaults = platform::Settings::LoadFile(platform::Settings::DefaultPath());
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(platform::Settings::Load().Get("package", "aes_key"), defaults->Get("package", "aes_key"));

    env.writeSettings("[package\nkey\n");
    std::string error;
    EXPECT_FALSE(platform::Settings::LoadFile(env.settingsPath(), &error).has_value());
    EXPECT_NE(error.find("line 1"), std::string::npos);
}

TEST(Settings, TheUserFileMergesKeyByKeyOverTheDefaults) {
    testsupport::TestEnv env;
    const auto defaults = platform::Settings::LoadFile(platform::Settings::DefaultPath());
    ASSERT_TRUE(defaults.has_value());
    // With an empty iv on both sides, the comparison after the load would prove little.
    ASSERT_FALSE(defaults->Get("package", "aes_iv").empty());
    // A file without a [package] section keeps the defaults' cipher values.
    env.writeSettings("[link]\nrate = 5\n");
    auto s = platform::Settings::Load();
    EXPECT_EQ(s.Get("package", "aes_key"), defaults->Get("package", "aes_key"));
    EXPECT_EQ(s.Get("package", "aes_iv"), defaults->Get("package", "aes_iv"));
    EXPECT_EQ(s.GetInt("link", "rate", -1), 5);
    // One key given replaces only that key, all of its values; an empty value is a value too.
    platform::Settings base = platform::Settings::FromText("[p]\na = 1\nb = 2\nt1 = x\nt1 = y\nt2 = z\n");
    // Names match in any case. T1 = w drops both x and y, and the replaced key moves behind the
    // untouched t2, which gives z, w.
    base.Merge(platform::Settings::FromText("[P]\nA =\nT1 = w\n"));
    // "none" would come back here if an empty value counted as a missing key.
    EXPECT_EQ(base.Get("p", "a", "none"), "");
    EXPECT_EQ(base.Get("p", "b"), "2");
    EXPECT_EQ(base.Values("p", "t"), (std::vector<std::string>{"z", "w"}));
}

TEST(Settings, OnlyRegularFilesOfSettingsSizeAreReadAndNoneIsWaitedFor) {
    testsupport::TestEnv env;
    testsupport::StuckFifo fifo(env.dir() / "fifo.ini");  // a reader that blocks fails instead of hanging
    const std::string huge = env.dir() / "huge.ini";
    // The text starts well formed and is padded by 2 MiB, so its size is the ground for refusal.
    testsupport::WriteFile(huge, "[a]\nb = 1\n" + std::string(2u << 20, ';'));
    for (const std::string& path : {fifo.path(), std::string("/dev/zero"), huge, env.dir().path()}) {
        std::string error;
        EXPECT_FALSE(platform::Settings::LoadFile(path, &error).has_value()) << path;
        EXPECT_EQ(error, "cannot read settings file " + path);
    }
    // The error text alone would not tell a FIFO refused at once from one that held its reader up
    // first.
    EXPECT_FALSE(fifo.ReaderBlocked());

    // Lines are read as a file reader reads them: a zero byte ends its line's text, not the file's.
    const std::string nul = env.dir() / "nul.ini";
    // The explicit length of 21 keeps the text whole; without it the string would end at the zero
    // byte, after 9 characters.
    testsupport::WriteFile(nul, std::string("[a]\nb = 1\0junk\nc = 2\n", 21));
    const auto s = platform::Settings::LoadFile(nul);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Get("a", "b"), "1");
    EXPECT_EQ(s->Get("a", "c"), "2");
}

TEST(Sleeper, InjectedSleeperRecordsPausesWithoutWaiting) {
    platform::RecordingSleeper fake;
    platform::Sleeper* previous = platform::SetSleeper(&fake);
    const auto t0 = platform::SteadyClock::now();
    platform::PauseFor(std::chrono::seconds(15));
    platform::PauseFor(std::chrono::seconds(2));
    EXPECT_LT(platform::SteadyClock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(fake.total, std::chrono::seconds(17));
    EXPECT_EQ(fake.calls, 2);
    // The fake is a local, so the earlier sleeper must be back before it goes out of scope.
    platform::SetSleeper(previous);
}

// Each pause sleeps its own scaled length, cut to whole milliseconds; what was asked and what was
// slept add up over every thread.
TEST(Sleeper, ScaledSleeperShortensEachPauseAndAddsUpOverThreads) {
    using platform::Millis;
    platform::ScaledSleeper scaled(0.01);
    const auto t0 = platform::SteadyClock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&scaled] {
            for (int k = 0; k < 5; ++k) scaled.SleepFor(Millis(1000));
            scaled.SleepFor(Millis(99));  // 0.99 ms: no sleep at all
        });
    // Joining first makes the totals read below final.
    for (auto& thread : threads) thread.join();
    const auto took = platform::SteadyClock::now() - t0;
    // Each thread sleeps 5 times 10 ms in a row, while the four run side by side: at least 50 ms
    // passes, though 200 ms is slept in sum.
    EXPECT_GE(took, Millis(50));
    EXPECT_LT(took, Millis(1000));
    EXPECT_EQ(scaled.Asked(), Millis(4 * 5099));
    EXPECT_EQ(scaled.Slept(), Millis(4 * 50));
    // Six calls in each of four threads; the 99 ms pauses count although they slept nothing.
    EXPECT_EQ(scaled.Calls(), 24);

    // A scale of zero or below means no sleep, yet the hour asked for is still recorded.
    for (const double scale : {0.0, -1.0}) {
        platform::ScaledSleeper none(scale);
        const auto t1 = platform::SteadyClock::now();
        none.SleepFor(std::chrono::hours(1));
        EXPECT_LT(platform::SteadyClock::now() - t1, Millis(1000)) << scale;
        EXPECT_EQ(none.Asked(), std::chrono::hours(1));
        EXPECT_EQ(none.Slept(), Millis(0));
    }
}

}  // namespace
