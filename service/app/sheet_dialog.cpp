/*
 * Builds the sheet's widgets, passes the user's input to ServiceSheetController and shows what
 * comes back. The controller holds the SheetControls record: a click goes through Change, which
 * edits the record there and hands the result to ApplyControls for the widgets. The controller's
 * view calls go through Queue to the dialog's thread, while AskQuestion makes a worker wait for
 * the answer. The close box, the Close button and Escape merely request a close; the dialog ends
 * when the controller calls CloseFinished.
 */
#include "sheet_dialog.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "basic_sheet2.h"
#include "color_label.h"
#include "folder_dialog.h"
#include "page_dovrel.h"
#include "page_vantel.h"
#include "platform/version_info.h"
#include "quiltor/instance_slots.h"
#include "quiltor/page_rows.h"
#include "quiltor/sheet_service_code.h"
#include "sheet_questions.h"

using quiltor::SheetControls;

namespace {

constexpr char kManual[] = "3gdovrel2_manual.pdf";
constexpr char kAllFiles[] = "All files (*)";

// The COM combo: opening its list is an event of its own (the list is filled then).
class ComCombo : public QComboBox {
public:
    using QComboBox::QComboBox;
    std::function<void()> onDropDown;
    void showPopup() override {
        if (onDropDown) onDropDown();
        QComboBox::showPopup();
    }
};

}  // namespace

// engine and ports must not be null, while instanceSlots may be. The controller keeps working with
// the engine it is given here, so the engine must outlive it.
CServiceSheetDlg::CServiceSheetDlg(const SheetSetup& setup, QWidget* parent)
    : QDialog(parent), QueuedDialogView(this), setup_(setup) {
    startDirectory_ = setup.startDirectory.isEmpty() ? QDir::currentPath() : setup.startDirectory;
    setWindowTitle("Zelq 3G Update");
    const bool overrideVisible = setup.arguments == QStringList{"-OVERRIDE"};
    BuildControls(overrideVisible);

    const quiltor::ServiceCode code = quiltor::LoadServiceCode();
    SheetControls start;
    start.code = code.code;

    // The controller needs the timer to be built, and the timer calls the controller. The lambda
    // reads controller_ when it fires, not here, so the timer can come first while the pointer is
    // still null.
    timer_ = std::make_unique<QtPollTimer>([this] { controller_->OnTimer(); });
    quiltor::SheetView& view = *this;
    controller_ = std::make_unique<quiltor::ServiceSheetController>(*setup.engine, view, *timer_, setup.instanceSlots, start);
    ApplyControls(controller_->Controls());
    // The connected lambdas use controller_, so this has to come after the controller is made.
    Connect();
    if (setup.instanceSlots != nullptr) setup.instanceSlots->RegisterWindow();
    controller_->OnInitDialog(code.problem);
}

CServiceSheetDlg::~CServiceSheetDlg() {
    // A worker that asks a question from now on gets "NO" instead of waiting for this thread.
    destroying_ = true;
    // Done by hand, before the members are destroyed, so that the view, timer_ and the widgets
    // still exist for what the controller calls on its way out.
    controller_.reset();
}

