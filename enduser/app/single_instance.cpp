#include "single_instance.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <unistd.h>

#include <algorithm>

#include "platform/named_lock.h"

namespace enduser {

namespace {
constexpr char kRaise[] = "raise";
// Socket paths longer than this do not fit a local socket address.
constexpr int kMaxSocketPath = 100;

int RemainingMs(const QDeadlineTimer& deadline) {
    return static_cast<int>(std::max<qint64>(1, deadline.remainingTime()));
}

// The socket of the copy holding the lock: in the user's runtime folder, named from the lock name
// and the user id.
QString InstanceServerName(const QString& lockName) {
    const QString name = QString("kalvo-%1-%2.socket").arg(lockName).arg(::getuid());
    const QString dir = QString::fromStdString(platform::RuntimeDir());
    const QString path = dir + "/" + name;
    return dir.isEmpty() || path.size() > kMaxSocketPath ? name : path;
}
}  // namespace

SingleInstance::SingleInstance(const QString& lockName, QObject* parent)
    : QObject(parent), serverName_(InstanceServerName(lockName)) {
    // Only a lock someone holds means another copy; one that cannot be made leaves this copy unguarded.
    bool held = false;
    lock_ = platform::NamedLock::TryAcquire(lockName.toStdString(), nullptr, &held);
    otherInstance_ = held;
}

SingleInstance::~SingleInstance() { Release(); }

bool SingleInstance::Listen() {
    if (!lock_ || server_) return server_ != nullptr;
    QLocalServer::removeServer(serverName_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::OnConnection);
    if (server_->listen(serverName_)) return true;
    delete server_;
    server_ = nullptr;
    return false;
}

void SingleInstance::OnConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // One short line per connection; anything longer is not ours.
            if (!socket->canReadLine() && socket->bytesAvailable() < 16) return;
            if (socket->readLine(16).trimmed() == kRaise) emit raiseRequested();
            socket->disconnectFromServer();
        });
    }
}

bool SingleInstance::RaiseOther(int timeoutMs) {
    // The running copy may hold the lock a moment before it listens.
    const QDeadlineTimer deadline(timeoutMs);
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(serverName_);
        if (socket.waitForConnected(RemainingMs(deadline))) {
            socket.write(QByteArray(kRaise) + "\n");
            socket.flush();
            while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(RemainingMs(deadline))) {
            }
            const bool sent = socket.bytesToWrite() == 0;
            socket.disconnectFromServer();
            return sent;
        }
        if (deadline.hasExpired()) return false;
        QThread::msleep(20);
    }
}

void SingleInstance::Release() {
    if (server_) {
        server_->close();
        delete server_;
        server_ = nullptr;
    }
    lock_.reset();
}

}  // namespace enduser
