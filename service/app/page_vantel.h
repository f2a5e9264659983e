#pragma once
// The sheet's customisation page "Vantel": "Download CEFS", "Download EFS" and "Download NV-items"
// and the five file rows they use. It draws the controls' state and reports clicks.
#include <QCheckBox>
#include <QWidget>
#include <array>

#include "page_path_rows.h"
#include "quiltor/sheet_controls.h"

class CPageVantel : public QWidget {
    Q_OBJECT
public:
    explicit CPageVantel(QWidget* parent = nullptr);
    void Apply(const quiltor::SheetControls& controls);

signals:
    void boxClicked(int box, bool checked);
    void browseClicked(int row);

private:
    std::array<QCheckBox*, quiltor::kVantelBoxCount> boxes_{};
    std::array<PagePathRow, quiltor::kVantelRowCount> rows_{};
};
