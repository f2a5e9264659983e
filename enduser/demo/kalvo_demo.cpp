// Shows Kalvo's windows: the agreement dialog in English, Hebrew (right to left) and Chinese, the
// close dialog, the about box and the main frame with its default skin. With --shots DIR each one
// is saved there as a PNG picture and its path printed.
#include <QApplication>
#include <QDir>
#include <cstdio>
#include <mutex>

#include "enduser/language.h"
#include "enduser/ui_shared.h"
#include "kalvo_dialogs.h"
#include "kalvo_doc.h"
#include "kalvo_view.h"
#include "language_ui.h"
#include "main_frame.h"

namespace {

void Save(QWidget* widget, const QString& dir, const QString& name) {
    widget->show();
    QApplication::processEvents();
    const QString path = QDir(dir).absoluteFilePath(name);
    if (widget->grab().save(path)) std::printf("  %s\n", qPrintable(path));
    else std::fprintf(stderr, "kalvo_demo: cannot write %s\n", qPrintable(path));
    widget->hide();
}

// The language's texts and its character set, which decides the writing direction.
bool UseLanguage(enduser::UiShared& shared, enduser::LanguageUi& language, int id) {
    const enduser::LanguageRow* row = enduser::FindLanguage(id);
    if (!row) return false;
    {
        std::lock_guard<std::mutex> lock(shared.stringsLock);
        shared.charset = row->charset;
        shared.codePage = row->codePage;
        shared.languageName = row->englishName;
    }
    return language.LoadLanguageText(id);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const QStringList args = application.arguments();
    if (args.size() != 3 || args[1] != "--shots") {
        std::fprintf(stderr, "usage: kalvo_demo --shots FOLDER\n");
        return 2;
    }
    const QString dir = args[2];
    if (!QDir().mkpath(dir)) return std::fprintf(stderr, "kalvo_demo: cannot make %s\n", qPrintable(dir)), 1;

    enduser::UiShared shared;
    enduser::LanguageUi language(shared, {});
    language.Startup();
    std::printf("Kalvo's windows:\n");
    struct Look { const char* name; int id; };
    for (const Look& look : {Look{"english", enduser::kEnglishId}, Look{"hebrew", 145}, Look{"chinese", 134}}) {
        if (!UseLanguage(shared, language, look.id)) {
            std::fprintf(stderr, "kalvo_demo: language %d cannot be loaded\n", look.id);
            return 1;
        }
        CDialogLic agreement(shared);
        Save(&agreement, dir, QString("agreement_%1.png").arg(look.name));
        CDialogClose close(shared);
        Save(&close, dir, QString("close_%1.png").arg(look.name));
    }
    UseLanguage(shared, language, enduser::kEnglishId);
    CAboutDlg about;
    Save(&about, dir, "about.png");
    CKalvoDoc document;
    CMainFrame frame(shared, &document);
    frame.view()->OnInitialUpdate();
    frame.ActivateFrame();
    Save(&frame, dir, "frame.png");
    return 0;
}
