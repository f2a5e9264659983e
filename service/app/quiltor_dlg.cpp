/*
 * Draws the update window and stands between the user and the QuiltorController: button, combo and
 * close events go to the controller, and its answers come back as view calls. Those that change
 * widgets pass through Queue, so workers may make them while the dialog's thread alone touches the
 * widgets. Closing makes the same round trip, as a close request leaves the window open until the
 * controller calls CloseFinished. DoModal is the way in, because it initialises the controller
 * before the event loop starts.
 */
#include "quiltor_dlg.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "color_label.h"
#include "dlg_is_lqt.h"
#include "platform/clock.h"
#include "quiltor_pictures.h"

namespace {

using quiltor::QuiltorController;
using CloseKind = QuiltorController::CloseKind;

constexpr char kAboutItem[] = "&About Quiltor...";
constexpr char kBrowseTitle[] = "Browse for BRT file with your IMEI";
constexpr std::chrono::milliseconds kBeforeFileDialog{200};
// How often a held close asks again whether the update has ended.
constexpr int kHeldCloseRetryMs = 100;

constexpr char16_t kLeftToRightMark = 0x200E;
constexpr char16_t kRightToLeftMark = 0x200F;

// A text keeps its own writing direction where the widget writes the other way: "Updating..." reads
// so in a mirrored dialog too, its dots not moved to its front. Marks at both ends, which show nothing.
QString KeepDirection(const QString& text, Qt::LayoutDirection around) {
    // "Updating..." is left-to-right: in a left-to-right widget it comes back unchanged, and in a
    // mirrored one it is returned with U+200E before and after it. StatusText takes these marks
    // off again.
    const bool rightToLeft = text.isRightToLeft();
    if (text.isEmpty() || rightToLeft == (around == Qt::RightToLeft)) return text;
    const QChar mark(rightToLeft ? kRightToLeftMark : kLeftToRightMark);
    return mark + text + mark;
}

// The result list's lines shown so; the lines' own texts stay as the engine gave them.
class LineDirectionDelegate : public QStyledItemDelegate {
public:
    // The view is also the QObject parent, so it deletes the delegate, and view_ stays valid as
    // long as the delegate is used.
    explicit LineDirectionDelegate(QWidget* view) : QStyledItemDelegate(view), view_(view) {}
    QString displayText(const QVariant& value, const QLocale& locale) const override {
        return KeepDirection(QStyledItemDelegate::displayText(value, locale), view_->layoutDirection());
    }

private:
    QWidget* view_;
};

}  // namespace

CComCombo::CComCombo(QWidget* parent) : QComboBox(parent) {}

void CComCombo::showPopup() {
    // Emitted before the base class opens the list: the slot is connected directly, so
    // OnDropDownCom has refilled the entries by the time they are shown.
    emit aboutToDropDown();
    QComboBox::showPopup();
}

CQuiltorDlg::CQuiltorDlg(QuiltorDialogSetup setup, QWidget* parent)
    : QDialog(parent), QueuedDialogView(this), setup_(std::move(setup)), timer_([this] { controller_->OnTimer(); }, this) {
    // Checked before anything else, since both pointers are dereferenced below to make the
    // controller.
    if (!setup_.engine || !setup_.ports) throw std::invalid_argument("CQuiltorDlg needs an engine and a port source");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowIcon(quiltor_pictures::ProgramIcon());
    BuildWidgets();
    heldClose_.setInterval(kHeldCloseRetryMs);
    connect(&heldClose_, &QTimer::timeout, this, &CQuiltorDlg::RequestCloseWhenIdle);
    // Made last, because the controller receives this dialog as its view and the view calls need
    // the widgets from BuildWidgets. The timer's tick also goes through controller_, so the timer
    // must not run before this line.
    controller_ = std::make_unique<QuiltorController>(*setup_.engine, *this, timer_, setup_.portSlots, *setup_.ports,
                                                      setup_.options);
}

// Ends the controller first, while the timer, the setup and the widgets it works with still exist;
// the members and child widgets are destroyed only after this body.
CQuiltorDlg::~CQuiltorDlg() { controller_.reset(); }

