#pragma once
// The run's dialogs in Qt: message boxes, the question dialog and the status window.
#include <memory>

#include "driverinst/pellan_ui.h"

class QWidget;
class CStatusDlg;

class QtPellanUi : public driverinst::PellanUi {
public:
    explicit QtPellanUi(QWidget* owner);
    ~QtPellanUi() override;
    Answer MessageBox(const std::string& text, const std::string& caption, Icon icon, Buttons buttons) override;
    int RunScenario(const std::string& oldVersion, const std::string& newVersion) override;
    void ShowStatus() override;
    std::string SetStatus(const std::string& text) override;
    CStatusDlg* StatusDialog() const { return status_.get(); }

private:
    QWidget* owner_;
    std::unique_ptr<CStatusDlg> status_;
};
