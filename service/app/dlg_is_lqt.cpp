#include "dlg_is_lqt.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

CDlgIsLQT::CDlgIsLQT(QWidget* parent) : QDialog(parent) {
    setObjectName("CDlgIsLQT");
    setWindowTitle("IMEI missing");
    auto* layout = new QVBoxLayout(this);
    for (const char* line : {"Your phone is not frozen", "and your IMEI was erased.",
                             "You can restore your IMEI from backup file", "which was created by 3GDovrelFU2.",
                             "File name is: yourIMEInumber.brt", "Do you want to do it?"}) {
        auto* label = new QLabel(QString::fromLatin1(line), this);
        label->setTextFormat(Qt::PlainText);
        layout->addWidget(label);
    }
    auto* buttons = new QHBoxLayout;
    auto* yes = new QPushButton("YES", this);
    auto* no = new QPushButton("NO", this);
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
