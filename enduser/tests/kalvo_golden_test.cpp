// The painted dialogs and the wizard's pages against pictures kept in the sources (English,
// Hebrew, Chinese), with a tolerance for font rendering. KALVO_REGEN_GOLDEN=1 writes them anew.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QTest>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "enduser/language.h"
#include "enduser/ui_shared.h"
#include "kalvo_dialogs.h"
#include "kalvo_test_texts.h"
#include "kalvo_ui_test_util.h"
#include "kalvo_view.h"

namespace {

// A pixel differs when a channel is off by more than this; a picture when more than 0.05 % of its
// pixels differ (ticking a radio button alone changes 0.14 %).
constexpr int kChannelTolerance = 64;
constexpr double kPixelShare = 0.0005;

double DifferingShare(const QImage& a, const QImage& b) {
    long differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) > kChannelTolerance || std::abs(qGreen(p) - qGreen(q)) > kChannelTolerance ||
                std::abs(qBlue(p) - qBlue(q)) > kChannelTolerance) {
                ++differing;
            }
        }
    }
    return double(differing) / (a.width() * a.height());
}

void Compare(QWidget& widget, const QString& name) {
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
    const QImage drawn = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QString path = QDir(KALVO_GOLDEN_DIR).filePath(name + ".png");
    if (std::getenv("KALVO_REGEN_GOLDEN")) {
        QDir().mkpath(KALVO_GOLDEN_DIR);
        // 256 colours, packed hard, keep the pictures small; the tolerance covers the rounding.
        const QImage small = drawn.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
        ASSERT_TRUE(small.save(path, "PNG", 0)) << path.toStdString();
        return;
    }
    const QImage golden = QImage(path).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(golden.isNull()) << path.toStdString() << " is missing: run with KALVO_REGEN_GOLDEN=1";
    ASSERT_EQ(drawn.size(), golden.size());
    EXPECT_LE(DifferingShare(drawn, golden), kPixelShare) << name.toStdString();
}

TEST(KalvoGolden, Dialogs) {
    for (kalvotest::Look look : kalvotest::kLooks) {
        const QString suffix = kalvotest::LookName(look);
        SCOPED_TRACE(suffix.toStdString());
        enduser::UiShared shared;
        kalvotest::SetTexts(shared, look);
        CDialogLic agreement(shared);
        Compare(agreement, "agreement_" + suffix);
        // With a choice made the continue label turns black.
        QTest::keyClick(&agreement, Qt::Key_Tab);
        Compare(agreement, "agreement_chosen_" + suffix);
        CDialogClose close(shared);
        Compare(close, "close_" + suffix);
    }
}

using kalvotest::ShownFrame;

void SetStrings(ShownFrame& f, std::initializer_list<std::pair<std::string*, std::string>> texts) {
    std::lock_guard<std::mutex> lock(f.shared.stringsLock);
    for (const auto& [field, text] : texts) *field = text;
}

// The engine's message lines a..a+count-1 on the page, as the callback sets them.
void SetMessage(ShownFrame& f, int first, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string line = f.shared.Line(first + i);
        std::lock_guard<std::mutex> lock(f.shared.stringsLock);
        f.shared.msgLine[static_cast<size_t>(i)] = line;
    }
}

struct PageCase {
    const char* name;
    bool everyLook;  // English only, or Hebrew and Chinese too
    std::function<void(ShownFrame&)> go;
};

const PageCase kPages[] = {
    {"page01_initialising", false, [](ShownFrame& f) { f.Enter(enduser::kStateInitialising); }},
    // The package names an R40C phone: its skin comes with the language page. The list shows the
    // look's language, as if chosen in it.
    {"page02_language", true,
     [](ShownFrame& f) {
         SetStrings(f, {{&f.shared.packageModel, "R40C"}});
         f.Enter(enduser::kStateLanguage);
         f.view()->OnEngineThreadMessage(enduser::kStateLanguage);
         QComboBox* list = f.view()->languageList();
         for (int i = 0; i < list->count(); ++i) {
             const enduser::LanguageRow* row = enduser::MatchLanguage(list->itemText(i).toStdString());
             if (row && row->resourceId == kalvotest::LookLanguageId(f.look)) list->setCurrentIndex(i);
         }
     }},
    {"page03_warning", true, [](ShownFrame& f) { f.Enter(enduser::kStateWarning); }},
    {"page03_warning_erase", false,
     [](ShownFrame& f) {
         f.shared.fullEraseWarning = 1;
         f.Enter(enduser::kStateWarning);
     }},
    {"page05_instructions", false, [](ShownFrame& f) { f.Enter(enduser::kStateConnect); }},
    {"page06_searching", false,
     [](ShownFrame& f) {
         f.shared.waitTextShown = 1;
         f.Enter(enduser::kStateSearching);
     }},
    {"page07_found", true,
     [](ShownFrame& f) {
         f.shared.comPort = 7;
         f.shared.waitTextShown = 1;
         f.Enter(enduser::kStateFound);
     }},
    {"page08_same_version", false,
     [](ShownFrame& f) {
         SetStrings(f, {{&f.shared.phoneVersion, "KALVO.04.20"}});
         f.Enter(enduser::kStateSameVersion);
     }},
    {"page09_version_change", false,
     [](ShownFrame& f) {
         SetStrings(f, {{&f.shared.phoneVersion, "KV-6275.0410"}, {&f.shared.packageVersion, "KALVO.04.20"}});
         f.Enter(enduser::kStateVersionChange);
     }},
    // A timer tick shows the bar and the percentage.
    {"page10_transfer", true,
     [](ShownFrame& f) {
         f.shared.progress = 42.7f;
         f.Enter(enduser::kStateTransferring);
         f.view()->OnTimer();
     }},
    {"page30_success", false, [](ShownFrame& f) { f.Enter(enduser::kStateEnd); }},
    // No phone connected: all four message lines.
    {"page30_message", true,
     [](ShownFrame& f) {
         SetMessage(f, 123, 4);
         f.Enter(enduser::kStateEnd);
     }},
};

TEST(KalvoGolden, Pages) {
    kalvotest::InTempFolder folder;
    for (kalvotest::Look look : kalvotest::kLooks) {
        for (const PageCase& page : kPages) {
            if (look != kalvotest::Look::English && !page.everyLook) continue;
            const QString name = QString("%1_%2").arg(page.name, kalvotest::LookName(look));
            SCOPED_TRACE(name.toStdString());
            ShownFrame f(look);
            page.go(f);
            Compare(*f.view(), name);
        }
    }
}

}  // namespace
