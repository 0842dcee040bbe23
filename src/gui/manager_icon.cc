/*
 * Draws the manager icon with QPainter into an image, gathers it at seven sizes into a QIcon, and
 * saves the 256-pixel image as a PNG file.
 */
#include "gui/manager_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <system_error>

namespace corvane {

QImage ManagerIconImage(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  QPainterPath tile;
  tile.addRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.18, s * 0.18);
  p.fillPath(tile, QColor(0x1f, 0x5f, 0xa8));
  // A ring open to the right: the initial of the product.
  QPen pen(Qt::white, s * 0.14, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  // Angles are in sixteenths of a degree: the arc starts at 40 degrees and runs 280, leaving an
  // 80-degree gap around 0 degrees, the right side.
  p.drawArc(QRectF(s * 0.24, s * 0.24, s * 0.52, s * 0.52), 40 * 16, 280 * 16);
  return image;
}

QIcon ManagerIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    icon.addPixmap(QPixmap::fromImage(ManagerIconImage(size)));
  }
  return icon;
}

bool WriteManagerIcon(const std::filesystem::path& file) {
  // The PNG goes to `file` plus ".tmp" first and is then renamed over `file`, so a failed save
  // leaves `file` itself untouched.
  const std::filesystem::path temp = file.string() + ".tmp";
  if (!ManagerIconImage(256).save(QString::fromStdString(temp.string()), "PNG")) return false;
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  if (ec) std::filesystem::remove(temp, ec);
  return !ec;
}

}  // namespace corvane
