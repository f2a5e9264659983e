#pragma once
// The developer sheet's two questions, asked when the engine reports a software mismatch (981) or
// too many uninitialised NV items (982). "YES" accepts, "NO", Escape and the close box reject.
#include <QDialog>
#include <QStringList>

class CSheetQuestion : public QDialog {
    Q_OBJECT
public:
    CSheetQuestion(const QString& caption, const QStringList& lines, QWidget* parent);
};

class CSoftMismatch : public CSheetQuestion {
    Q_OBJECT
public:
    explicit CSoftMismatch(QWidget* parent = nullptr);
};

class CUniniNVDlg : public CSheetQuestion {
    Q_OBJECT
public:
    explicit CUniniNVDlg(QWidget* parent = nullptr);
};
