/*
 * Stacks one label per line over a centred button row and maps the two buttons to accept and
 * reject, so that exec returns the answer.
 */
#include "question_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

CQuestionDialog::CQuestionDialog(const QString& caption, const QStringList& lines, QWidget* parent) : QDialog(parent) {
    setWindowTitle(caption);
    auto* layout = new QVBoxLayout(this);
    for (const QString& line : lines) {
        auto* label = new QLabel(line, this);
        // Left to itself, QLabel guesses the format and would draw a line that looks like markup
        // as rich text.
        label->setTextFormat(Qt::PlainText);
        layout->addWidget(label);
    }
    auto* buttons = new QHBoxLayout;
    auto* yes = new QPushButton("YES", this);
    auto* no = new QPushButton("NO", this);
    yes->setObjectName("yes");
    no->setObjectName("no");
    yes->setDefault(true);
    connect(yes, &QPushButton::clicked, this, &QDialog::accept);
    connect(no, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addStretch();
    buttons->addWidget(yes);
    buttons->addWidget(no);
    buttons->addStretch();
    layout->addLayout(buttons);
    yes->setFocus();
}
