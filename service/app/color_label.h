#pragma once
// The status text of the update dialogs: its text in chosen colours, blinking between two colours
// on a timer of its own.
#include <QColor>
#include <QLabel>
#include <cstdint>

class CColorLabel : public QLabel {
    Q_OBJECT
public:
    explicit CColorLabel(QWidget* parent = nullptr);
    ~CColorLabel() override;

    void SetTextColor(uint32_t colour);
    void SetTextBlinkColors(uint32_t colour0, uint32_t colour1);
    // flags: 1 text, 2 background. A non-zero interval replaces the interval (and stops a running timer).
    void StartBlink(int flags, int intervalMs);
    void StopBlink(int flags);

    // What the next paint uses: the resolved text and background colours (invalid = default).
    QColor PaintedTextColor() const;
    QColor PaintedBackgroundColor() const;
    bool BlinkTimerRunning() const { return timerId_ != 0; }
    int BlinkPhase() const { return phase_; }
    int BlinkIntervalMs() const { return intervalMs_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void StartTimerIfNeeded();
    void StopTimer();

    int timerId_ = 0;
    int phase_ = 0;
    int intervalMs_ = 1000;
    void KillBlinkTimer();
    // The colour words of the next paint: the blink colour of the phase while blinking.
    uint32_t CurrentTextWord() const;
    uint32_t CurrentBackgroundWord() const;
    QColor Resolve(uint32_t word) const;

    bool textBlinking_ = false;
    bool backgroundBlinking_ = false;
    uint32_t textColor_;
    uint32_t textBlink_[2];
    uint32_t backgroundColor_;
    uint32_t backgroundBlink_[2];
};
