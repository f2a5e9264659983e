#include "poll_timer.h"

#include <QThread>

QtPollTimer::QtPollTimer(std::function<void()> onTick, QObject* parent) : QObject(parent) {
    connect(&timer_, &QTimer::timeout, this, std::move(onTick));
}

void QtPollTimer::Set(int ms) { Request(ms < 0 ? 0 : ms); }

void QtPollTimer::Kill() { Request(-1); }

void QtPollTimer::Request(int ms) {
    // Numbered when made: a worker's call still on its way is dropped once a later call was applied.
    const uint64_t call = ++calls_;
    if (QThread::currentThread() == thread()) {
        Apply(call, ms);
        return;
    }
    QMetaObject::invokeMethod(this, [this, call, ms] { Apply(call, ms); }, Qt::QueuedConnection);
}

void QtPollTimer::Apply(uint64_t call, int ms) {
    if (call < applied_) return;
    applied_ = call;
    if (ms < 0) timer_.stop();
    else timer_.start(ms);
}
