// The painted dialogs against pictures kept in the sources (English, Hebrew, Chinese), with a
// tolerance for font rendering. KALVO_REGEN_GOLDEN=1 writes the pictures anew.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <cstdlib>
#include <memory>

#include "enduser/ui_shared.h"
#include "kalvo_dialogs.h"
#include "kalvo_test_texts.h"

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

}  // namespace
