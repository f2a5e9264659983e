#pragma once
// The agreement dialog, the close dialog and the about box. The first two paint their texts and
// their one button in the UI font; their flags and hit tests are the core's dialog models.
#include <QDialog>

#include "enduser/dialog_models.h"

class QRadioButton;

namespace enduser {
struct UiShared;
}

class CDialogLic : public QDialog {
public:
    // The writing direction is the current language's, read when the dialog is made.
    explicit CDialogLic(enduser::UiShared& shared, QWidget* parent = nullptr);

    const enduser::LicenseDialogModel& model() const { return model_; }
    QRadioButton* agreeRadio() const { return agree_; }
    QRadioButton* disagreeRadio() const { return disagree_; }

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void Changed();  // the radios follow the model; the continue button is repainted
    void Finish(enduser::DialogEnd end);

    enduser::UiShared& shared_;
    bool rightToLeft_;
    enduser::LicenseDialogModel model_;
    QRadioButton* agree_;
    QRadioButton* disagree_;
};

class CDialogClose : public QDialog {
public:
    explicit CDialogClose(enduser::UiShared& shared, QWidget* parent = nullptr);
    const enduser::CloseDialogModel& model() const { return model_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    enduser::UiShared& shared_;
    enduser::CloseDialogModel model_;
};

class CAboutDlg : public QDialog {
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};
