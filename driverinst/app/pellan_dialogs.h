#pragma once
// Pellan's dialogs. They only show texts and hand back the user's choice; the run lives in the core.
#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;

class CAboutDlg : public QDialog {
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

// The question what to do: both boxes clear at start; OK ends with 0x1000 | remove << 1 | install,
// Cancel and Escape with 2.
class CScenarioDlg : public QDialog {
public:
    CScenarioDlg(const QString& oldVersion, const QString& newVersion, QWidget* parent = nullptr);
    QCheckBox* removeBox() const { return remove_; }
    QCheckBox* installBox() const { return install_; }
    void OnBnClickedOk();
    void reject() override;

private:
    QCheckBox* remove_;
    QCheckBox* install_;
};

// The small modeless status window of the run.
class CStatusDlg : public QDialog {
public:
    explicit CStatusDlg(QWidget* parent = nullptr);
    // Shows text and returns the text it replaced; repaints at once, since the run keeps the UI
    // thread busy between steps.
    QString SetStatus(const QString& text);

private:
    QLabel* status_;
};
