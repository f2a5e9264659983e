#include "basic_sheet2.h"

CBasicSheet2::CBasicSheet2(const QString& caption, QWidget* parent, int firstPage)
    : QTabWidget(parent), firstPage_(firstPage) {
    setObjectName("CBasicSheet2");
    setWindowTitle(caption);
}

void CBasicSheet2::AddPage(QWidget* page, const QString& caption) {
    const int index = addTab(page, caption);
    // The first page to show may be added after others; it is chosen once it exists.
    if (index == firstPage_) setCurrentIndex(index);
}
