#pragma once
// Holds off suspend, shut-down and log-off while the phone is being written: a systemd-logind
// "block" inhibitor on the system bus and, where a desktop portal runs, its log-off and suspend
// inhibitor on the session bus. Neither bus nor service is required; without them nothing is held.
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

namespace enduser {

inline constexpr char kInhibitWhy[] = "Updating phone software \u2014 do not switch off";

class SessionGuard : public QObject {
public:
    // The system and session buses of the process.
    explicit SessionGuard(QObject* parent = nullptr);
    SessionGuard(QDBusConnection systemBus, QDBusConnection sessionBus, QObject* parent = nullptr);
    ~SessionGuard() override;

    // Takes the inhibitors on becoming busy and lets them go on leaving; the calls do not wait for
    // the buses, so a reply that comes after the busy time is let go at once.
    void SetBusy(bool busy);
    bool busy() const { return busy_; }
    bool holdsSleepBlock() const { return logindFd_.isValid(); }
    bool holdsPortalInhibit() const { return !portalRequest_.isEmpty(); }

private:
    void TakeLogind();
    void TakePortal();
    void ClosePortalRequest(const QString& handle);

    QDBusConnection system_;
    QDBusConnection session_;
    bool busy_ = false;
    unsigned generation_ = 0;  // which busy time a reply belongs to
    QDBusUnixFileDescriptor logindFd_;
    QString portalRequest_;
};

}  // namespace enduser
