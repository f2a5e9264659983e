/*
 * Builds one grid row per image from a fixed table of texts and turns clicks into signals that
 * carry the row number. State comes back the other way: Apply writes the sheet's controls into the
 * widgets and overwrites whatever a click left in a box. The page itself keeps only pointers to
 * its widgets, no choices.
 */
#include "page_dovrel.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace {
// The position in this table is the row number used by the signals and by controls.images, so
// moving a text would label another image's row.
const char* const kBoxTexts[quiltor::kImageRowCount] = {
    "OTP Boot loader",     "Partition table",           "Pri Boot loader",
    "Sec Boot loader header", "Sec Boot loader",        "OEM Sec Boot loader header",
    "OEM Sec Boot loader", "AMSS Modem Image header",   "AMSS Modem Image",
};
}  // namespace

CPageDovrel::CPageDovrel(bool overrideVisible, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    layout->addLayout(grid);
    for (int row = 0; row < quiltor::kImageRowCount; ++row) {
        auto* box = new QCheckBox(kBoxTexts[row], this);
        box->setObjectName("imageBox" + QString::number(row));
        boxes_[static_cast<size_t>(row)] = box;
        rows_[static_cast<size_t>(row)] = AddPagePathRow(grid, row, box, "image", row);
        // Connected to clicked because setChecked does not emit it, so Apply can redraw the boxes
        // without sending signals back to the sheet.
        connect(box, &QCheckBox::clicked, this, [this, row](bool checked) { emit boxClicked(row, checked); });
        connect(rows_[static_cast<size_t>(row)].browse, &QPushButton::clicked, this, [this, row] { emit browseClicked(row); });
    }
    // The partition table is not chosen by hand.
    boxes_[quiltor::kPartitionTable]->setEnabled(false);
    rows_[quiltor::kPartitionTable].field->setEnabled(false);

    override_ = new QCheckBox("Override Partition Table", this);
    override_->setObjectName("overridePartition");
    override_->setVisible(overrideVisible);
    connect(override_, &QCheckBox::clicked, this, &CPageDovrel::overrideClicked);
    auto* load = new QPushButton("Load from directory", this);
    load->setObjectName("loadFromDirectory");
    connect(load, &QPushButton::clicked, this, &CPageDovrel::loadFromDirectoryClicked);
    layout->addWidget(override_);
    layout->addWidget(load);
    layout->addStretch();
}

void CPageDovrel::Apply(const quiltor::SheetControls& controls) {
    for (size_t row = 0; row < boxes_.size(); ++row) {
        boxes_[row]->setChecked(controls.images[row].ticked);
        ShowPagePath(rows_[row].field, controls.images[row].path);
    }
    override_->setChecked(controls.overridePartition);
}
