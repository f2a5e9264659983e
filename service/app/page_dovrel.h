#pragma once
// The sheet's image page "3GDovrel": nine image rows, "Override Partition Table" (shown only with
// the command line "-OVERRIDE") and "Load from directory". It draws the controls' state and reports
// clicks; the sheet decides.
#include <QCheckBox>
#include <QWidget>
#include <array>

#include "page_path_rows.h"
#include "quiltor/sheet_controls.h"

class CPageDovrel : public QWidget {
    Q_OBJECT
public:
    explicit CPageDovrel(bool overrideVisible, QWidget* parent = nullptr);
    void Apply(const quiltor::SheetControls& controls);

signals:
    void boxClicked(int row, bool checked);
    void browseClicked(int row);
    void overrideClicked(bool checked);
    void loadFromDirectoryClicked();

private:
    std::array<QCheckBox*, quiltor::kImageRowCount> boxes_{};
    std::array<PagePathRow, quiltor::kImageRowCount> rows_{};
    QCheckBox* override_ = nullptr;
};
