/*
 * Paints small widgets through a QPainter the caller owns, and draws one icon into a pixmap of its
 * own. Button frames are two nested 3-D rectangles whose colours depend on the pressed state. No
 * state is kept between calls, and the text helper puts back the painter setting it changes.
 */
#include "paint_util.h"

#include <QPainter>
#include <QPainterPath>

namespace enduser {

void Draw3dRect(QPainter& painter, const Area& a, ColorRef topLeft, ColorRef bottomRight) {
    const QColor tl = ToQColor(topLeft);
    const QColor br = ToQColor(bottomRight);
    // The top and left strips stop one pixel short, so the top-right and bottom-left corners take
    // the bottomRight colour. With a width of 10 at x 0, the top strip covers 0 to 8 and the right
    // strip covers 9.
    painter.fillRect(a.x, a.y, a.width - 1, 1, tl);
    painter.fillRect(a.x, a.y, 1, a.height - 1, tl);
    painter.fillRect(a.x + a.width - 1, a.y, 1, a.height, br);
    painter.fillRect(a.x, a.y + a.height - 1, a.width, 1, br);
}

void DrawButtonFrames(QPainter& painter, const Area& outer, const Area& inner, bool pressed) {
    const ButtonFrameColors colors = FrameColorsFor(pressed);
    Draw3dRect(painter, outer, colors.outerTopLeft, colors.outerBottomRight);
    Draw3dRect(painter, inner, colors.innerTopLeft, colors.innerBottomRight);
}

void DrawTextAt(QPainter& painter, int x, int y, TextAnchor anchor, const QString& text, bool rightToLeft) {
    constexpr int kRoom = 2000;
    QRect box;
    // Without AlignAbsolute, Qt would swap left and right under a right-to-left layout direction.
    int align = Qt::AlignTop | Qt::AlignAbsolute | Qt::TextSingleLine;
    switch (anchor) {
        // Centred on x: for 300 the box starts at -700 and is 2000 wide.
        case TextAnchor::Centre: box = QRect(x - kRoom / 2, y, kRoom, kRoom); align |= Qt::AlignHCenter; break;
        case TextAnchor::Left: box = QRect(x, y, kRoom, kRoom); align |= Qt::AlignLeft; break;
        case TextAnchor::Right: box = QRect(x - kRoom, y, kRoom, kRoom); align |= Qt::AlignRight; break;
    }
    const Qt::LayoutDirection saved = painter.layoutDirection();
    painter.setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    painter.drawText(box, align, text);
    painter.setLayoutDirection(saved);
}

QPixmap KalvoIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The floating divisor keeps small sizes alive: 16 gives 0.5, where whole-number division
    // would give 0.
    p.scale(size / 32.0, size / 32.0);
    // Body, screen and keys on a 32 x 32 grid.
    QPainterPath body;
    body.addRoundedRect(QRectF(8.5, 1.5, 15, 29), 3.5, 3.5);
    p.fillPath(body, ToQColor(kColorButtonFill));
    p.setPen(QPen(QColor(0x3A, 0x14, 0x4E), 1));
    p.drawPath(body);
    p.fillRect(QRectF(10.5, 4.5, 11, 10), QColor(0xB8, 0xE2, 0xF8));
    p.setPen(Qt::NoPen);
    p.setBrush(ToQColor(kColorPanel));
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 3; ++col) p.drawEllipse(QPointF(12 + col * 4, 18 + row * 3), 1.2, 1.2);
    }
    return pixmap;
}

}  // namespace enduser
