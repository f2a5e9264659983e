// The inhibitors on a private message bus with a fake logind and a fake desktop portal: held
// exactly while busy, let go on leaving, and nothing held without a bus.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "session_guard.h"
#include "testsupport/test_env.h"

namespace {

// The class info sets the D-Bus interface name, and exporting the slots makes Inhibit callable
// under it. As with the real service, a lock lasts as long as some copy of the returned descriptor
// is open, which Released can observe from the other end of the pipe.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    ~FakeLogind() override {
        for (int fd : readEnds) ::close(fd);
    }
    QStringList calls;
    std::vector<int> readEnds;  // one pipe per inhibitor; its far end is the inhibitor

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode) {
        // One string per call, so a test can compare number, order and arguments at once.
        calls << QStringList{what, who, why, mode}.join('|');
        int fds[2];
        // Close-on-exec keeps a process started later from inheriting an end; a stray copy of the
        // write end would make the lock look held for ever.
        if (::pipe2(fds, O_CLOEXEC) != 0) return {};
        readEnds.push_back(fds[0]);
        QDBusUnixFileDescriptor held(fds[1]);  // keeps a copy of its own
        ::close(fds[1]);
        // The bus hands the receiver a duplicate. Once the reply is sent and this object is gone,
        // the guard holds the last write end.
        return held;
    }
};

// The portal gives no descriptor but a request object, and calling Close on it ends the
// inhibition. Each object adds to the one counter of the portal that made it, and that portal
// deletes it as its parent.
class FakeRequest : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")

public:
    explicit FakeRequest(int& closed, QObject* parent) : QObject(parent), closed_(closed) {}

public slots:
    void Close() { ++closed_; }

private:
    int& closed_;
};

class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")

public:
    explicit FakePortal(QDBusConnection bus) : bus_(std::move(bus)) {}
    QStringList calls;
    int closed = 0;

public slots:
    QDBusObjectPath Inhibit(const QString&, uint flags, const QVariantMap& options) {
        calls << QString("%1|%2").arg(flags).arg(options.value("reason").toString());
        // calls has already grown, so the first request ends in t1 and the second in t2, and no
        // two share a path.
        const QString path = QString("/org/freedesktop/portal/desktop/request/kalvo/t%1").arg(calls.size());
        // Registered before the path is returned, so the guard can call Close as soon as it has
        // the reply.
        bus_.registerObject(path, new FakeRequest(closed, this), QDBusConnection::ExportAllSlots);
        return QDBusObjectPath(path);
    }

private:
    QDBusConnection bus_;
};

