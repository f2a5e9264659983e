/*
 * Carries the run's questions and messages to Qt and translates the answers back into the core's
 * types. Message boxes and the question dialog block until they are answered; the status window is
 * created on first use, kept in status_ and changed in place.
 */
#include "qt_pellan_ui.h"

#include <QMessageBox>

#include "pellan_dialogs.h"

namespace {

QMessageBox::Icon ToQt(driverinst::PellanUi::Icon icon) {
    using Icon = driverinst::PellanUi::Icon;
    switch (icon) {
    case Icon::Information: return QMessageBox::Information;
    case Icon::Warning: return QMessageBox::Warning;
    case Icon::Error: return QMessageBox::Critical;
    case Icon::None: break;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

QtPellanUi::QtPellanUi(QWidget* owner) : owner_(owner) {}

// The status window lives until the run is over.
QtPellanUi::~QtPellanUi() = default;

driverinst::PellanUi::Answer QtPellanUi::MessageBox(const std::string& text, const std::string& caption,
                                                    Icon icon, Buttons buttons) {
    const bool yesNo = buttons == Buttons::YesNo;
    QMessageBox box(ToQt(icon), QString::fromStdString(caption), QString::fromStdString(text),
                    yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, owner_);
    const int answer = box.exec();
    // A box with only OK gives Ok even when it is closed with Escape; in a Yes/No box whatever is
    // not Yes counts as No.
    if (!yesNo) return Answer::Ok;
    return answer == QMessageBox::Yes ? Answer::Yes : Answer::No;
}

int QtPellanUi::RunScenario(const std::string& oldVersion, const std::string& newVersion) {
    CScenarioDlg dialog(QString::fromStdString(oldVersion), QString::fromStdString(newVersion), owner_);
    return dialog.exec();
}

void QtPellanUi::ShowStatus() {
    if (!status_) status_ = std::make_unique<CStatusDlg>(owner_);
    status_->show();
    status_->SetStatus({});
}

std::string QtPellanUi::SetStatus(const std::string& text) {
    // A text set before ShowStatus creates the window first, and the returned previous text is
    // then empty.
    if (!status_) ShowStatus();
    return status_->SetStatus(QString::fromStdString(text)).toStdString();
}
