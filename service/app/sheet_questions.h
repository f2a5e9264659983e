#pragma once
// The developer sheet's two questions, asked when the engine reports a software mismatch (981) or
// too many uninitialised NV items (982). "YES" accepts, "NO", Escape and the close box reject.
#include "question_dialog.h"

class CSheetQuestion : public CQuestionDialog {
    Q_OBJECT
public:
    using CQuestionDialog::CQuestionDialog;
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
