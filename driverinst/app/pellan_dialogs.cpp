/*
 * Builds the about, question and status dialogs in code and turns the user's clicks into end codes
 * or a hidden window. The question dialog packs its two check boxes into the number given to
 * done(), which exec() then returns to the caller. The status window stays alive instead and is
 * updated through SetStatus. Widgets and layouts end up with a Qt parent, so they are deleted with
 * their dialog and nothing here frees them.
 */
#include "pellan_dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <tuple>

namespace {

// Connects only rejected, which reaches CScenarioDlg's override because reject is virtual. Each
// caller connects accepted itself, since OK accepts, computes an end code or merely hides,
// depending on the dialog.
QDialogButtonBox* OkButtonBox(QDialog* dialog, QDialogButtonBox::StandardButtons buttons) {
    auto* box = new QDialogButtonBox(buttons, dialog);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle("About Pellan");
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->addWidget(new QLabel("Pellan Version 1.0", this));
    texts->addWidget(new QLabel("USB driver installer for the phone", this));
    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addLayout(texts, 1);
    auto* buttons = OkButtonBox(this, QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

CScenarioDlg::CScenarioDlg(const QString& oldVersion, const QString& newVersion, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle("USB Driver");
    // The boxes show no text of their own; the statics beside them say what they do.
    remove_ = new QCheckBox(this);
    remove_->setObjectName("Remove");
    remove_->setAccessibleName("Remove");
    install_ = new QCheckBox(this);
    install_->setObjectName("Install");
    install_->setAccessibleName("Install");
    auto* grid = new QGridLayout;
    int row = 0;
    // The braced list needs two tuples of the same type. Their order matters: the first is row 0,
    // from which the object name oldVersion is chosen.
    for (auto [box, caption, version] : {std::tuple{remove_, "Remove existing driver ver:", oldVersion},
                                         std::tuple{install_, "Install new driver ver.:", newVersion}}) {
        auto* label = new QLabel(caption, this);
        label->setBuddy(box);
        auto* value = new QLabel(version, this);
        value->setObjectName(row == 0 ? "oldVersion" : "newVersion");
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(box, row, 0);
        grid->addWidget(label, row, 1);
        grid->addWidget(value, row, 2);
        ++row;
    }
    grid->setColumnStretch(2, 1);
    grid->setColumnMinimumWidth(2, fontMetrics().horizontalAdvance("00.00.0000.0000"));
    auto* buttons = OkButtonBox(this, QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &CScenarioDlg::OnBnClickedOk);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addSpacing(8);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void CScenarioDlg::OnBnClickedOk() {
    // The bit 0x1000 keeps OK apart from Cancel's plain 2: remove alone gives 0x1002, both boxes
    // 0x1003 and neither 0x1000.
    done(0x1000 | (remove_->isChecked() ? 2 : 0) | (install_->isChecked() ? 1 : 0));
}

// QDialog's own reject would end with 0, so Escape and the window's close button need this
// override as well.
void CScenarioDlg::reject() { done(2); }

CStatusDlg::CStatusDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Status");
    status_ = new QLabel(this);
    status_->setObjectName("status");
    status_->setMinimumWidth(fontMetrics().horizontalAdvance("Finding other realated inf files ...") + 16);
    auto* buttons = OkButtonBox(this, QDialogButtonBox::Ok);
    // Hiding keeps the window object, so later SetStatus calls still work and ShowStatus can bring
    // it back.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::hide);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Current status:", this));
    layout->addWidget(status_);
    layout->addWidget(buttons);
}

QString CStatusDlg::SetStatus(const QString& text) {
    QString previous = status_->text();
    status_->setText(text);
    // This also delivers waiting clicks, so OK can hide the window during the call.
    QApplication::processEvents();
    return previous;
}
