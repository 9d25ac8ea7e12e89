// Draws the spinner's two images: the logo (upright) and the ring that turns around it.
// Usage: make_spinner_images OUTPUT_DIR
// Writes OUTPUT_DIR/img_spinner_dravik.png and OUTPUT_DIR/img_spinner_track.png, both
// 360 x 360 with a transparent background: drawn at 512 x 512, then brought to the
// spinner's size the way the spinner scales an image (a QPixmap read from PNG, scaled
// smoothly), so that the spinner, which still scales whatever it reads, has nothing left
// to do at start-up.

#include <QBuffer>
#include <QByteArray>
#include <QConicalGradient>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>

#include <cstdio>

namespace {

constexpr int kSide = 512;
constexpr QPointF kCentre(kSide / 2.0, kSide / 2.0);

QImage transparentImage() {
  QImage img(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  return img;
}

// A rounded diamond cut by a chevron: a mark of our own, small enough to sit inside the ring.
QImage drawLogo() {
  QImage img = transparentImage();
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(kCentre);

  QPainterPath diamond;
  const qreal r = 130;
  diamond.moveTo(0, -r);
  diamond.lineTo(r, 0);
  diamond.lineTo(0, r);
  diamond.lineTo(-r, 0);
  diamond.closeSubpath();
  p.setPen(QPen(Qt::white, 28, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::white);
  p.drawPath(diamond);

  QPainterPath chevron;
  chevron.moveTo(-62, -28);
  chevron.lineTo(0, 34);
  chevron.lineTo(62, -28);
  p.setPen(QPen(Qt::black, 30, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(chevron);
  p.setBrush(Qt::black);
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(0, -70), 16, 16);
  return img;
}

// A faint full track with a bright arc whose tail fades, so that the turn is easy to see.
QImage drawTrack() {
  QImage img = transparentImage();
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal radius = kSide / 2.0 - 24;
  const QRectF box(kCentre.x() - radius, kCentre.y() - radius, 2 * radius, 2 * radius);

  p.setPen(QPen(QColor(255, 255, 255, 50), 14));
  p.drawEllipse(box);

  // The bright head sits at the top; the tail fades counter-clockwise behind it, so a
  // clockwise turn looks like the head leading.
  QConicalGradient tail(kCentre, 90);
  tail.setColorAt(0.0, QColor(255, 255, 255, 255));
  tail.setColorAt(0.35, QColor(255, 255, 255, 0));
  tail.setColorAt(1.0, QColor(255, 255, 255, 0));
  p.setPen(QPen(QBrush(tail), 22, Qt::SolidLine, Qt::RoundCap));
  p.drawArc(box, 90 * 16, 120 * 16);
  return img;
}

// As the spinner would scale the image read from its PNG file.
QPixmap atSpinnerSize(const QImage &drawn) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  drawn.save(&buffer, "PNG");
  QPixmap read;
  read.loadFromData(png, "PNG");
  return read.scaled(QSize(360, 360), Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  QGuiApplication app(argc, argv);
  const QString dir = QString::fromLocal8Bit(argv[1]);
  if (!atSpinnerSize(drawLogo()).save(dir + "/img_spinner_dravik.png") ||
      !atSpinnerSize(drawTrack()).save(dir + "/img_spinner_track.png")) {
    std::fprintf(stderr, "%s: cannot write the images into %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
