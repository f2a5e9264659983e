/*
 * Paints the pictures with QPainter on transparent pixmaps. A phone goes from its bitmap id
 * through StyleOf to a row of kPhones, whose shape picks one layout in PaintPhone, built from the
 * shared pieces Body, Screen, Keypad and ModelName. Later strokes cover earlier ones, so the order
 * of calls in a layout is its stacking order. The pieces leave their pen and brush set in the
 * painter, and the next step inherits what it does not set itself.
 */
#include "quiltor_pictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <array>

namespace quiltor_pictures {

namespace {

// PaintPhone has one case for each value and no default, so a value added here without a case
// would leave its picture transparent.
enum class Shape { Bar, Slim, Flip, Slider, Oval, Touch };

struct PhoneStyle {
    int bitmapId;
    const char* model;
    Shape shape;
    QRgb body;
    QRgb screen;
    QRgb keys;
};

// One row per picture, in the order of the model table.
constexpr std::array<PhoneStyle, 6> kPhones{{
    {149, "WPK31", Shape::Bar, 0xFF3C4046, 0xFF9BBC7A, 0xFFD6D8DC},
    {161, "RT40", Shape::Slim, 0xFFC4C9D0, 0xFF4A7FC1, 0xFF8E949C},
    {151, "WP31", Shape::Flip, 0xFF2B4F8C, 0xFFCFE3FF, 0xFFB8C8E6},
    {165, "ZEBRIN", Shape::Slider, 0xFF111111, 0xFFF2C14E, 0xFF505050},
    {166, "COVAL", Shape::Oval, 0xFF3F8F5A, 0xFFE8F6D8, 0xFFBFE3C8},
    {168, "PRAVOK", Shape::Touch, 0xFF1B1B1F, 0xFF5AA0E6, 0xFFC8303A},
}};

// Searches the table by id. An id without a row, such as 150, gets the first row, so the row of
// 149 has to stay first.
const PhoneStyle& StyleOf(int bitmapId) {
    for (const PhoneStyle& s : kPhones)
        if (s.bitmapId == bitmapId) return s;
    return kPhones[0];
}

QPainterPath Rounded(const QRectF& r, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

// The gradient's end points share one y, so the shade runs from left to right: lighter, plain,
// then darker, which makes the flat shape look rounded.
void Body(QPainter& p, const QRectF& r, qreal radius, QColor colour) {
    QLinearGradient shade(r.topLeft(), r.topRight());
    shade.setColorAt(0, colour.lighter(135));
    shade.setColorAt(0.5, colour);
    shade.setColorAt(1, colour.darker(140));
    p.setPen(QPen(colour.darker(200), 1.2));
    p.setBrush(shade);
    p.drawPath(Rounded(r, radius));
}

void Screen(QPainter& p, const QRectF& r, qreal radius, QColor colour) {
    QLinearGradient glow(r.topLeft(), r.bottomLeft());
    glow.setColorAt(0, colour.lighter(125));
    glow.setColorAt(1, colour.darker(115));
    p.setPen(QPen(QColor(20, 20, 20), 1.5));
    p.setBrush(glow);
    p.drawPath(Rounded(r, radius));
    // A status line: signal bars on one side, the battery on the other.
    p.setPen(Qt::NoPen);
    p.setBrush(colour.darker(220));
    // Each bar starts 1.5 higher and is 1.5 taller than the one before, so the four stand on one
    // base line: bar 0 runs from top + 8 for 2, bar 3 from top + 3.5 for 6.5, both ending at top +
    // 10.
    for (int i = 0; i < 4; ++i) p.drawRect(QRectF(r.left() + 4 + i * 3, r.top() + 8 - i * 1.5, 2, 2 + i * 1.5));
    p.drawRect(QRectF(r.right() - 12, r.top() + 4, 8, 4));
}

// Divides the area evenly and insets each key by 1.5 on its four sides. With 58 x 50, four rows
// and three columns, a cell is about 19.3 x 12.5 and its key 16.3 x 9.5; a cell must be larger
// than 3 both ways to leave a key.
void Keypad(QPainter& p, const QRectF& area, int rows, int cols, QColor key, bool round) {
    const qreal w = area.width() / cols;
    const qreal h = area.height() / rows;
    p.setPen(QPen(key.darker(170), 0.8));
    p.setBrush(key);
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
            const QRectF cell(area.left() + col * w + 1.5, area.top() + row * h + 1.5, w - 3, h - 3);
            if (round) p.drawEllipse(cell);
            else p.drawRoundedRect(cell, 2, 2);
        }
    }
}

void ModelName(QPainter& p, const QRectF& r, const char* model, QColor colour) {
    QFont font("DejaVu Sans");
    font.setPixelSize(9);
    font.setBold(true);
    p.setFont(font);
    p.setPen(colour);
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, QString::fromLatin1(model));
}