void CServiceSheetDlg::BuildControls(bool overrideVisible) {
    auto* layout = new QVBoxLayout(this);

    sheet_ = new CBasicSheet2(QString(), this);
    sheet_->setObjectName("sheet");
    imagePage_ = new CPageDovrel(overrideVisible, sheet_);
    vantelPage_ = new CPageVantel(sheet_);
    // The order fixes the tab numbers: Connect takes index 1 for the customisation page and any
    // other for the images page.
    sheet_->AddPage(imagePage_, "3GDovrel");
    sheet_->AddPage(vantelPage_, "Vantel");
    layout->addWidget(sheet_);

    auto* options = new QGroupBox(this);
    auto* grid = new QGridLayout(options);
    const auto box = [this](const char* text, const char* name) {
        auto* b = new QCheckBox(text, this);
        b->setObjectName(name);
        return b;
    };
    const auto button = [this](const char* text, const char* name) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(name);
        return b;
    };
    autoBackup_ = box("auto backup/restore", "autoBackup");
    nvBackup_ = button("NV Backup", "nvBackup");
    nvRestore_ = button("NV Restore", "nvRestore");
    spcEnabled_ = box("SPC enabled", "spcEnabled");
    code_ = new QLineEdit(this);
    code_->setObjectName("spcCode");
    // Permits up to six digits, so a shorter or empty code can be typed too. A code that
    // ApplyControls puts in with setText is not checked by the validator.
    code_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,6}"), code_));
    cnv_ = box("CNV", "cnv");
    brt_ = box("BRT", "brt");
    qcn_ = box("QCN", "qcn");
    qcn_->setVisible(false);
    emergency_ = box("Emergency download", "emergency");
    emergency_->setVisible(false);
    programmers_ = new QComboBox(this);
    programmers_->setObjectName("programmers");
    programmers_->setEnabled(false);
    trusted_ = box("Trusted", "trusted");

    grid->addWidget(new QLabel("NV-Items backup/restore metod:", this), 0, 0, 1, 3);
    grid->addWidget(cnv_, 1, 0);
    grid->addWidget(brt_, 1, 1);
    grid->addWidget(qcn_, 1, 2);
    grid->addWidget(autoBackup_, 2, 0);
    grid->addWidget(nvBackup_, 2, 1);
    grid->addWidget(nvRestore_, 2, 2);
    grid->addWidget(spcEnabled_, 3, 0);
    grid->addWidget(code_, 3, 1);
    grid->addWidget(emergency_, 3, 2);
    grid->addWidget(new QLabel("ARM programmer:", this), 4, 0);
    grid->addWidget(programmers_, 4, 1);
    grid->addWidget(trusted_, 4, 2);
    layout->addWidget(options);

    list_ = new QListWidget(this);
    list_->setObjectName("list");
    layout->addWidget(list_);

    auto* statusRow = new QHBoxLayout;
    status_ = new CColorLabel(this);
    status_->setObjectName("status");
    statusRow->addWidget(new QLabel("Status:", this));
    statusRow->addWidget(status_, 1);
    layout->addLayout(statusRow);

    progress_ = new QProgressBar(this);
    progress_->setObjectName("progress");
    progress_->setRange(0, 100);
    progress_->setValue(0);
    layout->addWidget(progress_);

    auto* bottom = new QHBoxLayout;
    auto* com = new ComCombo(this);
    com->onDropDown = [this] {
        // The controller hears of the drop-down before the list is emptied and filled with the
        // ports found at this moment.
        controller_->OnDropDownCom();
        com_->clear();
        for (int port : setup_.ports->ListPhonePorts()) com_->addItem(QString::number(port));
        // With ports 3, 12 and 5 the list reads 12, 3, 5.
        com_->model()->sort(0);  // sorted as text, as the list always was
    };
    com_ = com;
    com_->setObjectName("com");
    com_->setEditable(true);
    com_->setInsertPolicy(QComboBox::NoInsert);
    com_->setValidator(new QIntValidator(1, 99, com_));
    update_ = button("Update", "update");
    update_->setDefault(true);
    update_->setEnabled(false);
    close_ = button("Close", "close");
    help_ = button("Help", "help");
    bottom->addWidget(update_);
    bottom->addWidget(close_);
    bottom->addStretch();
    bottom->addWidget(new QLabel("COM", this));
    bottom->addWidget(com_);
    bottom->addWidget(help_);
    layout->addLayout(bottom);
}

