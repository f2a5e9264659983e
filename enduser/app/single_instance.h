#pragma once
// One copy of the program per user: the named lock decides which copy runs; the running copy
// listens on a local socket, and a later copy only asks it to raise its window and ends.
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

namespace platform {
class NamedLock;
}

namespace enduser {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // Takes the lock when it is free. Only a lock that another copy holds means another copy runs:
    // a lock that cannot be made at all lets this copy run unguarded.
    explicit SingleInstance(const QString& lockName, QObject* parent = nullptr);
    ~SingleInstance() override;

    bool otherInstance() const { return otherInstance_; }
    // The running copy: accepts raise requests. A socket left by a crashed copy is removed first
    // (the lock says no copy listens on it).
    bool Listen();
    // A later copy: sends "raise" to the running one; false when it could not be reached in time.
    bool RaiseOther(int timeoutMs);
    // Lock and socket go: a copy started from now on runs.
    void Release();

signals:
    void raiseRequested();

private:
    void OnConnection();

    QString serverName_;
    std::unique_ptr<platform::NamedLock> lock_;
    bool otherInstance_ = false;
    QLocalServer* server_ = nullptr;
};

}  // namespace enduser