// The coordinates are fixed pixels in a picture of 90 x 175; nothing scales them, so a change of
// kPhoneWidth or kPhoneHeight would crop or pad the phone rather than resize it.
void PaintPhone(QPainter& p, const PhoneStyle& s) {
    const QColor body(s.body), screen(s.screen), keys(s.keys);
    switch (s.shape) {
        case Shape::Bar:  // a candy bar with an antenna stub and a square keypad
            p.setPen(Qt::NoPen);
            p.setBrush(body.darker(130));
            p.drawRoundedRect(QRectF(14, 1, 10, 18), 3, 3);
            Body(p, QRectF(8, 14, 74, 158), 10, body);
            p.fillRect(QRectF(35, 22, 20, 3), QColor(15, 15, 15));
            Screen(p, QRectF(16, 32, 58, 50), 3, screen);
            ModelName(p, QRectF(8, 84, 74, 12), s.model, Qt::white);
            // The pen is still the white one ModelName set, so this key gets a white outline.
            p.setBrush(keys.darker(120));
            p.drawRoundedRect(QRectF(33, 99, 24, 13), 4, 4);
            Keypad(p, QRectF(16, 116, 58, 50), 4, 3, keys, false);
            break;
        case Shape::Slim:  // a slim silver phone with a navigation ring and small oval keys
            Body(p, QRectF(12, 3, 66, 169), 16, body);
            ModelName(p, QRectF(12, 8, 66, 11), s.model, QColor(60, 64, 70));
            Screen(p, QRectF(19, 22, 52, 70), 4, screen);
            p.setPen(QPen(keys.darker(150), 1));
            p.setBrush(keys);
            p.drawEllipse(QPointF(45, 108), 12, 12);
            p.setBrush(body.lighter(110));
            p.drawEllipse(QPointF(45, 108), 5, 5);
            Keypad(p, QRectF(20, 124, 50, 42), 4, 3, keys.lighter(125), true);
            break;
        case Shape::Flip:  // an open clamshell: screen above the hinge, keypad below
            Body(p, QRectF(10, 2, 70, 82), 12, body);
            Screen(p, QRectF(18, 12, 54, 56), 3, screen);
            ModelName(p, QRectF(10, 70, 70, 11), s.model, Qt::white);
            p.setPen(Qt::NoPen);
            p.setBrush(body.darker(180));
            p.drawRoundedRect(QRectF(7, 84, 76, 9), 4, 4);
            Body(p, QRectF(10, 93, 70, 80), 12, body);
            Keypad(p, QRectF(18, 104, 54, 62), 4, 3, keys, false);
            break;
        case Shape::Slider: {  // a zebra-striped slider with a small full keyboard
            const QPainterPath outline = Rounded(QRectF(10, 5, 70, 166), 8);
            p.setPen(QPen(body, 1.5));
            p.setBrush(body);
            p.drawPath(outline);
            p.save();
            p.setClipPath(outline);
            p.setPen(QPen(Qt::white, 4));
            // The lines lean right by 170 over the full height, so the first has to begin at x
            // -170 to reach the top left; starting at 0 would leave that side without stripes.
            for (int x = -170; x < 100; x += 11) p.drawLine(QPointF(x, 171), QPointF(x + 170, 0));
            p.restore();
            p.setPen(QPen(Qt::black, 1));
            // This panel covers the middle of the stripes, which stay visible as a rim 6 wide at
            // the sides and 7 at the top and bottom.
            p.setBrush(QColor(245, 245, 240));
            p.drawRoundedRect(QRectF(16, 12, 58, 152), 5, 5);
            Screen(p, QRectF(20, 17, 50, 62), 2, screen);
            ModelName(p, QRectF(16, 82, 58, 12), s.model, Qt::black);
            p.setPen(QPen(QColor(120, 120, 120), 1, Qt::DashLine));
            p.drawLine(QPointF(18, 98), QPointF(72, 98));
            Keypad(p, QRectF(19, 104, 52, 56), 5, 5, keys, false);
            break;
        }
        case Shape::Oval:  // a pebble with a round screen and round keys
            Body(p, QRectF(8, 4, 74, 167), 36, body);
            p.setPen(QPen(QColor(20, 20, 20), 1.5));
            p.setBrush(screen);
            p.drawEllipse(QRectF(20, 22, 50, 50));
            p.setPen(Qt::NoPen);
            p.setBrush(body.darker(160));
            p.drawEllipse(QRectF(36, 38, 18, 18));
            ModelName(p, QRectF(8, 78, 74, 12), s.model, Qt::white);
            Keypad(p, QRectF(20, 96, 50, 62), 4, 3, keys, true);
            break;
        case Shape::Touch: {  // a touch slab: a large screen of app tiles and three buttons
            Body(p, QRectF(9, 5, 72, 166), 9, body);
            p.fillRect(QRectF(80, 40, 2, 60), keys);
            ModelName(p, QRectF(9, 8, 72, 11), s.model, QColor(220, 220, 220));
            const QRectF glass(14, 22, 62, 120);
            Screen(p, glass, 2, screen);
            p.setPen(Qt::NoPen);
            for (int row = 0; row < 4; ++row)
                for (int col = 0; col < 3; ++col) {
                    // Steps the hue by 30 for each tile: row 2, column 1 is tile 7 and gets 210.
                    // Twelve tiles end at 330; the modulo matters once more are added, since
                    // fromHsv takes hues below 360.
                    p.setBrush(QColor::fromHsv((row * 3 + col) * 30 % 360, 150, 230));
                    p.drawRoundedRect(QRectF(20 + col * 18, 40 + row * 24, 13, 13), 3, 3);
                }
            p.setBrush(keys);
            p.drawRect(QRectF(22, 152, 10, 3));
            p.drawEllipse(QPointF(45, 153), 6, 6);
            p.drawRect(QRectF(58, 152, 10, 3));
            break;
        }
    }
}

