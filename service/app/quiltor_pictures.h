#pragma once
// The service program's pictures, painted by the program itself: its icon (128), the result list's
// three images (140 information, 141 warning, 142 error) and the six phone pictures of 90 x 175
// pixels by bitmap id (149, 161, 151, 165, 166, 168).
#include <QIcon>
#include <QPixmap>

#include "quiltor/quiltor_controller.h"

namespace quiltor_pictures {

inline constexpr int kIconId = 128;
inline constexpr int kPhoneWidth = 90;
inline constexpr int kPhoneHeight = 175;

// Icon 128 at any size.
QPixmap ProgramPixmap(int size);
QIcon ProgramIcon();
// Bitmap 140, 141 or 142 at 16 x 16 pixels; a null pixmap for any other id.
QPixmap ListImage(int bitmapId);
QPixmap ListImage(quiltor::LineImage image);
// A phone picture of 90 x 175 pixels; any id that is not a phone picture's gives bitmap 149's.
QPixmap PhonePicture(int bitmapId);

}  // namespace quiltor_pictures
