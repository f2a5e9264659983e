// The skin pictures: each resource decodes at 440 x 429, one picture is held at a time, a failed
// load still leaves its trace line, and drawing stretches the picture over the rectangle given.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QPainter>

#include "enduser/skins.h"
#include "enduser/trace_file.h"
#include "skin_picture.h"
#include "testsupport/test_env.h"

namespace {

// Exercises CSkinPicture through its public calls: pictures come in by resource id or from an open
// stream and go out through Draw onto a QImage. DrawnAt fills its canvas with this magenta first,
// so a pixel that still has the colour afterwards was not painted. The missing-id test also uses
// the process-wide trace, which it opens on an existing file and switches off again.
const QColor kBackground(255, 0, 255);

QImage DrawnAt(const CSkinPicture& picture, QSize canvas, QRect rect) {
    QImage image(canvas, QImage::Format_RGB32);
    image.fill(kBackground);
    QPainter painter(&image);
    picture.Draw(painter, rect);
    return image;
}

TEST(SkinPicture, EveryResourceIsAPictureOfTheViewsSize) {
    for (int id : enduser::kSkinIds) {
        CSkinPicture picture;
        EXPECT_TRUE(picture.LoadFromResource(id)) << id;
        EXPECT_TRUE(picture.HasPicture());
        EXPECT_EQ(picture.GetImageSize(), QSize(440, 429)) << id;
    }
}

TEST(SkinPicture, OnePictureHeldAtATime) {
    CSkinPicture replaced;
    ASSERT_TRUE(replaced.LoadFromResource(129));
    ASSERT_TRUE(replaced.LoadFromResource(171));
    CSkinPicture only171;
    ASSERT_TRUE(only171.LoadFromResource(171));
    CSkinPicture only129;
    ASSERT_TRUE(only129.LoadFromResource(129));
    const QSize canvas(440, 429);
    // The canvas has the picture's own size, so whole images are compared. The second check gives
    // the first its value: were skins 129 and 171 alike, a load that kept the old picture would
    // pass too.
    EXPECT_EQ(DrawnAt(replaced, canvas, {}), DrawnAt(only171, canvas, {}));
    EXPECT_NE(DrawnAt(replaced, canvas, {}), DrawnAt(only129, canvas, {}));
}

TEST(SkinPicture, AMissingIdFailsAfterItsTraceLine) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "VelmTest.txt", "");
    ASSERT_TRUE(enduser::ProcessTrace().Open(dir / "VelmTest.txt", "title"));
    CSkinPicture picture;
    ASSERT_TRUE(picture.LoadFromResource(129));
    EXPECT_FALSE(picture.LoadFromResource(999));
    // The picture held so far stays.
    EXPECT_TRUE(picture.HasPicture());
    // The trace is shared by the whole process, so it is switched off before the temporary folder
    // goes away.
    enduser::ProcessTrace().Off();
    const std::string trace = testsupport::ReadFile(dir / "VelmTest.txt");
    EXPECT_NE(trace.find("\r\nLoad Picture from resource: \t129\r\nLoad Picture from resource: \t999\r\n"),
              std::string::npos)
        << trace;
}

TEST(SkinPicture, DataThatIsNoPictureLeavesNone) {
    QFile skin(":/skins/129.jpg");
    ASSERT_TRUE(skin.open(QIODevice::ReadOnly));
    const QByteArray jpeg = skin.readAll();
    struct Case { const char* name; QByteArray bytes; };
    // The last case starts with the complete JPEG; what sets it apart from a good picture is the 9
    // MiB of zeros behind it.
    const Case cases[] = {
        {"empty", {}},
        {"text", "not a picture"},
        {"a JPEG head only", jpeg.left(20)},
        {"far too large", jpeg + QByteArray(9 * 1024 * 1024, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSkinPicture picture;
        // A picture is loaded first, so the checks below show that a failed stream load drops it,
        // unlike a missing resource id.
        ASSERT_TRUE(picture.LoadFromResource(129));
        QBuffer buffer;
        buffer.setData(c.bytes);
        buffer.open(QIODevice::ReadOnly);
        EXPECT_FALSE(picture.LoadFromStream(buffer));
        EXPECT_FALSE(picture.HasPicture());
        EXPECT_EQ(picture.GetImageSize(), QSize(0, 0));
        QImage canvas(10, 10, QImage::Format_RGB32);
        QPainter painter(&canvas);
        EXPECT_FALSE(picture.Draw(painter, canvas.rect()));
    }
}

TEST(SkinPicture, DrawingStretchesOverTheRectangle) {
    CSkinPicture picture;
    ASSERT_TRUE(picture.LoadFromResource(129));
    // The canvas is 4 pixels larger each way than the 440 x 429 picture. Unstretched, columns 440
    // to 443 and rows 429 to 432 would keep the background.
    const QImage stretched = DrawnAt(picture, {444, 433}, QRect(0, 0, 444, 433));
    for (int x = 0; x < 444; ++x) EXPECT_NE(stretched.pixelColor(x, 432), kBackground) << x;
    for (int y = 0; y < 433; ++y) EXPECT_NE(stretched.pixelColor(443, y), kBackground) << y;
    // An empty rectangle draws the picture at its own size: the margin stays.
    const QImage own = DrawnAt(picture, {444, 433}, QRect());
    // The last picture pixel is (439, 428), so column 441 and row 431 lie just outside it.
    EXPECT_EQ(own.pixelColor(441, 10), kBackground);
    EXPECT_EQ(own.pixelColor(10, 431), kBackground);
    EXPECT_NE(own.pixelColor(439, 428), kBackground);
}

}  // namespace