void CServiceSheetDlg::Connect() {
    connect(update_, &QPushButton::clicked, this, [this] { controller_->OnUpdate(); });
    connect(close_, &QPushButton::clicked, this,
            [this] { controller_->RequestClose(quiltor::ServiceSheetController::CloseKind::CloseButton); });
    connect(help_, &QPushButton::clicked, this, &CServiceSheetDlg::OpenHelp);
    // Text goes to the controller at each change, also while it is empty or half typed. Choosing
    // an item can change the edit text too, so one choice may arrive both here and through
    // activated.
    connect(com_, &QComboBox::editTextChanged, this, [this](const QString& text) {
        controller_->SetTypedComText(text.toStdString());
    });
    connect(com_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        controller_->OnSelChangeCom(com_->itemText(index).toStdString());
    });
    connect(programmers_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        controller_->OnProgrammerChosen(programmers_->itemData(index).toInt());
    });

    // The boxes use clicked and the code field textEdited because those fire for the user alone.
    // With toggled or textChanged, the setChecked and setText calls in ApplyControls would come
    // back here as new changes.
    connect(autoBackup_, &QCheckBox::clicked, this, [this] { Change(quiltor::ToggleAutoBackup); });
    connect(spcEnabled_, &QCheckBox::clicked, this, [this] { Change(quiltor::ToggleSpc); });
    const std::pair<QCheckBox*, quiltor::NvMethod> methods[] = {
        {cnv_, quiltor::NvMethod::Cnv}, {brt_, quiltor::NvMethod::Brt}, {qcn_, quiltor::NvMethod::Qcn}};
    for (const auto& [check, method] : methods)
        connect(check, &QCheckBox::clicked, this,
                [this, m = method] { Change([m](SheetControls& c) { quiltor::ChooseMethod(c, m); }); });
    connect(trusted_, &QCheckBox::clicked, this, [this](bool on) { Change([on](SheetControls& c) { c.trusted = on; }); });
    connect(emergency_, &QCheckBox::clicked, this,
            [this](bool on) { Change([on](SheetControls& c) { c.emergency = on; }); });
    connect(code_, &QLineEdit::textEdited, this, [this](const QString& text) {
        Change([code = text.toStdString()](SheetControls& c) { c.code = code; });
    });
    connect(nvBackup_, &QPushButton::clicked, this, [this] { OnNvButton(false); });
    connect(nvRestore_, &QPushButton::clicked, this, [this] { OnNvButton(true); });
    connect(sheet_, &QTabWidget::currentChanged, this, [this](int index) {
        const auto page = index == 1 ? quiltor::SheetPage::Customisation : quiltor::SheetPage::Images;
        Change([page](SheetControls& c) { quiltor::EnterPage(c, page); });
    });

    connect(imagePage_, &CPageDovrel::boxClicked, this, [this](int row, bool checked) {
        // The tick is stored first, then a row without a path opens the file dialog; cancelling
        // that makes no further change. row indexes images directly and has to be in its range.
        Change([row, checked](SheetControls& c) { c.images[static_cast<size_t>(row)].ticked = checked; });
        if (checked && quiltor::IsBlank(controller_->Controls().images[static_cast<size_t>(row)].path)) BrowseImageRow(row);
    });
    connect(imagePage_, &CPageDovrel::browseClicked, this, &CServiceSheetDlg::BrowseImageRow);
    connect(imagePage_, &CPageDovrel::overrideClicked, this,
            [this](bool on) { Change([on](SheetControls& c) { c.overridePartition = on; }); });
    connect(imagePage_, &CPageDovrel::loadFromDirectoryClicked, this, &CServiceSheetDlg::LoadFromDirectory);
    connect(vantelPage_, &CPageVantel::boxClicked, this, [this](int box, bool checked) {
        Change([box, checked](SheetControls& c) { c.vantelBoxes[static_cast<size_t>(box)] = checked; });
        if (!checked) return;
        // One box can stand for several files, so the dialog opens for each row whose path is
        // blank, one after another; cancelling one goes on to the next.
        for (quiltor::VantelRow row : quiltor::VantelRowsOfBox(static_cast<quiltor::VantelBox>(box)))
            if (quiltor::IsBlank(controller_->Controls().vantelPaths[row])) BrowseVantelRow(row);
    });
    connect(vantelPage_, &CPageVantel::browseClicked, this, &CServiceSheetDlg::BrowseVantelRow);
}

// The controller applies the function to its own record, and the returned state is shown whole, so
// a change that also affects other controls, such as which are enabled, shows up in them at once.
void CServiceSheetDlg::Change(const std::function<void(SheetControls&)>& change) {
    ApplyControls(controller_->ChangeControls(change));
}

void CServiceSheetDlg::ApplyControls(const SheetControls& c) {
    autoBackup_->setChecked(c.autoBackup);
    nvBackup_->setEnabled(c.nvButtonsEnabled);
    nvRestore_->setEnabled(c.nvButtonsEnabled);
    spcEnabled_->setChecked(c.spcEnabled);
    code_->setEnabled(c.spcEnabled);
    // setText moves the cursor to the end, so equal text is left alone. Typing 4 after the 1 of
    // "123" gives "1423" in both field and record; setting it again would throw the cursor behind
    // the 3.
    if (code_->text() != QString::fromStdString(c.code)) code_->setText(QString::fromStdString(c.code));
    // The three boxes act as one choice: Qt has already flipped the clicked one, and these lines
    // set them back to what c.method says.
    cnv_->setChecked(c.method == quiltor::NvMethod::Cnv);
    brt_->setChecked(c.method == quiltor::NvMethod::Brt);
    qcn_->setChecked(c.method == quiltor::NvMethod::Qcn);
    cnv_->setEnabled(c.cnvEnabled);
    trusted_->setEnabled(c.trustedEnabled);
    trusted_->setChecked(c.trusted);
    emergency_->setChecked(c.emergency);
    imagePage_->Apply(c);
    vantelPage_->Apply(c);
}

