#pragma once
// SIGTERM and SIGINT as a request to close: the handler only writes a byte into a pipe, and the
// pipe's reader tells the application on its own thread. One object at a time per process; the
// previous handlers come back when it goes.
#include <QObject>
#include <csignal>

class QSocketNotifier;

class CloseSignals : public QObject {
    Q_OBJECT
public:
    explicit CloseSignals(QObject* parent = nullptr);
    ~CloseSignals() override;
    bool installed() const { return notifier_ != nullptr; }

signals:
    void closeRequested();

private:
    void Drain();

    int pipe_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
    struct sigaction previousTerm_ = {};
    struct sigaction previousInt_ = {};
};