void CQuiltorDlg::BuildWidgets() {
    setWindowTitle("Zelq 3G Update");
    picture_ = new QLabel(this);
    picture_->setFixedSize(quiltor_pictures::kPhoneWidth, quiltor_pictures::kPhoneHeight);
    PaintPicture(quiltor::PictureIdOf(0));

    list_ = new QListWidget(this);
    list_->setIconSize(QSize(16, 16));
    list_->setUniformItemSizes(true);
    list_->setWordWrap(false);
    list_->setTextElideMode(Qt::ElideNone);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setItemDelegate(new LineDirectionDelegate(list_));

    auto* statusCaption = new QLabel("Status:", this);
    status_ = new CColorLabel(this);
    status_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(14);

    auto* comCaption = new QLabel("COM", this);
    com_ = new CComCombo(this);
    com_->setEditable(true);
    com_->setInsertPolicy(QComboBox::NoInsert);
    // Limits what the user can type to port numbers from 1 to 99; text set by setEditText is not
    // held back by it.
    com_->setValidator(new QIntValidator(1, 99, com_));
    com_->setFixedWidth(64);
    help_ = new QPushButton("?", this);
    help_->setFixedWidth(28);
    // Push buttons in a QDialog are auto-default, so with the focus here Return would open the
    // manual. Turned off here and on Close, Return stays with Update.
    help_->setAutoDefault(false);
    update_ = new QPushButton("Update", this);
    update_->setDefault(true);
    // Greyed until the controller calls EnableUpdate.
    update_->setEnabled(false);
    close_ = new QPushButton("Close", this);
    close_->setAutoDefault(false);

    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(statusCaption);
    statusRow->addWidget(status_, 1);
    auto* right = new QVBoxLayout;
    right->addWidget(list_, 1);
    right->addLayout(statusRow);
    right->addWidget(progress_);
    auto* top = new QHBoxLayout;
    top->addWidget(picture_, 0, Qt::AlignTop);
    top->addLayout(right, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(comCaption);
    bottom->addWidget(com_);
    bottom->addWidget(help_);
    bottom->addStretch(1);
    bottom->addWidget(update_);
    bottom->addWidget(close_);
    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(8, 8, 8, 8);
    main->addLayout(top, 1);
    main->addLayout(bottom);
    setFixedSize(kDialogWidth, kDialogHeight);

    connect(update_, &QPushButton::clicked, this, [this] { controller_->OnUpdate(); });
    connect(close_, &QPushButton::clicked, this, [this] { controller_->RequestClose(CloseKind::CloseButton); });
    connect(help_, &QPushButton::clicked, this, &CQuiltorDlg::OnHelpButton);
    connect(com_, &CComCombo::aboutToDropDown, this, &CQuiltorDlg::OnDropDownCom);
    connect(com_, &QComboBox::activated, this,
            [this](int index) { controller_->OnSelChangeCom(com_->itemText(index).toStdString()); });
    // Fires for text set by setEditText as well as for typing, so a port put in by ShowComText
    // also reaches the controller. OnDropDownCom blocks signals for this reason.
    connect(com_, &QComboBox::editTextChanged, this,
            [this](const QString& text) { controller_->SetTypedComText(text.toStdString()); });
}

int CQuiltorDlg::DoModal() {
    ShowTitle();
    if (setup_.tooMany) {
        ShowMessage(kTooManyText);
        // exec never runs on this path, so the result is stored by hand to make result() agree
        // with the returned value.
        setResult(quiltor::kResultTooMany);
        return quiltor::kResultTooMany;
    }
    // Widget changes asked for in here are queued, so they appear once an event loop runs, which
    // exec starts at the latest.
    controller_->OnInitDialog();
    return exec();
}

void CQuiltorDlg::ShowTitle() {
    setWindowTitle(QString::fromStdString(quiltor::WindowTitle(quiltor::kDialogTitlePrefix, setup_.versionRead,
                                                               setup_.versionMajor, setup_.versionMinor,
                                                               setup_.versionBuild, setup_.instanceNumber)));
}

QString CQuiltorDlg::StatusText() const {
    QString text = status_->text();
    // Undoes KeepDirection: a marked "Updating..." has 13 characters, and mid(1, 11) gives back
    // the plain 11. The size check keeps a lone mark from counting as both ends.
    if (text.size() >= 2 && (text.front() == kLeftToRightMark || text.front() == kRightToLeftMark) && text.back() == text.front())
        text = text.mid(1, text.size() - 2);
    return text;
}

void CQuiltorDlg::RequestCloseWhenIdle() {
    // A copy refused as one too many never started: no close sequence (nor its auto-destruction
    // deletions, which would take the other copies' program), only its box ends, and the program.
    if (setup_.tooMany) {
        // ShowMessage makes its box a direct child of this dialog. Ending the box ends its nested
        // loop, and DoModal then returns kResultTooMany.
        for (auto* box : findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly)) box->done(QMessageBox::Ok);
        return;
    }
    // Refused while an update runs: asked again until the update has ended.
    if (controller_->RequestClose(CloseKind::CloseBox)) heldClose_.stop();
    else if (!heldClose_.isActive()) heldClose_.start();
}

void CQuiltorDlg::OnHelpButton() {
    const QString manual = QDir::current().absoluteFilePath(kManualFileName);
    if (!QFileInfo(manual).isFile()) return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(manual));
}

void CQuiltorDlg::OnDropDownCom() {
    // Kept because clear() below also empties the edit line; the text is put back at the end.
    const QString shown = com_->currentText();
    QStringList items;
    // Turned into text before sorting, so ports 2, 3 and 10 are listed as 10, 2, 3.
    for (int port : controller_->OnDropDownCom()) items << QString::number(port);
    // A sorted combo orders its entries as text.
    items.sort();
    // Without this, clearing and refilling would emit editTextChanged, and the controller would
    // take the passing texts for typed ones.
    const QSignalBlocker quiet(com_);
    com_->clear();
    com_->addItems(items);
    com_->setEditText(shown);
}

