#pragma once
// The view calls that the update dialog and the developer sheet answer alike: progress, result
// list, status, Update, Close and COM, and the message box. A worker may make any of them but the
// message box: each widget change is queued to the dialog's thread and shown there in call order.
#include <QComboBox>
#include <QIcon>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <algorithm>
#include <string>
#include <utility>

#include "color_label.h"
#include "quiltor/quiltor_controller.h"

inline constexpr char kMessageCaption[] = "3GDovrel2";
inline constexpr char kTooManyText[] = "To many instances";
// A result line's image (quiltor::LineImage as int), kept in the line's item.
inline constexpr int kLineImageRole = Qt::UserRole + 1;

// View is the controller's view (a quiltor::UpdateDialogView); Combo the dialog's COM combo. The
// dialog makes the widgets below and points these members at them before its controller starts.
template <typename View, typename Combo = QComboBox>
class QueuedDialogView : public View {
public:
    void SetProgress(int percent) override {
        Queue([this, percent] { progress_->setValue(std::clamp(percent, 0, 100)); });
    }

    void AddLine(const std::string& text, quiltor::LineImage image) override {
        Queue([this, line = QString::fromStdString(text), image] {
            auto* item = new QListWidgetItem(LineIcon(image), line);
            item->setData(kLineImageRole, static_cast<int>(image));
            list_->addItem(item);
        });
    }

    void ScrollToEnd() override {
        Queue([this] { list_->scrollToBottom(); });
    }

    void SetStatusText(const std::string& text) override {
        Queue([this, shown = QString::fromStdString(text)] { status_->setText(ShownStatus(shown)); });
    }

    void SetStatusColor(uint32_t colourWord) override {
        Queue([this, colourWord] { status_->SetTextColor(colourWord); });
    }

    void StartStatusBlink(uint32_t colour0, uint32_t colour1, int intervalMs) override {
        Queue([this, colour0, colour1, intervalMs] {
            status_->SetTextBlinkColors(colour0, colour1);
            status_->StartBlink(1, intervalMs);
        });
    }

    void StopStatusBlink() override {
        Queue([this] { status_->StopBlink(1); });
    }

    void EnableUpdate(bool enabled) override {
        Queue([this, enabled] { update_->setEnabled(enabled); });
    }

    void EnableCloseAndCom(bool enabled) override {
        Queue([this, enabled] {
            close_->setEnabled(enabled);
            com_->setEnabled(enabled);
        });
    }

    void ShowComText(const std::string& text) override {
        Queue([this, shown = QString::fromStdString(text)] { com_->setEditText(shown); });
    }

    // On the dialog's thread: the box holds the whole program until "OK".
    void ShowMessage(const std::string& text) override {
        QMessageBox box(QMessageBox::NoIcon, kMessageCaption, QString::fromStdString(text), QMessageBox::Ok, dialog_);
        box.setWindowModality(Qt::ApplicationModal);
        box.exec();
    }

protected:
    explicit QueuedDialogView(QWidget* dialog) : dialog_(dialog) {}
    ~QueuedDialogView() override = default;
    QueuedDialogView(const QueuedDialogView&) = delete;
    QueuedDialogView& operator=(const QueuedDialogView&) = delete;

    // A result line's icon.
    virtual QIcon LineIcon(quiltor::LineImage image) const = 0;
    // The status text as the label shows it.
    virtual QString ShownStatus(const QString& text) const { return text; }

    // Runs f on the dialog's thread after every change asked for before it; queued even on that
    // thread, so that every change keeps its place in line. Dropped once the dialog is gone.
    template <typename F>
    void Queue(F&& f) {
        QMetaObject::invokeMethod(dialog_, std::forward<F>(f), Qt::QueuedConnection);
    }

    QPushButton* update_ = nullptr;
    QPushButton* close_ = nullptr;
    QListWidget* list_ = nullptr;
    CColorLabel* status_ = nullptr;
    QProgressBar* progress_ = nullptr;
    Combo* com_ = nullptr;

private:
    QWidget* dialog_;
};
