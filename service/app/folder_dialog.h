#pragma once
// A folder browse dialog. DoModal: QDialog::Accepted with the chosen path, QDialog::Rejected when the
// choice has no file-system path, -1 when the user cancelled.
#include <QString>
#include <QWidget>

class CFolderDialog {
public:
    CFolderDialog(const QString& title, const QString& initialFolder = {}, QWidget* parent = nullptr);
    virtual ~CFolderDialog();

    int DoModal();
    bool SetRootFolder(const QString& path);  // empty: no root (every folder)
    QString GetRootFolder() const;
    void SetExpanded(const QString& path);
    void SetOkText(const QString& text);
    QString ChosenPath() const { return chosen_; }

protected:
    virtual void OnInitialized();
    virtual void OnSelChanged(const QString& path);
    virtual int OnValidateFailed(const QString& text);
    virtual void OnIUnknown();

private:
    class Browser;
    Browser* browser_ = nullptr;  // the browse window while DoModal runs
    QString title_;
    QString initial_;
    QString root_;
    QString chosen_;
    QString okText_;
    QWidget* parent_;
};
