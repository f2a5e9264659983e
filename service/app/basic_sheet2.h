#pragma once
// A property sheet: pages as tabs, the first page shown at start.
#include <QString>
#include <QTabWidget>

class CBasicSheet2 : public QTabWidget {
    Q_OBJECT
public:
    CBasicSheet2(const QString& caption, QWidget* parent = nullptr, int firstPage = 0);
    void AddPage(QWidget* page, const QString& caption);
    QString Caption() const { return windowTitle(); }

private:
    int firstPage_;
};
