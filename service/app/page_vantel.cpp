/*
 * Lays out the download boxes above a grid of file rows and reports clicks by box or row number.
 * Apply brings the sheet's state back into the same widgets, using the same numbers.
 */
#include "page_vantel.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {
// Both tables are indexed like vantelBoxes and vantelPaths in the sheet's controls, so their order
// must stay in step with those arrays.
const char* const kBoxTexts[quiltor::kVantelBoxCount] = {"Download CEFS", "Download EFS", "Download NV-items"};
const char* const kRowLabels[quiltor::kVantelRowCount] = {"CEFS file path:", "Partition file name:", "EFS file path:",
                                                          "PlainIni file path:", "ProductSpecifics file path:"};
}  // namespace

CPageVantel::CPageVantel(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    for (int box = 0; box < quiltor::kVantelBoxCount; ++box) {
        auto* check = new QCheckBox(kBoxTexts[box], this);
        check->setObjectName("vantelBox" + QString::number(box));
        boxes_[static_cast<size_t>(box)] = check;
        layout->addWidget(check);
        connect(check, &QCheckBox::clicked, this, [this, box](bool checked) { emit boxClicked(box, checked); });
    }
    auto* grid = new QGridLayout;
    // Joined to the page's layout before rows are added, because AddPagePathRow takes the parent
    // for its widgets from the grid.
    layout->addLayout(grid);
    for (int row = 0; row < quiltor::kVantelRowCount; ++row) {
        rows_[static_cast<size_t>(row)] = AddPagePathRow(grid, row, new QLabel(kRowLabels[row], this), "vantel", row);
        connect(rows_[static_cast<size_t>(row)].browse, &QPushButton::clicked, this, [this, row] { emit browseClicked(row); });
    }
    layout->addStretch();
}

void CPageVantel::Apply(const quiltor::SheetControls& controls) {
    for (size_t box = 0; box < boxes_.size(); ++box) boxes_[box]->setChecked(controls.vantelBoxes[box]);
    for (size_t row = 0; row < rows_.size(); ++row) ShowPagePath(rows_[row].field, controls.vantelPaths[row]);
}
