#pragma once
// The service program's update dialog "Zelq 3G Update": the widgets of the dialog, drawn as the
// controller tells them and forwarding the user's input to it. Every change the controller asks
// for may come from a worker: it is queued to the dialog's thread and shown there in call order.
#include <QComboBox>
#include <QDialog>
#include <QString>
#include <QTimer>
#include <memory>

#include "poll_timer.h"
#include "queued_dialog_view.h"
#include "quiltor/quiltor_controller.h"

class QLabel;

inline constexpr char kManualFileName[] = "3gdovrelfu2_manual.pdf";
inline constexpr int kDialogWidth = 500;
inline constexpr int kDialogHeight = 260;

// The editable COM combo: tells when its list is about to drop down, so that it can be filled first.
class CComCombo : public QComboBox {
    Q_OBJECT
public:
    explicit CComCombo(QWidget* parent = nullptr);
    void showPopup() override;

signals:
    void aboutToDropDown();
};

// What the dialog needs from the application.
struct QuiltorDialogSetup {
    quiltor::ServiceEngineApi* engine = nullptr;
    quiltor::PortSlots* portSlots = nullptr;  // null: no table, the copy runs as if alone
    quiltor::ComPortSource* ports = nullptr;
    quiltor::ControllerOptions options;
    int instanceNumber = 0;
    bool tooMany = false;
    // The title's version: the program's product version, when it has one.
    bool versionRead = false;
    int versionMajor = 0, versionMinor = 0, versionBuild = 0;
};

class CQuiltorDlg : public QDialog, public QueuedDialogView<quiltor::QuiltorView, CComCombo> {
    Q_OBJECT
public:
    explicit CQuiltorDlg(QuiltorDialogSetup setup, QWidget* parent = nullptr);
    // Waits for no worker: the close sequence has ended, or the dialog never started one.
    ~CQuiltorDlg() override;

    // The dialog's initialisation and its modal run: with too many copies the message box and the
    // result 8 before any poll; otherwise the controller's start and the dialog until it ends.
    int DoModal();
    // Log-off and the signals that end the program: the close box's sequence, held while an update
    // runs and taken once it has ended.
    void RequestCloseWhenIdle();
    // "?" and F1: the manual in the current directory, opened by the desktop; nothing when it is missing.
    void OnHelpButton();

    // quiltor::QuiltorView beyond the calls shared with the sheet, from any thread.
    void ShowPicture(int modelIndex) override;
    void PostClose() override;
    void CloseFinished(int result) override;
    quiltor::ImeiQuestionAnswer AskImeiRestore() override;

    // The widgets and the controller, for the tests and the autopilot.
    QPushButton* updateButton() const { return update_; }
    QPushButton* closeButton() const { return close_; }
    QPushButton* helpButton() const { return help_; }
    QListWidget* resultList() const { return list_; }
    CColorLabel* statusLabel() const { return status_; }
    // The status text as the controller gave it (the label may hold marks of its writing direction).
    QString StatusText() const;
    QProgressBar* progressBar() const { return progress_; }
    CComCombo* comCombo() const { return com_; }
    QLabel* picture() const { return picture_; }
    int pictureId() const { return pictureId_; }
    const QtPollTimer& pollTimer() const { return timer_; }
    quiltor::QuiltorController& controller() { return *controller_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Escape.
    void reject() override;
    // The images' icons; texts keep their own writing direction.
    QIcon LineIcon(quiltor::LineImage image) const override;
    QString ShownStatus(const QString& text) const override;

private:
    void BuildWidgets();
    void ShowTitle();
    void PaintPicture(int bitmapId);
    void OnDropDownCom();
    void OnAbout();
    // The question and the file dialog of code 980, on the dialog's thread.
    quiltor::ImeiQuestionAnswer RunImeiQuestion();

    QuiltorDialogSetup setup_;
    QPushButton* help_ = nullptr;
    QLabel* picture_ = nullptr;
    int pictureId_ = 0;
    QTimer heldClose_;  // retries a held close until the update has ended
    QtPollTimer timer_;
    // Last, so that it goes first: its workers are joined while the widgets still exist.
    std::unique_ptr<quiltor::QuiltorController> controller_;
};

// The about box: caption "About Zelq 3G Internet Software Update", the icon, the version line and "OK".
class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};
