/*
 * Makes the path rows that the sheet's pages share and refreshes their texts.
 */
#include "page_path_rows.h"

PagePathRow AddPagePathRow(QGridLayout* grid, int gridRow, QWidget* lead, const QString& prefix, int index) {
    // The grid must already sit in a widget's layout, since a loose grid has no parent widget to
    // give to the field and the button.
    QWidget* parent = grid->parentWidget();
    PagePathRow row;
    row.field = new QLineEdit(parent);
    row.field->setReadOnly(true);
    row.field->setObjectName(prefix + "Field" + QString::number(index));
    row.browse = new QPushButton("...", parent);
    row.browse->setObjectName(prefix + "Browse" + QString::number(index));
    row.browse->setMaximumWidth(32);
    grid->addWidget(lead, gridRow, 0);
    grid->addWidget(row.field, gridRow, 1);
    grid->addWidget(row.browse, gridRow, 2);
    return row;
}

void ShowPagePath(QLineEdit* field, const std::string& path) {
    const QString text = QString::fromStdString(path);
    if (field->text() != text) field->setText(text);
}
