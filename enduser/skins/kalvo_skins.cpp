// Draws the wizard's five skin pictures (440 x 429 JPEGs, quality 85): the default one and one per
// phone model, each a phone above a plain panel from y 270 on, where the pages write their texts.
// Run by hand when the artwork changes: kalvo_skins <folder>; the pictures are kept in the sources.
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

#include "enduser/skins.h"
#include "paint_util.h"

namespace {

// Paints every picture of the skins table and saves it under its id, as in 129.jpg, in the folder
// given. main hands each row to DrawSkin, which lays down backdrop, panel and texts and then calls
// DrawPhone; that picks a body by shape and fills it through DrawScreen and DrawKeypad. They share
// one QPainter whose pen, brush and font stay as the last call left them, so the order of calls
// matters. The sky ends at kPanelTop, the panel starts there, and the phone's place is measured up
// from it.
constexpr int kPanelTop = 270;

struct Skin {
    int id;
    // Printed twice, large on the left and small on the phone's screen; a line break in it, as in
    // "R40\nR40C", works in both places.
    const char* model;     // large text beside the phone
    const char* subtitle;
    QColor body;           // the phone's shell
    double width, height;  // the phone's size
    // DrawPhone draws a value other than 0, 1 or 2 as the slider.
    int shape;             // 0 keypad phone, 1 slim touch phone, 2 flip phone, 3 slider
};

// Splits the area into 3 columns and 4 rows and shrinks each cell, leaving 6 pixels between keys
// across and 4 down: in an area of 68 by 84 a cell is about 22.7 by 21 and its key 16.7 by 17. The
// painter comes back without a pen.
void DrawKeypad(QPainter& p, const QRectF& area, const QColor& key) {
    p.setPen(Qt::NoPen);
    p.setBrush(key);
    const double w = area.width() / 3, h = area.height() / 4;
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 3; ++col) {
            p.drawRoundedRect(QRectF(area.x() + col * w + 3, area.y() + row * h + 2, w - 6, h - 4), 4, 4);
        }
    }
}

void DrawScreen(QPainter& p, const QRectF& screen, const char* model) {
    QLinearGradient glow(screen.topLeft(), screen.bottomRight());
    glow.setColorAt(0, QColor(0xCF, 0xEC, 0xFA));
    glow.setColorAt(1, QColor(0x7F, 0xB8, 0xE0));
    p.setPen(QPen(QColor(0x20, 0x20, 0x28), 2));
    p.setBrush(glow);
    p.drawRect(screen);
    QFont font("Liberation Sans");
    // A size in pixels, not points, keeps the text in proportion to the picture whatever the
    // screen's resolution.
    font.setPixelSize(11);
    font.setBold(true);
    p.setFont(font);
    p.setPen(QColor(0x1C, 0x3A, 0x5A));
    p.drawText(screen, Qt::AlignCenter, model);
}

void DrawPhone(QPainter& p, const Skin& s, double cx, double top) {
    const QRectF body(cx - s.width / 2, top, s.width, s.height);
    const QColor edge = s.body.darker(170);
    const QColor key = QColor(0xF4, 0xF4, 0xF6);
    p.setPen(QPen(edge, 2));
    p.setBrush(s.body);
    switch (s.shape) {
        case 0: {  // keypad phone with a short antenna
            // The antenna reaches 6 pixels into the body, which is drawn after it and hides the
            // joint.
            p.drawRoundedRect(QRectF(body.right() - 22, top - 18, 10, 24), 4, 4);
            p.drawRoundedRect(body, 16, 16);
            DrawScreen(p, QRectF(body.x() + 14, top + 22, s.width - 28, s.height * 0.36), s.model);
            DrawKeypad(p, QRectF(body.x() + 14, top + s.height * 0.52, s.width - 28, s.height * 0.42), key);
            break;
        }
        case 1: {  // slim phone, nearly all screen
            p.drawRoundedRect(body, 14, 14);
            // The screen stops 28 pixels above the lower edge; the round button, centred 14 pixels
            // up, sits in the middle of that strip.
            DrawScreen(p, QRectF(body.x() + 9, top + 20, s.width - 18, s.height - 48), s.model);
            p.setBrush(key);
            p.drawEllipse(QPointF(cx, body.bottom() - 14), 7, 7);
            break;
        }
        case 2: {  // flip phone, opened
            const QRectF lid(body.x(), top, s.width, s.height * 0.46);
            const QRectF base(body.x(), top + s.height * 0.48, s.width, s.height * 0.52);
            p.drawRoundedRect(lid, 14, 14);
            p.drawRoundedRect(base, 14, 14);
            // The hinge spans 0.45 to 0.50 of the height, so it covers the gap between lid (to
            // 0.46) and base (from 0.48) and must be drawn after both.
            p.fillRect(QRectF(body.x() + 6, top + s.height * 0.45, s.width - 12, s.height * 0.05), edge);
            DrawScreen(p, lid.adjusted(12, 14, -12, -12), s.model);
            DrawKeypad(p, base.adjusted(12, 10, -12, -12), key);
            break;
        }
        default: {  // slider, its keypad half out below the screen
            // Drawn from back to front. The keys start at 0.40 + 0.22 = 0.62 of the height, just
            // where the front part ends, so the front covers the slide's upper part but no key.
            const QRectF slide(body.x() + 6, top + s.height * 0.40, s.width - 12, s.height * 0.60);
            p.setBrush(s.body.darker(130));
            p.drawRoundedRect(slide, 12, 12);
            DrawKeypad(p, slide.adjusted(10, s.height * 0.22, -10, -8), key);
            p.setBrush(s.body);
            const QRectF front(body.x(), top, s.width, s.height * 0.62);
            p.drawRoundedRect(front, 14, 14);
            DrawScreen(p, front.adjusted(12, 16, -12, -30), s.model);
            break;
        }
    }
}

