#pragma once
// One skin picture at a time, loaded from the program's resources (":/skins/<id>.jpg") and drawn
// stretched into any rectangle.
#include <QImage>
#include <QRect>
#include <QSize>

class QIODevice;
class QPainter;

class CSkinPicture {
public:
    // Writes its trace line first, so a failed load leaves the line too. A missing resource keeps
    // the picture held so far; data that does not decode leaves no picture.
    bool LoadFromResource(int id);
    // Decodes a JPEG from the device's remaining bytes; false leaves no picture.
    bool LoadFromStream(QIODevice& stream);
    // An empty rectangle (all zero) means the picture's own size at the origin. False without a picture.
    bool Draw(QPainter& painter, QRect rect) const;
    // 0 x 0 without a picture.
    QSize GetImageSize() const { return picture_.size(); }
    bool HasPicture() const { return !picture_.isNull(); }

private:
    QImage picture_;
};