// A bus of the test's own, its fake services on one connection, the guard on another.
class PrivateBus : public testing::Test {
protected:
    void SetUp() override {
        const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
        // Skipping here, or a failed assertion below, leaves SetUp and keeps the test body from
        // running, but TearDown still runs and must cope with a half-built fixture.
        if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
        const std::string config = dir / "bus.conf";
        testsupport::WriteFile(config,
                               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:path=" + (dir / "bus") +
                                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                   "<allow own=\"*\"/></policy></busconfig>\n");
        daemon_.setStandardErrorFile(QProcess::nullDevice());
        // Without forking the daemon stays the child that TearDown can kill. It prints its address
        // once it is listening, so the first line also tells that clients can connect.
        daemon_.start(daemon, {"--config-file=" + QString::fromStdString(config), "--nofork", "--print-address=1"});
        ASSERT_TRUE(daemon_.waitForReadyRead(10000));
        const QString address = QString::fromUtf8(daemon_.readLine()).trimmed();
        // Both connections live in this one thread. The fakes answer only while the event loop
        // runs, so the tests wait with qWaitFor and the guard must not block on a reply.
        services_ = QDBusConnection::connectToBus(address, "kalvo-test-services");
        client_ = QDBusConnection::connectToBus(address, "kalvo-test-client");
        ASSERT_TRUE(services_.isConnected());
        ASSERT_TRUE(client_.isConnected());
        // Made here and not with the fixture, because it needs the connected bus to register its
        // requests on.
        portal_ = std::make_unique<FakePortal>(services_);
        ASSERT_TRUE(services_.registerService("org.freedesktop.login1"));
        ASSERT_TRUE(services_.registerService("org.freedesktop.portal.Desktop"));
        ASSERT_TRUE(services_.registerObject("/org/freedesktop/login1", &logind_, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(services_.registerObject("/org/freedesktop/portal/desktop", portal_.get(),
                                             QDBusConnection::ExportAllSlots));
    }
    void TearDown() override {
        // Connections are kept by name for the whole process. Freeing the names lets the next test
        // connect to its own new daemon under the same ones.
        QDBusConnection::disconnectFromBus("kalvo-test-client");
        QDBusConnection::disconnectFromBus("kalvo-test-services");
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.kill();
            daemon_.waitForFinished();
        }
    }
    // Whether the far end of the n-th inhibitor was closed by everyone.
    bool Released(size_t n) {
        // No such inhibitor yet counts as not released, so this can be asked repeatedly before the
        // call has arrived.
        if (n >= logind_.readEnds.size()) return false;
        pollfd p{logind_.readEnds[n], POLLIN, 0};
        // A zero timeout only looks and never waits. Nothing is ever written to the pipe, so the
        // one possible event is the hang-up after the last write end has closed.
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    }

    testsupport::TempDir dir;
    QProcess daemon_;
    // QDBusConnection has no default constructor; SetUp replaces both placeholders with real
    // connections.
    QDBusConnection services_{""};
    QDBusConnection client_{""};
    FakeLogind logind_;
    std::unique_ptr<FakePortal> portal_;
};

TEST_F(PrivateBus, HeldExactlyWhileBusy) {
    enduser::SessionGuard guard(client_, client_);
    guard.SetBusy(true);
    // The first calls are still unanswered here. Repeating the request must not send them again,
    // which the one-entry lists below confirm.
    guard.SetBusy(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return guard.holdsSleepBlock() && guard.holdsPortalInhibit(); }, 10000));
    const QString why = QString::fromUtf8(enduser::kInhibitWhy);
    EXPECT_EQ(logind_.calls, QStringList{"shutdown:sleep|Kalvo|" + why + "|block"});
    // The flags are 1 for logout plus 4 for suspend.
    EXPECT_EQ(portal_->calls, QStringList{"5|" + why});
    EXPECT_FALSE(Released(0));

    guard.SetBusy(false);
    // The guard gives up its holds at once, without waiting for the bus; only the far ends need
    // the event loop to notice.
    EXPECT_FALSE(guard.holdsSleepBlock());
    EXPECT_FALSE(guard.holdsPortalInhibit());
    EXPECT_TRUE(QTest::qWaitFor([&] { return Released(0) && portal_->closed == 1; }, 10000));
}

TEST_F(PrivateBus, AReplyAfterTheBusyTimeIsLetGo) {
    enduser::SessionGuard guard(client_, client_);
    guard.SetBusy(true);
    // No event loop runs between the two calls, so the replies are certain to arrive when the
    // guard is no longer busy. It must then close what they bring, or the machine would stay
    // blocked.
    guard.SetBusy(false);  // before either reply came
    ASSERT_TRUE(QTest::qWaitFor([&] { return logind_.calls.size() == 1 && portal_->closed == 1; }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return Released(0); }, 10000));
    EXPECT_FALSE(guard.holdsSleepBlock());
    EXPECT_FALSE(guard.holdsPortalInhibit());
}

// Nothing listens at this path, so the connection fails. The guard still records that it is busy
// but holds nothing, and leaving the busy state with nothing to let go must work too.
TEST(SessionGuard, NoBusIsNoError) {
    testsupport::TempDir dir;
    const QString address = "unix:path=" + QString::fromStdString(dir / "no-bus");
    QDBusConnection none = QDBusConnection::connectToBus(address, "kalvo-test-none");
    ASSERT_FALSE(none.isConnected());
    enduser::SessionGuard guard(none, none);
    guard.SetBusy(true);
    EXPECT_TRUE(guard.busy());
    EXPECT_FALSE(guard.holdsSleepBlock());
    guard.SetBusy(false);
    QDBusConnection::disconnectFromBus("kalvo-test-none");
}

}  // namespace

#include "session_guard_test.moc"
