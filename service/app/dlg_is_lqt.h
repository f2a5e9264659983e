#pragma once
// "IMEI missing": asks whether the phone's IMEI should be restored from a backup file.
#include "question_dialog.h"

class CDlgIsLQT : public CQuestionDialog {
    Q_OBJECT
public:
    // Results: QDialog::Accepted for "YES"; QDialog::Rejected for "NO", Escape or the close box.
    explicit CDlgIsLQT(QWidget* parent = nullptr);
};
