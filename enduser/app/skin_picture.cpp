/*
 * Loads a JPEG skin, by resource number or from any device, into one held image and paints it
 * scaled. Both loading routes end in the same size-limited decoder.
 */
#include "skin_picture.h"

#include <QFile>
#include <QPainter>

#include "enduser/trace_file.h"

namespace {
// The skins are about 30 kB each; anything far beyond that is not one of them.
constexpr qint64 kMaxPictureBytes = 8 * 1024 * 1024;
}  // namespace

bool CSkinPicture::LoadFromResource(int id) {
    if (enduser::TracingOn()) enduser::Trace("Load Picture from resource: \t" + std::to_string(id));
    QFile resource(QString(":/skins/%1.jpg").arg(id));
    if (!resource.open(QIODevice::ReadOnly)) return false;
    return LoadFromStream(resource);
}

bool CSkinPicture::LoadFromStream(QIODevice& stream) {
    picture_ = QImage();
    // Asking for one byte past the limit tells an oversized stream from one of exactly 8 MiB,
    // without reading the rest.
    const QByteArray bytes = stream.read(kMaxPictureBytes + 1);
    if (bytes.size() > kMaxPictureBytes) return false;
    QImage decoded;
    if (!decoded.loadFromData(bytes, "JPG")) return false;
    picture_ = decoded;
    return true;
}

bool CSkinPicture::Draw(QPainter& painter, QRect rect) const {
    if (!HasPicture()) return false;
    // isNull needs both width and height to be zero; a rectangle with just one zero side is kept
    // as given.
    if (rect.isNull()) rect = QRect(QPoint(0, 0), picture_.size());
    // Keeps the smoothing hint from leaking into the caller's later drawing.
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect, picture_);
    painter.restore();
    return true;
}
