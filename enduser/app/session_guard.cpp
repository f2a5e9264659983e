/*
 * Holds two independent inhibitors while busy, one from logind and one from the desktop portal,
 * both requested with asynchronous D-Bus calls. SetBusy drives everything: entering sends both
 * requests, leaving drops what has arrived. A generation counter, captured with each request,
 * decides on reply whether the result still belongs to the current busy time.
 */
#include "session_guard.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace enduser {

namespace {
// Logout (1) and Suspend (4) of the portal's Inhibit flags.
constexpr uint kPortalLogoutSuspend = 1 | 4;
}  // namespace

SessionGuard::SessionGuard(QObject* parent)
    : SessionGuard(QDBusConnection::systemBus(), QDBusConnection::sessionBus(), parent) {}

SessionGuard::SessionGuard(QDBusConnection systemBus, QDBusConnection sessionBus, QObject* parent)
    : QObject(parent), system_(std::move(systemBus)), session_(std::move(sessionBus)) {}

// Leaving the busy state here also closes a portal request still held.
SessionGuard::~SessionGuard() { SetBusy(false); }

void SessionGuard::SetBusy(bool busy) {
    // A repeated call must stop here: a second "busy" would raise the generation and disown
    // replies still under way.
    if (busy == busy_) return;
    busy_ = busy;
    // Raised on leaving too, so a pending reply goes stale at once. Busy, idle, busy gives 1, 2,
    // 3, and a reply from 1 is not mistaken for one from 3.
    ++generation_;
    if (busy) {
        TakeLogind();
        TakePortal();
        return;
    }
    // Dropping the descriptor ends logind's block.
    logindFd_ = QDBusUnixFileDescriptor();
    if (!portalRequest_.isEmpty()) ClosePortalRequest(portalRequest_);
    portalRequest_.clear();
}

void SessionGuard::TakeLogind() {
    if (!system_.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                       "org.freedesktop.login1.Manager", "Inhibit");
    call << QString("shutdown:sleep") << QString("Kalvo") << QString::fromUtf8(kInhibitWhy) << QString("block");
    auto* watcher = new QDBusPendingCallWatcher(system_.asyncCall(call), this);
    const unsigned generation = generation_;
    // With this object as context, the handler cannot run once the guard is gone.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        // A stale descriptor is not stored; it closes along with the reply, which ends that block.
        if (!reply.isError() && generation == generation_) logindFd_ = reply.value();
        w->deleteLater();
    });
}

void SessionGuard::TakePortal() {
    if (!session_.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                       "org.freedesktop.portal.Inhibit", "Inhibit");
    // Only a portal that already runs: none is started for us.
    call.setAutoStartService(false);
    // D-Bus arguments are marshalled by type, so the flags have to be a uint.
    call << QString() << kPortalLogoutSuspend << QVariantMap{{"reason", QString::fromUtf8(kInhibitWhy)}};
    auto* watcher = new QDBusPendingCallWatcher(session_.asyncCall(call), this);
    const unsigned generation = generation_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        w->deleteLater();
        if (reply.isError()) return;
        const QString handle = reply.value().path();
        // A handle is only an object path, so letting go of it releases nothing; a stale one needs
        // an explicit Close.
        if (generation == generation_) portalRequest_ = handle;
        else ClosePortalRequest(handle);
    });
}

void SessionGuard::ClosePortalRequest(const QString& handle) {
    // NoBlock sends without waiting for an answer, so neither leaving nor destruction stalls on
    // the portal.
    session_.call(QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", handle,
                                                 "org.freedesktop.portal.Request", "Close"),
                  QDBus::NoBlock);
}

}  // namespace enduser
