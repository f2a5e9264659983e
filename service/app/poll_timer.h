#pragma once
// Timer 1 of the update dialog over a periodic QTimer. Set and Kill may come from the workers: they
// reach the timer on its own thread, and a call never undoes a later one, whichever thread made it.
#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>

#include "quiltor/quiltor_controller.h"

class QtPollTimer : public QObject, public quiltor::PollTimer {
public:
    // onTick runs on this object's thread at every tick.
    explicit QtPollTimer(std::function<void()> onTick, QObject* parent = nullptr);

    void Set(int ms) override;
    void Kill() override;

    // On this object's thread, for tests: whether it ticks, and how often.
    bool Active() const { return timer_.isActive(); }
    int IntervalMs() const { return timer_.interval(); }

private:
    // ms < 0 stops the timer.
    void Request(int ms);
    void Apply(uint64_t call, int ms);

    std::atomic<uint64_t> calls_{0};
    uint64_t applied_ = 0;  // the latest call applied; only this object's thread touches it
    QTimer timer_;
};