QColor ImageColour(quiltor::LineImage image) {
    switch (image) {
        case quiltor::LineImage::Information: return QColor(40, 100, 200);
        case quiltor::LineImage::Warning: return QColor(235, 180, 20);
        case quiltor::LineImage::Error: return QColor(210, 30, 30);
    }
    return QColor(40, 100, 200);
}

}  // namespace

QPixmap ProgramPixmap(int size) {
    QPixmap pixmap(size, size);
    // A new QPixmap holds undefined pixels, so it is cleared before the painter begins; the parts
    // no shape covers stay transparent.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Dividing by 32.0 and not 32 matters: at size 16 an integer division would give a scale of 0
    // and an empty icon. Pen widths scale along with the shapes.
    p.scale(size / 32.0, size / 32.0);
    // A phone with a green arrow into it, on a 32 x 32 grid.
    Body(p, QRectF(4.5, 2.5, 15, 27), 3, QColor(0x3C, 0x40, 0x46));
    p.fillRect(QRectF(6.5, 5.5, 11, 10), QColor(0x9B, 0xBC, 0x7A));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xD6, 0xD8, 0xDC));
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) p.drawEllipse(QPointF(8.5 + col * 3.5, 19.5 + row * 3), 1.1, 1.1);
    QPainterPath arrow;
    // The tip at (16, 12.5) lies inside the phone, whose right edge is at 19.5, so the arrow has
    // to be painted after it.
    arrow.moveTo(31, 9);
    arrow.lineTo(24, 9);
    arrow.lineTo(24, 5);
    arrow.lineTo(16, 12.5);
    arrow.lineTo(24, 20);
    arrow.lineTo(24, 16);
    arrow.lineTo(31, 16);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(0, 80, 0), 1));
    p.setBrush(QColor(0, 160, 40));
    p.drawPath(arrow);
    return pixmap;
}

QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64}) icon.addPixmap(ProgramPixmap(size));
    return icon;
}

QPixmap ListImage(quiltor::LineImage image) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = ImageColour(image);
    p.setPen(QPen(colour.darker(150), 1));
    p.setBrush(colour);
    if (image == quiltor::LineImage::Warning) {
        QPainterPath triangle;
        triangle.moveTo(8, 1);
        triangle.lineTo(15, 14.5);
        triangle.lineTo(1, 14.5);
        triangle.closeSubpath();
        p.drawPath(triangle);
    } else {
        p.drawEllipse(QRectF(1, 1, 14, 14));
    }
    // The round cap turns drawPoint into a round dot 2 wide, the dot of the "i" and of the
    // exclamation mark.
    p.setPen(QPen(image == quiltor::LineImage::Warning ? Qt::black : Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
    switch (image) {
        case quiltor::LineImage::Information:
            p.drawPoint(QPointF(8, 4.5));
            p.drawLine(QPointF(8, 7.5), QPointF(8, 12));
            break;
        case quiltor::LineImage::Warning:
            p.drawLine(QPointF(8, 5.5), QPointF(8, 9.5));
            p.drawPoint(QPointF(8, 12.5));
            break;
        case quiltor::LineImage::Error:
            p.drawLine(QPointF(5, 5), QPointF(11, 11));
            p.drawLine(QPointF(11, 5), QPointF(5, 11));
            break;
    }
    return pixmap;
}

QPixmap ListImage(int bitmapId) {
    // The cast relies on LineImage counting from 0 in the order of the ids: 141 gives 1. Without
    // the range check 143 would give 3, which the switches have no case for.
    if (bitmapId < 140 || bitmapId > 142) return {};
    return ListImage(static_cast<quiltor::LineImage>(bitmapId - 140));
}

QPixmap PhonePicture(int bitmapId) {
    QPixmap pixmap(kPhoneWidth, kPhoneHeight);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    PaintPhone(p, StyleOf(bitmapId));
    return pixmap;
}

}  // namespace quiltor_pictures
