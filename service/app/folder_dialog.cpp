#include "folder_dialog.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>
#include <QUrl>

namespace {

// Inside root (or root itself); both canonical. No root: everywhere.
bool Within(const QString& path, const QString& root) {
    if (root.isEmpty()) return true;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty()) return false;
    if (canonical == root) return true;
    return canonical.startsWith(root.endsWith('/') ? root : root + '/');
}

}  // namespace

// The browse window: a non-native directory dialog that hands typed paths that do not exist (or
// lie outside the root) to the owner's validation hook, and announces its first show.
class CFolderDialog::Browser : public QFileDialog {
public:
    Browser(CFolderDialog& owner, QWidget* parent) : QFileDialog(parent), owner_(owner), returnFilter_(*this) {}

    // The name edit exists once the dialog has been made non-native.
    void WatchTypedPaths() {
        if (auto* edit = findChild<QLineEdit*>("fileNameEdit")) {
            edit_ = edit;
            edit->installEventFilter(&returnFilter_);
        }
    }

    void accept() override {
        const QString path = selectedFiles().value(0);
        if (!Acceptable(path, edit_ && !edit_->text().isEmpty() ? edit_->text() : path)) return;
        owner_.chosen_ = QFileInfo(path).absoluteFilePath();
        QFileDialog::accept();
    }

protected:
    void showEvent(QShowEvent* event) override {
        QFileDialog::showEvent(event);
        if (announced_) return;
        announced_ = true;
        // After the show has been handled, as the shell's "initialised" comes once the window is up.
        QTimer::singleShot(0, this, [this] { owner_.OnInitialized(); });
    }

private:
    // Return in the name edit: the dialog itself ignores a path that does not exist (its OK button
    // is greyed), so the hook hears of it here.
    class ReturnFilter : public QObject {
    public:
        explicit ReturnFilter(Browser& browser) : browser_(browser) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
            const int key = static_cast<QKeyEvent*>(event)->key();
            if ((key != Qt::Key_Return && key != Qt::Key_Enter) || !browser_.edit_) return false;
            const QString typed = browser_.edit_->text();
            if (typed.isEmpty()) return false;
            const QString path = QDir(browser_.directory()).absoluteFilePath(typed);
            return !browser_.Acceptable(path, typed);
        }

    private:
        Browser& browser_;
    };

    // False when the dialog must not end with this path: the hook decided to stay open (or ended
    // the dialog as cancelled).
    bool Acceptable(const QString& path, const QString& typed) {
        if (!path.isEmpty() && QFileInfo(path).isDir() && Within(path, owner_.root_)) return true;
        if (owner_.OnValidateFailed(typed) == 0) done(QDialog::Rejected);
        return false;
    }

    CFolderDialog& owner_;
    ReturnFilter returnFilter_;
    QLineEdit* edit_ = nullptr;
    bool announced_ = false;
};

CFolderDialog::CFolderDialog(const QString& title, const QString& initialFolder, QWidget* parent)
    : title_(title), initial_(initialFolder), parent_(parent) {}

CFolderDialog::~CFolderDialog() = default;

int CFolderDialog::DoModal() {
    chosen_.clear();
    Browser browser(*this, parent_ ? parent_ : QApplication::activeWindow());
    browser.setOption(QFileDialog::DontUseNativeDialog, true);
    browser.setFileMode(QFileDialog::Directory);
    browser.setOption(QFileDialog::ShowDirsOnly, true);
    browser.WatchTypedPaths();
    browser.setWindowTitle(title_);
    if (!okText_.isEmpty()) browser.setLabelText(QFileDialog::Accept, okText_);
    if (!root_.isEmpty()) {
        browser.setDirectory(root_);
        browser.setSidebarUrls({QUrl::fromLocalFile(root_)});
        // Whatever way the user leaves the root (the parent button, the path list, a typed
        // path), the dialog goes back to it.
        QObject::connect(&browser, &QFileDialog::directoryEntered, &browser, [this, &browser](const QString& dir) {
            if (!Within(dir, root_)) browser.setDirectory(root_);
        });
    }
    QObject::connect(&browser, &QFileDialog::currentChanged, &browser,
                     [this](const QString& path) { OnSelChanged(path); });

    browser_ = &browser;
    const int result = browser.exec();
    browser_ = nullptr;
    if (result != QDialog::Accepted) {
        chosen_.clear();
        return -1;
    }
    return chosen_.isEmpty() ? static_cast<int>(QDialog::Rejected) : static_cast<int>(QDialog::Accepted);
}

bool CFolderDialog::SetRootFolder(const QString& path) {
    if (path.isEmpty()) {
        root_.clear();
        return true;
    }
    const QFileInfo info(path);
    if (!info.isDir()) return false;
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty()) return false;
    root_ = canonical;
    return true;
}

QString CFolderDialog::GetRootFolder() const { return root_; }

void CFolderDialog::SetExpanded(const QString& path) {
    if (browser_ && QFileInfo(path).isDir() && Within(path, root_)) browser_->setDirectory(path);
}

void CFolderDialog::SetOkText(const QString& text) {
    okText_ = text;
    if (browser_) browser_->setLabelText(QFileDialog::Accept, text);
}

void CFolderDialog::OnInitialized() {
    if (initial_.isEmpty() || !browser_) return;
    const QFileInfo info(initial_);
    if (!info.isDir() || !Within(initial_, root_)) return;
    browser_->setDirectory(info.absoluteFilePath());
}

// A directory dialog has no status line to show the path in.
void CFolderDialog::OnSelChanged(const QString&) {}

int CFolderDialog::OnValidateFailed(const QString&) {
    QApplication::beep();
    return 1;
}

void CFolderDialog::OnIUnknown() {}
