#pragma once
// Painting as the program's windows paint: COLORREF colours, one-pixel 3-D frames, and texts placed
// by a point (centred on it, or with their left or right edge on it, top at its y).
#include <QColor>
#include <QPixmap>
#include <QString>

#include "enduser/painted_button.h"

class QPainter;

namespace enduser {

inline QColor ToQColor(ColorRef c) { return QColor(RedOf(c), GreenOf(c), BlueOf(c)); }

// Top and left edges in topLeft, bottom and right edges in bottomRight.
void Draw3dRect(QPainter& painter, const Area& area, ColorRef topLeft, ColorRef bottomRight);
// A painted button's two frames, raised or pressed.
void DrawButtonFrames(QPainter& painter, const Area& outer, const Area& inner, bool pressed);

enum class TextAnchor { Centre, Left, Right };
// One line of text, unwrapped, its top at y. rightToLeft sets the paragraph direction only; where
// the text goes is always decided by the anchor.
void DrawTextAt(QPainter& painter, int x, int y, TextAnchor anchor, const QString& text, bool rightToLeft = false);

// Icon 128: a phone with its screen lit, drawn at any size.
QPixmap KalvoIcon(int size);

}  // namespace enduser
