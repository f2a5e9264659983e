#pragma once
// One row of a sheet page: a lead widget (its check box or label), a read-only path field and a
// "..." browse button, laid out in a grid.
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>
#include <string>

struct PagePathRow {
    QLineEdit* field = nullptr;
    QPushButton* browse = nullptr;
};

// Object names: <prefix>Field<index> and <prefix>Browse<index>.
PagePathRow AddPagePathRow(QGridLayout* grid, int gridRow, QWidget* lead, const QString& prefix, int index);
// Shows a path in a field unless it already holds it (the caret stays where it is).
void ShowPagePath(QLineEdit* field, const std::string& path);
