#pragma once
// A question box: a caption, lines of plain text and the "YES" (default) and "NO" buttons.
// Results: QDialog::Accepted for "YES"; QDialog::Rejected for "NO", Escape or the close box.
#include <QDialog>
#include <QStringList>

class CQuestionDialog : public QDialog {
    Q_OBJECT
public:
    CQuestionDialog(const QString& caption, const QStringList& lines, QWidget* parent);
};