// Returns an empty string when the user cancels, which the callers take as no choice. exec runs an
// event loop of its own, so queued view calls are still handled while the dialog is open.
QString CServiceSheetDlg::RunFileDialog(const QString& title, const QStringList& filters, const QString& initialName) {
    QFileDialog dialog(this, title, QDir::currentPath());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(filters);
    // A pattern is no file name to start with.
    if (!initialName.isEmpty() && !initialName.contains('*')) dialog.selectFile(initialName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

// A row without a path gets firstName as a suggestion. The choice sets path and tick together, so
// browsing also selects the row. For the kAmssImage row the version check follows once the path is
// stored.
void CServiceSheetDlg::BrowseImageRow(int row) {
    const auto page = quiltor::SheetPage::Images;
    const auto& r = quiltor::BrowseRowOf(page, row);
    const bool blank = quiltor::IsBlank(controller_->Controls().images[static_cast<size_t>(row)].path);
    const QString chosen = RunFileDialog(r.title, {QString::fromStdString(quiltor::BrowseFilter(page, row)), kAllFiles},
                                         blank ? QString(r.firstName) : QString());
    if (chosen.isEmpty()) return;
    const std::string path = quiltor::BrowsedPath(page, chosen.toStdString());
    Change([row, path](SheetControls& c) { c.images[static_cast<size_t>(row)] = {true, path}; });
    if (row == quiltor::kAmssImage) controller_->CheckSwVersion(path);
}

void CServiceSheetDlg::BrowseVantelRow(int row) {
    const auto page = quiltor::SheetPage::Customisation;
    const auto& r = quiltor::BrowseRowOf(page, row);
    const bool blank = quiltor::IsBlank(controller_->Controls().vantelPaths[static_cast<size_t>(row)]);
    const QString chosen = RunFileDialog(r.title, {QString::fromStdString(quiltor::BrowseFilter(page, row)), kAllFiles},
                                         blank ? QString(r.firstName) : QString());
    if (chosen.isEmpty()) return;
    Change([row, path = chosen.toStdString()](SheetControls& c) {
        c.vantelPaths[static_cast<size_t>(row)] = path;
        // Several rows can share a box, so the tick goes to the box that owns the row, not to an
        // index equal to the row.
        c.vantelBoxes[quiltor::BoxOfVantelRow(static_cast<quiltor::VantelRow>(row))] = true;
    });
}

void CServiceSheetDlg::LoadFromDirectory() {
    CFolderDialog dialog("Select a path", startDirectory_, this);
    if (dialog.DoModal() != QDialog::Accepted) return;
    const std::string folder = dialog.ChosenPath().toStdString();
    const auto names = quiltor::ListFolderFiles(folder);
    if (!names) return;
    std::string amss;
    // amss is filled by reference inside the function, so ChangeControls has to run it before it
    // returns; CheckSwVersion reads the result in the next step.
    Change([&](SheetControls& c) { amss = quiltor::LoadImageRows(c, folder, *names); });
    controller_->CheckSwVersion(amss);
}

// Takes two steps: the controller hands out a plan, or nothing, which ends it here, and the dialog
// answers with StartNv or CancelNv. A cancelled file dialog goes to CancelNv so that the
// controller learns the plan was dropped. A plan that asks for no file starts with an empty name.
void CServiceSheetDlg::OnNvButton(bool restore) {
    const auto plan = controller_->OnNvButton(restore);
    if (!plan) return;
    std::string file;
    if (plan->asksFile) {
        file = RunFileDialog(QString::fromStdString(plan->fileTitle), {QString::fromStdString(plan->fileFilter)}, {})
                   .toStdString();
        if (file.empty()) {
            controller_->CancelNv();
            return;
        }
    }
    controller_->StartNv(*plan, file);
}

void CServiceSheetDlg::OpenHelp() {
    const QFileInfo manual(QDir::current(), kManual);
    // A missing manual opens nothing, as a shell "open" of a missing file shows nothing here.
    if (manual.isFile()) QDesktopServices::openUrl(QUrl::fromLocalFile(manual.absoluteFilePath()));
}

void CServiceSheetDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    const platform::ProgramVersionStamp* stamp = phoneupd_program_version_stamp();
    const int instance = setup_.instanceSlots != nullptr ? setup_.instanceSlots->GetInstanceNumber() : 0;
    setWindowTitle(QString::fromStdString(quiltor::WindowTitle(quiltor::kSheetTitlePrefix, stamp != nullptr,
                                                               stamp ? stamp->version[0] : 0, stamp ? stamp->version[1] : 0,
                                                               stamp ? stamp->version[2] : 0, instance)));
    // showEvent comes again whenever the window is shown anew, so tooManyHandled_ keeps the
    // message and the close to the first time.
    if (setup_.instanceSlots != nullptr && setup_.instanceSlots->IsTooMany() && !tooManyHandled_) {
        // The sheet tells the user and then closes itself, once it is on the screen.
        tooManyHandled_ = true;
        // A delay of 0 runs the lambda from the event loop, after this handler has returned; with
        // this as its context it is dropped if the dialog is destroyed first.
        QTimer::singleShot(0, this, [this] {
            ShowMessage(kTooManyText);
            controller_->RequestClose(quiltor::ServiceSheetController::CloseKind::CloseBox);
        });
    }
}

void CServiceSheetDlg::closeEvent(QCloseEvent* event) {
    // Ignored so that the window stays up until the controller has ended its close sequence and
    // CloseFinished calls done; once finishing_ is set, a further close event requests nothing.
    event->ignore();
    if (!finishing_) controller_->RequestClose(quiltor::ServiceSheetController::CloseKind::CloseBox);
}

void CServiceSheetDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1) {
        OpenHelp();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CServiceSheetDlg::reject() {
    // Escape: refused while an update or NV backup/restore runs, else the close box's sequence.
    if (!finishing_) controller_->RequestClose(quiltor::ServiceSheetController::CloseKind::Escape);
}

QIcon CServiceSheetDlg::LineIcon(quiltor::LineImage image) const {
    const QStyle::StandardPixmap icons[] = {QStyle::SP_MessageBoxInformation, QStyle::SP_MessageBoxWarning,
                                            QStyle::SP_MessageBoxCritical};
    return style()->standardIcon(icons[static_cast<int>(image)]);
}

void CServiceSheetDlg::EnableNvButtons(bool enabled) {
    Queue([this, enabled] {
        nvBackup_->setEnabled(enabled);
        nvRestore_->setEnabled(enabled);
    });
}

void CServiceSheetDlg::ShowProgrammers(const std::vector<quiltor::ProgrammerEntry>& entries, int row) {
    // The entries are captured by copy, as the caller's vector may be gone when the dialog's
    // thread gets here. Each slot is kept as item data, which Connect's handler passes on instead
    // of the row. setCurrentIndex does not fire activated, so showing a row is not reported as a
    // user's choice.
    Queue([this, entries, row] {
        programmers_->clear();
        for (const auto& e : entries) programmers_->addItem(QString::fromStdString(e.name), e.slot);
        programmers_->setCurrentIndex(row);
    });
}

void CServiceSheetDlg::EnableProgrammerList(bool enabled) { Queue([this, enabled] { programmers_->setEnabled(enabled); }); }

void CServiceSheetDlg::CloseFinished(int result) {
    Queue([this, result] {
        // Set before done, so a close or Escape that arrives during or after it makes no new
        // request.
        finishing_ = true;
        done(result);
    });
}

bool CServiceSheetDlg::AskQuestion(quiltor::SheetQuestion question) {
    // A blocking call to the dialog's own thread would wait for itself, so there the answer is no;
    // the same holds once the destructor has begun.
    if (destroying_ || QThread::currentThread() == thread()) return false;
    // The worker stays in invokeMethod until the lambda has ended, so the lambda's reference to
    // this local remains valid.
    std::atomic<bool> yes{false};
    QMetaObject::invokeMethod(
        this,
        [this, question, &yes] {
            if (question == quiltor::SheetQuestion::SoftMismatch) {
                CSoftMismatch dialog(this);
                yes = dialog.exec() == QDialog::Accepted;
            } else {
                CUniniNVDlg dialog(this);
                yes = dialog.exec() == QDialog::Accepted;
            }
        },
        Qt::BlockingQueuedConnection);
    return yes;
}
