#include "sheet_questions.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

CSheetQuestion::CSheetQuestion(const QString& caption, const QStringList& lines, QWidget* parent) : QDialog(parent) {
    setWindowTitle(caption);
    auto* layout = new QVBoxLayout(this);
    for (const QString& line : lines) layout->addWidget(new QLabel(line, this));
    auto* buttons = new QHBoxLayout;
    auto* yes = new QPushButton("YES", this);
    auto* no = new QPushButton("NO", this);
    yes->setObjectName("yes");
    no->setObjectName("no");
    yes->setDefault(true);
    buttons->addWidget(yes);
    buttons->addWidget(no);
    layout->addLayout(buttons);
    connect(yes, &QPushButton::clicked, this, &QDialog::accept);
    connect(no, &QPushButton::clicked, this, &QDialog::reject);
}

CSoftMismatch::CSoftMismatch(QWidget* parent)
    : CSheetQuestion("Software mismatch!",
                     {"Your new software does not contain full information", "Do you want to download it?"}, parent) {}

CUniniNVDlg::CUniniNVDlg(QWidget* parent)
    : CSheetQuestion("Uninitialized NV-Items",
                     {"You have to many uninitialized NV-Items", " on your phone", "Do you want to perform download ?"},
                     parent) {}