QImage DrawSkin(const Skin& s) {
    // A new QImage has undefined pixels; the sky (rows 0 to 269) and the panel (270 to 428)
    // together paint them all.
    QImage image(enduser::kSkinWidth, enduser::kSkinHeight, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, kPanelTop);
    sky.setColorAt(0, QColor(0x2B, 0x12, 0x44));
    sky.setColorAt(1, enduser::ToQColor(enduser::kColorButtonFill));
    p.fillRect(0, 0, enduser::kSkinWidth, kPanelTop, sky);
    // Soft rings behind the phone.
    p.setPen(QPen(QColor(255, 255, 255, 26), 14));
    p.setBrush(Qt::NoBrush);
    // Radii 70, 110, 150 and 190. The largest would reach down to y 330, so the panel is filled
    // after the rings and cuts them off at its edge.
    for (int r = 70; r <= 190; r += 40) p.drawEllipse(QPointF(330, 140), r, r);
    p.fillRect(0, kPanelTop, enduser::kSkinWidth, enduser::kSkinHeight - kPanelTop,
               enduser::ToQColor(enduser::kColorPanel));

    QFont brand("Liberation Sans");
    brand.setPixelSize(15);
    brand.setBold(true);
    brand.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    p.setFont(brand);
    p.setPen(QColor(0xE8, 0xD8, 0xF4));
    p.drawText(QRectF(22, 24, 220, 20), Qt::AlignLeft | Qt::AlignVCenter, "ZELQ VELMORA");
    QFont model("Liberation Sans");
    model.setPixelSize(s.id == enduser::kDefaultSkin ? 30 : 42);
    model.setBold(true);
    p.setFont(model);
    p.setPen(Qt::white);
    p.drawText(QRectF(22, 92, 230, 100), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, s.model);
    QFont subtitle("Liberation Sans");
    subtitle.setPixelSize(14);
    p.setFont(subtitle);
    p.setPen(QColor(0xE0, 0xD0, 0xEE));
    p.drawText(QRectF(22, 210, 230, 20), Qt::AlignLeft | Qt::AlignVCenter, s.subtitle);

    // Each phone's foot is at y 252, 18 above the panel, and a taller one starts higher: height
    // 200 gives top 52, height 214 gives 38.
    DrawPhone(p, s, 330, kPanelTop - 18 - s.height);
    // A hairline closes the picture above the panel.
    p.fillRect(0, kPanelTop - 1, enduser::kSkinWidth, 1, QColor(0xC8, 0xC4, 0xD0));
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // Checked after QGuiApplication has removed Qt's own options from argc, so "-platform
    // offscreen" before the folder still leaves 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: kalvo_skins <folder>\n");
        return 2;
    }
    const Skin skins[] = {
        {129, "Software\nUpdate", "Phone software update", QColor(0x4A, 0x4E, 0x58), 96, 200, 0},
        {167, "WPK31", "Software update for WPK31", QColor(0x1E, 0x22, 0x2A), 104, 214, 1},
        {168, "RT40", "Software update for RT40", QColor(0x9A, 0x1E, 0x2C), 96, 214, 2},
        {171, "R40\nR40C", "Software update for R40 and R40C", QColor(0x5C, 0x66, 0x74), 92, 196, 0},
        {172, "TM12", "Software update for TM12", QColor(0x16, 0x4E, 0x6E), 100, 214, 3},
    };
    for (const Skin& skin : skins) {
        const QString path = QString("%1/%2.jpg").arg(argv[1]).arg(skin.id);
        // save creates no folder: a missing one ends the run here with 1, and pictures written
        // earlier stay.
        if (!DrawSkin(skin).save(path, "JPG", 85)) {
            std::fprintf(stderr, "kalvo_skins: cannot write %s\n", qPrintable(path));
            return 1;
        }
        std::printf("%s\n", qPrintable(path));
    }
    return 0;
}
