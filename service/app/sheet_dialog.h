#pragma once
// "Zelq 3G Update", the developer update sheet: the image and customisation pages, NV backup and
// restore, the service programming code and the ARM programmer list over the engine's developer
// entry points. Nothing in the program opens it. The widgets only draw what the sheet's controller
// tells them and forward input; engine calls run on its workers and reach the widgets queued.
#include <QDialog>
#include <QStringList>
#include <atomic>
#include <memory>

#include "poll_timer.h"
#include "queued_dialog_view.h"
#include "quiltor/sheet_controller.h"

class CBasicSheet2;
class CPageDovrel;
class CPageVantel;
class QCheckBox;
class QLineEdit;
class QTimer;
namespace quiltor {
class CInstanceSlots;
class ComPortSource;
}

// What the sheet works with.
struct SheetSetup {
    quiltor::SheetEngineApi* engine = nullptr;
    quiltor::ComPortSource* ports = nullptr;  // the COM list's port numbers
    quiltor::CInstanceSlots* instanceSlots = nullptr;  // null: the copy runs as if alone
    QStringList arguments;                     // the command line after the program name
    QString startDirectory;                    // "Load from directory" starts here; empty: the current one
};

class CServiceSheetDlg : public QDialog, private QueuedDialogView<quiltor::SheetView> {
    Q_OBJECT
public:
    explicit CServiceSheetDlg(const SheetSetup& setup, QWidget* parent = nullptr);
    ~CServiceSheetDlg() override;

    quiltor::ServiceSheetController& Controller() { return *controller_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;

private:

    void BuildControls(bool overrideVisible);
    void Connect();
    void ApplyControls(const quiltor::SheetControls& controls);
    void Change(const std::function<void(quiltor::SheetControls&)>& change);
    QString RunFileDialog(const QString& title, const QStringList& filters, const QString& initialName);
    void BrowseImageRow(int row);
    void BrowseVantelRow(int row);
    void LoadFromDirectory();
    void OnNvButton(bool restore);
    void OpenHelp();

    // quiltor::SheetView beyond the calls shared with the update dialog
    void EnableNvButtons(bool enabled) override;
    void ShowProgrammers(const std::vector<quiltor::ProgrammerEntry>& entries, int row) override;
    void EnableProgrammerList(bool enabled) override;
    void CloseFinished(int result) override;
    bool AskQuestion(quiltor::SheetQuestion question) override;
    // The style's information, warning and error icons.
    QIcon LineIcon(quiltor::LineImage image) const override;

    SheetSetup setup_;
    QString startDirectory_;

    QPushButton* help_ = nullptr;
    QCheckBox* autoBackup_ = nullptr;
    QPushButton* nvBackup_ = nullptr;
    QPushButton* nvRestore_ = nullptr;
    QCheckBox* spcEnabled_ = nullptr;
    QLineEdit* code_ = nullptr;
    QCheckBox* cnv_ = nullptr;
    QCheckBox* brt_ = nullptr;
    QCheckBox* qcn_ = nullptr;
    QCheckBox* emergency_ = nullptr;
    QComboBox* programmers_ = nullptr;
    QCheckBox* trusted_ = nullptr;
    CBasicSheet2* sheet_ = nullptr;
    CPageDovrel* imagePage_ = nullptr;
    CPageVantel* vantelPage_ = nullptr;

    bool tooManyHandled_ = false;
    bool finishing_ = false;
    std::atomic<bool> destroying_{false};
    std::unique_ptr<QtPollTimer> timer_;
    // Last: made after everything it drives and gone before it.
    std::unique_ptr<quiltor::ServiceSheetController> controller_;
};
