// Prints the rows terminal outputs leave, as the text screen reads them: each output (a
// file) in random pieces (a seed; 0: whole), each appended as a label appends it; then, as
// JSON, for each file, each row with each character's style, for a comparison with a
// terminal emulator.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "rorizuvad/ui/qt/widgets/terminaltext.h"

namespace {

QString colour(uint32_t c) {
  if (c == TerminalStyle::kDefault) return QStringLiteral("default");
  if (c & TerminalStyle::kRgb) return QStringLiteral("x:%1").arg(c & 0xffffff, 6, 16, QLatin1Char('0'));
  return QStringLiteral("i:%1").arg(c & 0xff);
}

QJsonArray rowsOf(const QString &raw, unsigned seed) {
  TerminalText terminal;
  TerminalRuns runs;
  QString text;
  terminal.set(QString(), &text, &runs);
  std::mt19937 random(seed);
  for (int from = 0; from < raw.size();) {
    // Pieces of one character to a few hundred, as a live source brings them.
    int size = raw.size() - from;
    if (seed != 0) size = std::min(size, random() % 4 == 0 ? 1 : 1 + int(random() % 300));
    QString shown;
    text.chop(terminal.append(raw.mid(from, size), &shown, &runs, text.size()));
    text += shown;
    from += size;
  }

  QJsonArray rows;
  QJsonArray fg, bg, bold, underline;
  QString line;
  size_t r = 0;
  TerminalStyle style;
  const std::vector<TerminalRun> &all = runs.runs();
  for (int i = 0; i <= text.size(); ++i) {
    while (r < all.size() && all[r].start <= i) style = all[r++].style;
    if (i == text.size() || text[i] == QLatin1Char('\n')) {
      QJsonObject row;
      row[QStringLiteral("text")] = line;
      row[QStringLiteral("fg")] = fg;
      row[QStringLiteral("bg")] = bg;
      row[QStringLiteral("bold")] = bold;
      row[QStringLiteral("underline")] = underline;
      rows.append(row);
      line.clear();
      fg = bg = bold = underline = QJsonArray();
      continue;
    }
    line += text[i];
    fg.append(colour(style.foreground));
    bg.append(colour(style.background));
    bold.append(style.intensity == TerminalStyle::Intensity::Bold);
    underline.append(bool(style.underline));
  }
  return rows;
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: terminal_rows SEED FILE...\n");
    return 2;
  }
  const unsigned seed = unsigned(std::strtoul(argv[1], nullptr, 10));
  QJsonArray all;
  for (int i = 2; i < argc; ++i) {
    QFile file(QString::fromLocal8Bit(argv[i]));
    if (!file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "terminal_rows: cannot open %s: %s\n", argv[i], qPrintable(file.errorString()));
      return 1;
    }
    all.append(rowsOf(QString::fromUtf8(file.readAll()), seed));
  }
  const QByteArray json = QJsonDocument(all).toJson(QJsonDocument::Compact);
  std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
  return 0;
}
