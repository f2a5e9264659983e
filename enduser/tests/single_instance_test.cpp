// One copy per user, with copies of the program in child processes: a second copy raises the
// first and ends without a window; once the first copy's frame has closed, a new copy runs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <cstdlib>
#include <sys/stat.h>

#include "kalvo_ui_test_util.h"
#include "platform/named_lock.h"
#include "single_instance.h"

namespace {

constexpr int kPatienceMs = 15000;  // a ceiling for slow (sanitised) starts; normally far less

class ProgramCopy {
public:
    explicit ProgramCopy(const testsupport::TestEnv& env) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PHONE_RUNTIME_DIR", QString::fromStdString(env.runtimeDir()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(env.dir() / "xdg"));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process_.setProcessEnvironment(environment);
        process_.setWorkingDirectory(QString::fromStdString(env.dir().path()));
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QCoreApplication::applicationFilePath(), {kalvotest::kChildSwitch});
    }
    ~ProgramCopy() {
        if (process_.state() != QProcess::NotRunning) {
            process_.closeWriteChannel();
            if (!process_.waitForFinished(kPatienceMs)) process_.kill();
            process_.waitForFinished();
        }
    }
    // Waits until the copy has said line; false when it ended or took too long.
    bool Says(const QString& line) {
        const QDeadlineTimer deadline(kPatienceMs);
        while (!Lines().contains(line)) {
            if (deadline.hasExpired() || !process_.waitForReadyRead(int(deadline.remainingTime()))) {
                output_ += process_.readAllStandardOutput();
                return Lines().contains(line);
            }
            output_ += process_.readAllStandardOutput();
        }
        return true;
    }
    void Tell(const char* line) {
        process_.write(line);
        process_.waitForBytesWritten();
    }
    // Ends its input, so it ends; the exit code.
    int End() {
        process_.closeWriteChannel();
        EXPECT_TRUE(process_.waitForFinished(kPatienceMs));
        output_ += process_.readAllStandardOutput();
        return process_.exitCode();
    }
    bool Finished() {
        const bool done = process_.waitForFinished(kPatienceMs);
        output_ += process_.readAllStandardOutput();
        return done && process_.exitStatus() == QProcess::NormalExit;
    }
    int exitCode() const { return process_.exitCode(); }
    QStringList Lines() const { return QString::fromUtf8(output_).split('\n', Qt::SkipEmptyParts); }

private:
    QProcess process_;
    QByteArray output_;
};

TEST(SingleInstance, ASecondCopyRaisesTheFirstAndEnds) {
    testsupport::TestEnv env;
    ProgramCopy first(env);
    ASSERT_TRUE(first.Says("ready"));

    ProgramCopy second(env);
    ASSERT_TRUE(second.Finished());
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_FALSE(second.Lines().contains("ready"));
    EXPECT_TRUE(first.Says("raise"));

    // The first copy's frame closes (no phone: it waits on the language page, which allows it) while its
    // process goes on.
    first.Tell("close\n");
    ASSERT_TRUE(first.Says("closed"));
    ProgramCopy third(env);
    EXPECT_TRUE(third.Says("ready"));
    EXPECT_EQ(third.End(), 0);
    EXPECT_EQ(first.End(), 0);
    EXPECT_TRUE(first.Lines().contains("engine shut down"));
    EXPECT_EQ(first.Lines().count("raise"), 1);
}

// A lock that cannot be made at all is no other copy: the program starts, unguarded, rather than
// ending without a window at every start.
TEST(SingleInstance, ALockThatCannotBeMadeDoesNotKeepTheProgramFromStarting) {
    struct Case { const char* name; void (*spoil)(const testsupport::TestEnv&); };
    const Case cases[] = {
        {"a folder where the lock file goes",
         [](const testsupport::TestEnv& env) {
             ::mkdir((env.runtimeDir() + "/" + platform::LockFileName("K27")).c_str(), 0700);
         }},
        {"no runtime folder can be made",
         [](const testsupport::TestEnv& env) {
             testsupport::WriteFile(env.dir() / "plain", "");
             ::setenv("PHONE_RUNTIME_DIR", ((env.dir() / "plain") + "/run").c_str(), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TestEnv env;
        c.spoil(env);
        ASSERT_EQ(platform::NamedLock::TryAcquire("K27"), nullptr);
        enduser::SingleInstance instance("K27");
        EXPECT_FALSE(instance.otherInstance());
    }
    // A lock that another copy holds still is one.
    testsupport::TestEnv env;
    const auto held = platform::NamedLock::TryAcquire("K27");
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(enduser::SingleInstance("K27").otherInstance());
}

}  // namespace