void CQuiltorDlg::OnAbout() {
    CAboutDlg about(this);
    about.exec();
}

void CQuiltorDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    ShowTitle();
}

void CQuiltorDlg::closeEvent(QCloseEvent* event) {
    // The dialog ends through CloseFinished only, once the close sequence has run.
    event->ignore();
    // A refusal is not followed up here, unlike in RequestCloseWhenIdle: after the update the user
    // has to close again.
    controller_->RequestClose(CloseKind::CloseBox);
}

// QDialog turns Escape into reject. The base version is not called, as it would end the dialog
// before the close sequence; CloseFinished ends it through done, which does not come back here.
void CQuiltorDlg::reject() { controller_->RequestClose(CloseKind::Escape); }

void CQuiltorDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1) {
        OnHelpButton();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CQuiltorDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction(kAboutItem, this, &CQuiltorDlg::OnAbout);
    menu.exec(event->globalPos());
}

QIcon CQuiltorDlg::LineIcon(quiltor::LineImage image) const { return QIcon(quiltor_pictures::ListImage(image)); }

QString CQuiltorDlg::ShownStatus(const QString& text) const { return KeepDirection(text, status_->layoutDirection()); }

void CQuiltorDlg::ShowPicture(int modelIndex) {
    // The picture id is worked out on the caller's thread; only the painting waits in the queue.
    Queue([this, id = quiltor::PictureIdOf(modelIndex)] { PaintPicture(id); });
}

void CQuiltorDlg::PaintPicture(int bitmapId) {
    pictureId_ = bitmapId;
    picture_->setPixmap(quiltor_pictures::PhonePicture(bitmapId));
}

void CQuiltorDlg::PostClose() {
    // Goes through closeEvent, so a posted close is handled as a CloseBox request and can be
    // refused like one.
    Queue([this] { close(); });
}

void CQuiltorDlg::CloseFinished(int result) {
    Queue([this, result] {
        // Stopped before done, so that no retry asks the controller to close again after the
        // sequence has finished.
        heldClose_.stop();
        done(result);
    });
}

quiltor::ImeiQuestionAnswer CQuiltorDlg::AskImeiRestore() {
    // Written by the dialog's thread through a reference, which holds because the blocking call
    // keeps this frame alive until RunImeiQuestion returns. Must be called from another thread: on
    // the dialog's own, a blocking queued call deadlocks.
    quiltor::ImeiQuestionAnswer answer;
    // The worker waits inside the engine call; the dialog's thread never waits for a worker.
    QMetaObject::invokeMethod(this, [this, &answer] { answer = RunImeiQuestion(); }, Qt::BlockingQueuedConnection);
    return answer;
}

quiltor::ImeiQuestionAnswer CQuiltorDlg::RunImeiQuestion() {
    using Result = quiltor::ImeiQuestionAnswer::Result;
    quiltor::ImeiQuestionAnswer answer;
    CDlgIsLQT question(this);
    // There are three outcomes: NO, YES with a file, and YES with the file dialog cancelled. In
    // the last one the result is Yes, but fileChosen and path are left untouched.
    if (question.exec() == QDialog::Accepted) {
        answer.result = Result::Yes;
        platform::PauseFor(kBeforeFileDialog);
        // Opens in the current folder, as the program's own file dialog did, whatever Qt visited last.
        QFileDialog files(this, kBrowseTitle, QDir::currentPath());
        // Qt's own dialog, the same on every desktop (and one that tests can drive).
        files.setOption(QFileDialog::DontUseNativeDialog);
        files.setAcceptMode(QFileDialog::AcceptOpen);
        // A name typed without its extension is taken as it is; ".brt" is added to it afterwards.
        files.setFileMode(QFileDialog::AnyFile);
        files.setNameFilters({"Files (*.brt)", "All other files (*)"});
        if (files.exec() == QDialog::Accepted && !files.selectedFiles().isEmpty()) {
            answer.fileChosen = true;
            answer.path = files.selectedFiles().first().toStdString();
        }
    } else {
        answer.result = Result::No;
    }
    // The controller takes the work folder back as the current directory once the answer is in.
    return answer;
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle("About Zelq 3G Internet Software Update");
    auto* icon = new QLabel(this);
    icon->setPixmap(quiltor_pictures::ProgramPixmap(32));
    auto* text = new QLabel("3G DOVREL Version 1.0", this);
    auto* ok = new QPushButton("OK", this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* row = new QHBoxLayout;
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(text, 1);
    row->addWidget(ok, 0, Qt::AlignTop);
    auto* main = new QVBoxLayout(this);
    main->addLayout(row);
    // Comes after the layout is filled, because the size hint is computed from the widgets in it.
    setFixedSize(sizeHint());
}
