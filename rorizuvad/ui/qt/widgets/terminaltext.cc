#include "rorizuvad/ui/qt/widgets/terminaltext.h"

#include <algorithm>

#include "rorizuvad/common/util.h"
#include "rorizuvad/ui/qt/widgets/unitsearch.h"

namespace {

// The sixteen colours, chosen to read well on black: the eight basic ones (black as a grey
// that shows) and their bright forms.
constexpr QRgb kPalette[16] = {
    0x6e6e6e, 0xe74c4c, 0x4cc94c, 0xd9c03f, 0x5c8df6, 0xc86fe0, 0x3fc5d1, 0xcccccc,
    0x9a9a9a, 0xff7676, 0x7cf27c, 0xfff176, 0x8fb4ff, 0xf39aff, 0x7feeff, 0xffffff,
};

// The 256-colour palette: the sixteen, a 6x6x6 cube and 24 greys.
QRgb indexed(uint32_t n) {
  if (n < 16) return kPalette[n];
  if (n < 232) {
    static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
    n -= 16;
    return qRgb(kLevels[n / 36], kLevels[n / 6 % 6], kLevels[n % 6]);
  }
  const int grey = 8 + 10 * int(n - 232);
  return qRgb(grey, grey, grey);
}

QColor resolve(uint32_t colour) {
  if (colour & TerminalStyle::kRgb) return QColor(QRgb(colour & 0xffffff));
  return QColor(indexed(colour & 0xff));
}

// How much of its colour a faint character keeps.
constexpr double kFaint = 0.6;

constexpr ushort kEscape = 0x1b;
constexpr ushort kBell = 0x07;
constexpr uint32_t kLargestParameter = 65535;

// Grown as a vector grows, but in huge pages once large: a log of a million sequences then
// costs a few page faults, not thousands.
template <typename T>
void push(std::vector<T> *v, const T &value) {
  constexpr size_t kLarge = size_t(1) << 16;
  if (v->size() == v->capacity() && v->size() >= kLarge) {
    v->reserve(2 * v->size());
    util::advise_huge_pages(v->data(), v->capacity() * sizeof(T));
  }
  v->push_back(value);
}

}  // namespace

QColor TerminalStyle::foregroundColor(const QColor &normal) const {
  QColor colour;
  if (foreground == kDefault) {
    colour = normal;
  } else if (intensity == Intensity::Bold && !(foreground & kRgb) && (foreground & 0xff) < 8) {
    colour = resolve(foreground + 8);
  } else {
    colour = resolve(foreground);
  }
  if (intensity == Intensity::Faint) {
    colour = QColor(int(colour.red() * kFaint), int(colour.green() * kFaint), int(colour.blue() * kFaint),
                    colour.alpha());
  }
  return colour;
}

QColor TerminalStyle::backgroundColor() const {
  if (background == kDefault) return QColor();
  // The screen's own black under "black": the grey of the palette is for glyphs.
  if (background == (kIndexed | 0)) return QColor(Qt::black);
  return resolve(background);
}

void TerminalStyle::keepOnly(uint8_t fields) {
  const TerminalStyle plain;
  if (!(fields & kForeground)) foreground = plain.foreground;
  if (!(fields & kBackground)) background = plain.background;
  if (!(fields & kIntensity)) intensity = plain.intensity;
  if (!(fields & kUnderline)) underline = plain.underline;
}

uint8_t TerminalRuns::cut(int removed, int head_size) {
  const auto kept = std::lower_bound(runs_.begin(), runs_.end(), removed,
                                     [](const TerminalRun &run, int position) { return run.start < position; });
  runs_.erase(runs_.begin(), kept);
  // What the text before the cut set no longer reaches past it: each field stays at its
  // default until a sequence after the cut sets it.
  uint8_t assigned = 0;
  for (TerminalRun &run : runs_) {
    if (assigned == TerminalStyle::kAllFields) break;
    assigned |= run.assigned;
    run.style.keepOnly(assigned);
  }
  const int shift = head_size - removed;
  for (TerminalRun &run : runs_) run.start += shift;
  return assigned;
}

void TerminalRuns::add(int position, const TerminalStyle &style, uint8_t assigned) {
  if (!runs_.empty() && runs_.back().start == position) {
    runs_.back().style = style;
    runs_.back().assigned |= assigned;
  } else {
    push(&runs_, TerminalRun{position, style, assigned});
  }
}

int TerminalRuns::at(int position) const {
  const auto after = std::upper_bound(runs_.begin(), runs_.end(), position,
                                      [](int p, const TerminalRun &run) { return p < run.start; });
  return int(after - runs_.begin()) - 1;
}

void TerminalParser::startCsi() {
  state_ = State::Csi;
  count_ = 0;
  csi_ignored_ = false;
}

void TerminalParser::csiCharacter(ushort u) {
  if (u >= '0' && u <= '9') {
    if (count_ == 0) {
      parameters_[0] = 0;
      subparameter_[0] = false;
      count_ = 1;
    }
    if (count_ <= kMostParameters) {
      uint32_t &p = parameters_[count_ - 1];
      p = std::min<uint32_t>(kLargestParameter, p * 10 + (u - '0'));
    }
  } else if (u == ';' || u == ':') {
    if (count_ == 0) {
      parameters_[0] = 0;
      subparameter_[0] = false;
      count_ = 1;
    }
    if (count_ < kMostParameters) {
      parameters_[count_] = 0;
      subparameter_[count_] = u == ':';
    }
    // Parameters past the most kept are read and ignored.
    if (count_ <= kMostParameters) ++count_;
  } else {
    // A private marker ("?", ">", ...) or an intermediate: not a style.
    csi_ignored_ = true;
  }
}

uint32_t TerminalParser::parameter(int i, uint32_t fallback) const {
  if (i >= std::min(count_, kMostParameters) || parameters_[i] == 0) return fallback;
  return parameters_[i];
}

void TerminalParser::applySgr() {
  const int n = std::min(count_, kMostParameters);
  TerminalStyle style = style_;
  uint8_t assigned = 0;
  auto reset = [&] {
    style = TerminalStyle();
    assigned = TerminalStyle::kAllFields;
  };
  if (n == 0) reset();
  // An extended colour after 38 or 48 at `i`: its value, and where the next parameter is.
  auto extended = [&](int i, uint32_t *colour) {
    // Colon form: 38:5:N, 38:2:R:G:B or 38:2:space:R:G:B; its subparameters are all its own.
    if (i + 1 < n && subparameter_[i + 1]) {
      int end = i + 1;
      while (end < n && subparameter_[end]) ++end;
      const int given = end - (i + 1);
      const uint32_t *p = parameters_ + i + 1;
      if (given >= 2 && p[0] == 5 && p[1] <= 255) {
        *colour = TerminalStyle::kIndexed | p[1];
      } else if (given >= 4 && p[0] == 2) {
        const uint32_t *rgb = given >= 5 ? p + 2 : p + 1;
        if (rgb[0] <= 255 && rgb[1] <= 255 && rgb[2] <= 255) {
          *colour = TerminalStyle::kRgb | rgb[0] << 16 | rgb[1] << 8 | rgb[2];
        }
      }
      return end;
    }
    // Semicolon form: 38;5;N or 38;2;R;G;B.
    if (i + 2 < n && parameters_[i + 1] == 5) {
      if (parameters_[i + 2] <= 255) *colour = TerminalStyle::kIndexed | parameters_[i + 2];
      return i + 3;
    }
    if (i + 4 < n && parameters_[i + 1] == 2) {
      const uint32_t *rgb = parameters_ + i + 2;
      if (rgb[0] <= 255 && rgb[1] <= 255 && rgb[2] <= 255) {
        *colour = TerminalStyle::kRgb | rgb[0] << 16 | rgb[1] << 8 | rgb[2];
      }
      return i + 5;
    }
    return n;  // cut short: the rest is not read as styles
  };
  for (int i = 0; i < n;) {
    const uint32_t p = parameters_[i];
    // Subparameters of a parameter that takes none are skipped with it.
    int next = i + 1;
    while (next < n && subparameter_[next]) ++next;
    if (p == 0) {
      reset();
    } else if (p == 1 || p == 2 || p == 22) {
      style.intensity = p == 1 ? TerminalStyle::Intensity::Bold
                               : p == 2 ? TerminalStyle::Intensity::Faint : TerminalStyle::Intensity::Normal;
      assigned |= TerminalStyle::kIntensity;
    } else if (p == 4 || p == 21 || p == 24) {
      // 4:0 is "no underline"; 4:1 to 4:5 are kinds of underline, all drawn as one.
      style.underline = p != 24 && !(p == 4 && next > i + 1 && parameters_[i + 1] == 0);
      assigned |= TerminalStyle::kUnderline;
    } else if ((p >= 30 && p <= 37) || (p >= 90 && p <= 97)) {
      style.foreground = TerminalStyle::kIndexed | (p >= 90 ? p - 90 + 8 : p - 30);
      assigned |= TerminalStyle::kForeground;
    } else if (p == 39) {
      style.foreground = TerminalStyle::kDefault;
      assigned |= TerminalStyle::kForeground;
    } else if ((p >= 40 && p <= 47) || (p >= 100 && p <= 107)) {
      style.background = TerminalStyle::kIndexed | (p >= 100 ? p - 100 + 8 : p - 40);
      assigned |= TerminalStyle::kBackground;
    } else if (p == 49) {
      style.background = TerminalStyle::kDefault;
      assigned |= TerminalStyle::kBackground;
    } else if (p == 38 || p == 48) {
      uint32_t colour = p == 38 ? style.foreground : style.background;
      next = extended(i, &colour);
      if (p == 38) {
        style.foreground = colour;
        assigned |= TerminalStyle::kForeground;
      } else {
        style.background = colour;
        assigned |= TerminalStyle::kBackground;
      }
    }
    // Anything else (italic, blinking, inverse, ...) is not drawn.
    i = next;
  }
  if (assigned == 0) return;
  style_ = style;
  assigned_ |= assigned;
  line_assigned_ |= assigned;
}

// --- The rows -------------------------------------------------------------------------------

void TerminalParser::setRow(int row) {
  row_ = std::max(0, std::min(row, rows() - 1));
  column_ = std::max(column_, firstColumn(row_));
}

void TerminalParser::setColumn(int column) {
  column_ = std::max(firstColumn(row_), std::min(column, kLargestColumn));
}

void TerminalParser::changed(int at) {
  emitted_ = std::min(emitted_, live_start_ + at);
}

void TerminalParser::replace(int at, int count, const QChar *with, int units, const TerminalStyle &style,
                             uint8_t assigned) {
  if (count == 0 && units == 0) return;
  const bool at_end = at == live_.size() && count == 0;
  live_.replace(at, count, with, units);
  const auto styles = live_styles_.begin() + at;
  const auto fields = live_assigned_.begin() + at;
  if (units >= count) {
    std::fill(styles, styles + count, style);
    std::fill(fields, fields + count, assigned);
    live_styles_.insert(styles + count, size_t(units - count), style);
    live_assigned_.insert(live_assigned_.begin() + at + count, size_t(units - count), assigned);
  } else {
    std::fill(styles, styles + units, style);
    std::fill(fields, fields + units, assigned);
    live_styles_.erase(styles + units, styles + count);
    live_assigned_.erase(live_assigned_.begin() + at + units, live_assigned_.begin() + at + count);
  }
  if (units > 0) live_assigned_[size_t(at)] = assigned;
  const int delta = units - count;
  if (delta != 0) {
    for (int &start : row_starts_) {
      if (start > at) start += delta;
    }
  }
  if (!at_end) changed(at);
}

void TerminalParser::blank(int from, int to) {
  static const QChar kSpace(QLatin1Char(' '));
  for (int i = from; i < to; ++i) {
    if (live_[i] == kSpace && live_styles_[size_t(i)].plain()) continue;
    live_[i] = kSpace;
    live_styles_[size_t(i)] = TerminalStyle();
    live_assigned_[size_t(i)] = TerminalStyle::kAllFields;
    changed(i);
  }
}

void TerminalParser::clearRow(int row, int from) {
  const int start = std::max(rowStart(row), from), end = rowEnd(row);
  if (end > start) replace(start, end - start, nullptr, 0, TerminalStyle(), 0);
}

void TerminalParser::markLine(int64_t input_at, int64_t read, const Output &out) {
  const int64_t taken_out = read - shownEnd();
  if (taken_out == marked_ || !out.lines) return;
  push(out.lines, LineMark{input_at, taken_out});
  marked_ = taken_out;
}

void TerminalParser::lineFeed(bool to_start, int index, const Output &out) {
  if (row_ + 1 < rows()) {
    ++row_;
  } else {
    // A new row at the end: what showed is only appended to.
    live_ += QLatin1Char('\n');
    live_styles_.push_back(TerminalStyle());
    live_assigned_.push_back(0);
    row_starts_.push_back(live_.size());
    ++row_;
    if (to_start) markLine(out.input_offset + index + 1, read_ + index + 1, out);
    trim(out);
  }
  if (to_start) {
    column_ = 0;
    line_assigned_ = 0;
  }
  column_ = std::max(column_, firstColumn(row_));
}

void TerminalParser::ensureRow(int row) {
  row = std::min(row, rows() - 1 + kScreenRows);
  while (rows() <= row) {
    live_ += QLatin1Char('\n');
    live_styles_.push_back(TerminalStyle());
    live_assigned_.push_back(0);
    row_starts_.push_back(live_.size());
  }
}

void TerminalParser::printCell(const QChar *cell, int units) {
  const int at = cursorAt();
  const int end = rowEnd(row_);
  if (at < end) {
    const QChar *d = live_.constData();
    const int old_units = d[at].isHighSurrogate() && at + 1 < end && d[at + 1].isLowSurrogate() ? 2 : 1;
    if (old_units != units || d[at] != cell[0] || (units == 2 && d[at + 1] != cell[1]) ||
        live_styles_[size_t(at)] != style_ || live_assigned_[size_t(at)] != line_assigned_) {
      replace(at, old_units, cell, units, style_, line_assigned_);
    }
  } else {
    // The row grows with blanks up to the cursor, as far as the blanks allowed go.
    if (at > end) {
      const int blanks = std::min<int64_t>(at - end, blanks_);
      column_ -= at - end - blanks;
      blanks_ -= blanks;
      const QString spaces(blanks, QLatin1Char(' '));
      replace(end, 0, spaces.constData(), spaces.size(), TerminalStyle(), TerminalStyle::kAllFields);
    }
    replace(cursorAt(), 0, cell, units, style_, line_assigned_);
  }
  column_ += units;
}

void TerminalParser::overwrite(int at, const QChar *with, int n) {
  const QChar *d = live_.constData() + at;
  const TerminalStyle *styles = live_styles_.data() + at;
  const uint8_t *fields = live_assigned_.data() + at;
  int first = 0;
  while (first < n && d[first] == with[first] && styles[first] == style_ && fields[first] == line_assigned_) ++first;
  if (first == n) return;
  std::copy(with + first, with + n, live_.data() + at + first);
  std::fill(live_styles_.begin() + at + first, live_styles_.begin() + at + n, style_);
  std::fill(live_assigned_.begin() + at + first, live_assigned_.begin() + at + n, line_assigned_);
  changed(at + first);
}

void TerminalParser::print(const QChar *d, int from, int to, const Output &out) {
  int i = from;
  while (i < to) {
    if (row_ + 1 == rows() && cursorAt() == live_.size()) {
      // At the end, as most output is: appended.
      append(d, i, to, nullptr, out);
      return;
    }
    if (d[i] == QLatin1Char('\n')) {
      lineFeed(true, i, out);
      ++i;
      continue;
    }
    // Characters written over those of a row (a progress line redrawn): a run at a time.
    const int at = cursorAt(), end = rowEnd(row_);
    if (at < end) {
      const QChar *cells = live_.constData() + at;
      const int most = std::min(end - at, to - i);
      int run = 0;
      while (run < most && d[i + run] != QLatin1Char('\n') && !d[i + run].isSurrogate() && !cells[run].isSurrogate()) {
        ++run;
      }
      if (run > 0) {
        overwrite(at, d + i, run);
        column_ += run;
        i += run;
        continue;
      }
    }
    const int units = d[i].isHighSurrogate() && i + 1 < to && d[i + 1].isLowSurrogate() ? 2 : 1;
    if (column_ + units > kLargestColumn) {
      i += units;  // past the widest row: dropped
      continue;
    }
    printCell(d + i, units);
    i += units;
  }
  trim(out);
}

void TerminalParser::addRun(int64_t at, const TerminalStyle &style, uint8_t assigned, const Output &out) {
  if (!out.runs) return;
  const auto &runs = out.runs->runs();
  const TerminalStyle current = runs.empty() ? TerminalStyle() : runs.back().style;
  if (style == current && assigned == 0) return;
  out.runs->add(out.run_offset + int(at - old_end_), style, assigned);
}

void TerminalParser::append(const QChar *d, int from, int to, const QString *shared, const Output &out) {
  flush(out);
  const int n = to - from;
  if (n == 0) return;
  const int64_t end = shownEnd();
  // The output: the text itself, in the style in force.
  addRun(end, style_, assigned_ | line_assigned_, out);
  if (shared && out.text->isEmpty()) {
    *out.text = *shared;
  } else {
    out.text->append(d + from, n);
  }
  const int first_feed = unit_search::firstOf<'\n'>(d, from, to);
  if (first_feed < to) markLine(out.input_offset + first_feed + 1, read_ + from, out);
  // The rows: the last kScreenRows of them, at most kLiveCharacters, stay live. Found from
  // the end, so that a long piece costs what stays of it.
  int tail = std::max(from, to - kLiveCharacters);
  for (int k = to, feeds = 0; k > from && to - k < kLiveCharacters;) {
    if (d[--k] == QLatin1Char('\n') && ++feeds == kScreenRows) {
      tail = k + 1;
      break;
    }
  }
  if (tail == from) {
    const int at = live_.size();
    live_.append(d + from, n);
    live_styles_.insert(live_styles_.end(), size_t(n), style_);
    live_assigned_.insert(live_assigned_.end(), size_t(std::min(first_feed + 1, to) - from), line_assigned_);
    live_assigned_.resize(live_styles_.size(), 0);
    for (int k = first_feed; k < to; k = unit_search::firstOf<'\n'>(d, k + 1, to)) {
      row_starts_.push_back(at + (k + 1 - from));
    }
  } else {
    // What comes before the tail is final: the tail is all that is live.
    int row_start = tail;
    while (row_start > from && d[row_start - 1] != QLatin1Char('\n')) --row_start;
    int first_column = tail - row_start;
    if (row_start == from) first_column += firstColumn(rows() - 1) + (live_.size() - rowStart(rows() - 1));
    live_start_ = end + (tail - from);
    live_ = QString(d + tail, to - tail);
    live_styles_.assign(size_t(to - tail), style_);
    live_assigned_.assign(size_t(to - tail), 0);
    if (first_feed >= tail) std::fill(live_assigned_.begin(), live_assigned_.begin() + (std::min(first_feed + 1, to) - tail), line_assigned_);
    row_starts_.assign(1, 0);
    for (int k = unit_search::firstOf<'\n'>(d, tail, to); k < to; k = unit_search::firstOf<'\n'>(d, k + 1, to)) {
      row_starts_.push_back(k + 1 - tail);
    }
    first_column_ = first_column;
  }
  assigned_ = 0;
  if (first_feed < to) line_assigned_ = 0;
  row_ = rows() - 1;
  column_ = firstColumn(row_) + (live_.size() - rowStart(row_));
  emitted_ = shownEnd();
  trim(out);
}

void TerminalParser::trim(const Output &out) {
  if (rows() <= 2 * kScreenRows && live_.size() <= 2 * kLiveCharacters) return;
  int keep_row = std::max(0, rows() - kScreenRows);
  int from = rowStart(keep_row);
  if (live_.size() - from > kLiveCharacters) {
    from = live_.size() - kLiveCharacters;
    keep_row = int(std::upper_bound(row_starts_.begin(), row_starts_.end(), from) - row_starts_.begin()) - 1;
  }
  if (from <= 0) return;
  dropLive(from, keep_row, &out);
}

void TerminalParser::dropLive(int from, int keep_row, const Output *out) {
  if (out && emitted_ < live_start_ + from) flush(*out);
  const int first_column = firstColumn(keep_row) + (from - rowStart(keep_row));
  live_.remove(0, from);
  live_styles_.erase(live_styles_.begin(), live_styles_.begin() + from);
  live_assigned_.erase(live_assigned_.begin(), live_assigned_.begin() + from);
  row_starts_.erase(row_starts_.begin(), row_starts_.begin() + keep_row);
  for (int &start : row_starts_) start = std::max(0, start - from);
  live_start_ += from;
  first_column_ = first_column;
  row_ = std::max(0, row_ - keep_row);
  column_ = std::max(column_, firstColumn(row_));
}

void TerminalParser::flush(const Output &out) {
  const int64_t end = shownEnd();
  const int64_t have = base_ + (out.text->size() - text_from_);
  if (emitted_ >= end && have == end) return;
  if (emitted_ < base_) {
    base_ = emitted_;
    out.text->truncate(text_from_);
  } else if (emitted_ < have) {
    out.text->truncate(text_from_ + int(emitted_ - base_));
  }
  if (out.rewritten) *out.rewritten = int(old_end_ - base_);
  if (out.runs) out.runs->truncate(out.run_offset + int(emitted_ - old_end_));
  const int from = int(emitted_ - live_start_);
  for (int i = from; i < live_.size(); ++i) {
    if (i == from || live_assigned_[size_t(i)] != live_assigned_[size_t(i) - 1] ||
        live_styles_[size_t(i)] != live_styles_[size_t(i) - 1]) {
      addRun(live_start_ + i, live_styles_[size_t(i)], live_assigned_[size_t(i)], out);
    }
  }
  out.text->append(live_.constData() + from, live_.size() - from);
  emitted_ = end;
}

void TerminalParser::control(ushort u, int index, const Output &out) {
  switch (u) {
    case '\r':
      setColumn(0);
      break;
    case '\b':
      if (column_ > firstColumn(row_)) {
        --column_;
        // A character outside the basic plane is one cell.
        const int at = cursorAt();
        if (at > rowStart(row_) && at < rowEnd(row_) && live_.at(at).isLowSurrogate() && live_.at(at - 1).isHighSurrogate() &&
            column_ > firstColumn(row_)) {
          --column_;
        }
      }
      break;
    case 0x0b:  // vertical tab
    case 0x0c:  // form feed
      lineFeed(false, index, out);
      break;
    default:
      // Not drawn, and nothing to do: BEL, NUL, SO, SI, the C1 controls, ...
      break;
  }
}

void TerminalParser::escapeFinal(ushort u, int index, const Output &out) {
  switch (u) {
    case '7':
      // The row as the screen has it: the screen scrolls under a saved cursor.
      saved_row_ = row_ - screenTop();
      saved_column_ = column_;
      saved_style_ = style_;
      break;
    case '8':
      setRow(screenTop() + saved_row_);
      setColumn(saved_column_);
      if (style_ != saved_style_) {
        style_ = saved_style_;
        assigned_ = TerminalStyle::kAllFields;
      }
      break;
    case 'D':
      lineFeed(false, index, out);
      break;
    case 'E':
      lineFeed(true, index, out);
      break;
    case 'M':
      setRow(std::max(screenTop(), row_ - 1));
      break;
    case 'c':
      style_ = TerminalStyle();
      assigned_ = TerminalStyle::kAllFields;
      break;
    default:
      break;
  }
}

void TerminalParser::csiFinal(ushort u, int index, const Output &out) {
  const int n = int(std::min<uint32_t>(parameter(0, 1), kLargestColumn));
  const int at = cursorAt();
  const int end = rowEnd(row_);
  switch (u) {
    case 'A':
      setRow(std::max(screenTop(), row_ - n));
      break;
    case 'B':
    case 'e':
    case 'E': {
      // Down to the screen's last row, which may not have been written yet.
      const int row = std::min(row_ + n, screenTop() + kScreenRows - 1);
      ensureRow(row);
      setRow(row);
      if (u == 'E') setColumn(0);
      break;
    }
    case 'F':
      setRow(std::max(screenTop(), row_ - n));
      setColumn(0);
      break;
    case 'C':
    case 'a':
      setColumn(column_ + n);
      break;
    case 'D':
      setColumn(column_ - n);
      break;
    case 'G':
    case '`':
      setColumn(n - 1);
      break;
    case 'd':
    case 'H':
    case 'f': {
      const int row = screenTop() + std::min(n, kScreenRows) - 1;
      ensureRow(row);
      setRow(row);
      if (u != 'd') setColumn(int(std::min<uint32_t>(parameter(1, 1), kLargestColumn)) - 1);
      break;
    }
    case 'K':
    case 'J': {
      const uint32_t how = parameter(0, 0);
      if (how == 0) {
        clearRow(row_, at);
        if (u == 'J') {
          for (int r = row_ + 1; r < rows(); ++r) clearRow(r, 0);
        }
      } else if (how == 1 || how == 2 || (u == 'J' && how == 3)) {
        if (how == 1) {
          blank(rowStart(row_), std::min(at + 1, end));
        } else {
          clearRow(row_, 0);
        }
        if (u == 'J') {
          const int last = how == 1 ? row_ : rows();
          for (int r = screenTop(); r < last; ++r) {
            if (r != row_) clearRow(r, 0);
          }
        }
      }
      break;
    }
    case 'X':
      blank(std::min(at, end), std::min(at + n, end));
      break;
    case 'P':
      if (at < end) replace(at, std::min(n, end - at), nullptr, 0, TerminalStyle(), 0);
      break;
    case '@':
      if (at < end) {
        const int count = int(std::min<int64_t>(n, blanks_));
        blanks_ -= count;
        const QString blanks(count, QLatin1Char(' '));
        replace(at, 0, blanks.constData(), blanks.size(), TerminalStyle(), TerminalStyle::kAllFields);
      }
      break;
    case 's':
      if (count_ == 0) escapeFinal('7', index, out);
      break;
    case 'u':
      escapeFinal('8', index, out);
      break;
    default:
      // Scroll regions, modes, reports, ...: taken out.
      break;
  }
}

void TerminalParser::begin(const Output &out, int n) {
  blanks_ = std::min<int64_t>(kMostBlanks, blanks_ + int64_t(kBlanksPerCharacter) * n);
  old_end_ = emitted_ = base_ = shownEnd();
  text_from_ = out.text->size();
  if (out.rewritten) *out.rewritten = 0;
}

bool TerminalParser::feedShared(const QString &raw, const Output &out) {
  if (state_ != State::Ground || row_ + 1 != rows() || cursorAt() != live_.size() ||
      unit_search::firstControl(raw.constData(), 0, raw.size()) != raw.size()) {
    return false;
  }
  begin(out, raw.size());
  append(raw.constData(), 0, raw.size(), &raw, out);
  read_ += raw.size();
  return true;
}

void TerminalParser::restart() {
  const int64_t read = read_, end = shownEnd();
  reset();
  read_ = read;
  live_start_ = end;
  marked_ = takenOut();
}

void TerminalParser::dropBefore(int64_t at) {
  if (at <= live_start_) return;
  const int from = int(std::min<int64_t>(at - live_start_, live_.size()));
  const int row = int(std::upper_bound(row_starts_.begin(), row_starts_.end(), from) - row_starts_.begin()) - 1;
  dropLive(from, row, nullptr);
}

void TerminalParser::keepOnly(uint8_t fields) {
  // What the sequences of the line being read set came after any cut at a line's start.
  style_.keepOnly(fields | line_assigned_);
  // What shows and may still change is styled as from the cut too.
  uint8_t assigned = fields;
  for (size_t i = 0; i < live_styles_.size() && assigned != TerminalStyle::kAllFields; ++i) {
    assigned |= live_assigned_[i];
    live_styles_[i].keepOnly(assigned);
  }
}

void TerminalParser::feed(const QChar *d, int n, const Output &out) {
  begin(out, n);
  // What shows is at most what comes: one buffer, and for a large output one faulted in at
  // once (its first page faults, one at a time, would cost more than the reading), in
  // pages of the usual size (huge ones may wait for the kernel to compact memory).
  constexpr int kLarge = 1 << 18;
  bool runs_reserved = false;
  if (n >= kLarge && out.text->capacity() < out.text->size() + n) {
    // And room for what follows it for a while, without a copy of the whole.
    constexpr int kRoom = 1 << 20;
    out.text->reserve(out.text->size() + n + kRoom);
    util::fault_in(out.text->data() + out.text->size(), size_t(n) * sizeof(QChar));
  }
  constexpr ushort kCancel = 0x18, kSubstitute = 0x1a;
  int i = 0;
  while (i < n) {
    if (state_ == State::Ground) {
      // Text without controls is passed over at the speed of a search.
      const int end = unit_search::firstControl(d, i, n);
      if (end > i) print(d, i, end, out);
      if (end == n) break;
      const ushort u = d[end].unicode();
      i = end + 1;
      if (u == kEscape) {
        state_ = State::Escape;
      } else {
        control(u, end, out);
      }
      continue;
    }
    ushort u = d[i].unicode();
    // Set when the character ends the sequence and shows: it is read again as text.
    bool shows = false;
    // A control inside a sequence acts, as a terminal's does, and the sequence goes on;
    // CAN and SUB cancel it.
    const bool acts = u < 0x20 && u != kEscape && u != '\n' && state_ != State::String && state_ != State::StringEscape;
    if (acts) {
      if (u == kCancel || u == kSubstitute) {
        state_ = State::Ground;
      } else {
        control(u, i, out);
      }
      ++i;
      continue;
    }
    switch (state_) {
      case State::Ground:
        break;
      case State::Escape:
        if (u == '[') {
          startCsi();
        } else if (u == ']' || u == 'P' || u == 'X' || u == '^' || u == '_') {
          state_ = State::String;
          string_length_ = 0;
        } else if (u >= 0x20 && u <= 0x2f) {
          state_ = State::EscapeIntermediate;
        } else if (u >= 0x30 && u <= 0x7e) {
          state_ = State::Ground;
          escapeFinal(u, i, out);
        } else if (u != kEscape) {
          shows = true;  // a lone escape
        }
        break;
      case State::EscapeIntermediate:
        if (u >= 0x30 && u <= 0x7e) {
          state_ = State::Ground;
        } else if (u == kEscape) {
          state_ = State::Escape;
        } else if (!(u >= 0x20 && u <= 0x2f)) {
          shows = true;
        }
        break;
      case State::Csi:
        // Parameters, read in a run.
        while (u >= 0x30 && u <= 0x3f) {
          csiCharacter(u);
          if (++i == n) break;
          u = d[i].unicode();
        }
        if (i == n) continue;
        if (u < 0x20 && u != kEscape && u != '\n') continue;  // a control: acts, above
        if (u >= 0x20 && u <= 0x2f) {
          csi_ignored_ = true;
        } else if (u >= 0x40 && u <= 0x7e) {
          state_ = State::Ground;
          if (!csi_ignored_) {
            if (u == 'm') {
              if (!runs_reserved && out.runs && n - i >= kLarge) {
                out.runs->reserve(n - i);
                runs_reserved = true;
              }
              applySgr();
            } else {
              csiFinal(u, i, out);
            }
          }
        } else if (u == kEscape) {
          state_ = State::Escape;
        } else if (u != 0x7f) {
          shows = true;
        }
        break;
      case State::String:
        if (u == kBell || u == kCancel || u == kSubstitute) {
          state_ = State::Ground;
        } else if (u == kEscape) {
          state_ = State::StringEscape;
        } else if (u == '\n' || ++string_length_ > kLongestString) {
          shows = true;
        }
        break;
      case State::StringEscape:
        if (u == '\\') {
          state_ = State::Ground;
        } else {
          // The string ends unfinished; the escape begins what follows.
          state_ = State::Escape;
          continue;
        }
        break;
    }
    if (shows) {
      state_ = State::Ground;
      continue;
    }
    ++i;
  }
  flush(out);
  read_ += n;
}

QString TerminalParser::shown(const QString &raw) {
  if (unit_search::firstControl(raw.constData(), 0, raw.size()) == raw.size()) return raw;
  TerminalParser parser;
  QString text;
  Output out;
  out.text = &text;
  parser.feed(raw.constData(), raw.size(), out);
  return text;
}

void TerminalText::set(const QString &raw, QString *shown, TerminalRuns *runs) {
  parser_.reset();
  lines_.clear();
  first_line_ = 0;
  start_ = end_ = taken_out_at_start_ = 0;
  append(raw, shown, runs, 0);
}

int TerminalText::cut(int removed, int head_size, TerminalRuns *runs) {
  const int64_t to = std::min(end_, start_ + std::max(0, removed));
  if (to == end_ && to > start_) {
    // All that was read goes: what it left open (a sequence, a style, rows that could
    // change) goes with it, and what went is known exactly, up to the end.
    const int shown = int(to - start_ - (parser_.takenOut() - taken_out_at_start_));
    parser_.restart();
    runs->clear();
    lines_.clear();
    first_line_ = 0;
    taken_out_at_start_ = parser_.takenOut();
    start_ = to - head_size;
    return shown;
  }
  const int shown = cut(removed, head_size);
  parser_.keepOnly(runs->cut(shown, head_size));
  return shown;
}

int TerminalText::cut(int removed, int head_size) {
  const int64_t to = std::min(end_, start_ + std::max(0, removed));
  // The last mark at or before the cut has what did not show before it; none, and all
  // that did not show after the text's start came after the cut's line.
  const auto begin = lines_.begin() + long(first_line_);
  const auto after = std::upper_bound(begin, lines_.end(), to,
                                      [](int64_t at, const TerminalParser::LineMark &mark) { return at < mark.at; });
  const int64_t taken_out = after == begin ? taken_out_at_start_ : std::prev(after)->taken_out;
  const int shown = int(to - start_ - (taken_out - taken_out_at_start_));
  first_line_ = size_t(after - lines_.begin());
  if (first_line_ > lines_.size() / 2) {
    lines_.erase(lines_.begin(), lines_.begin() + long(first_line_));
    first_line_ = 0;
  }
  taken_out_at_start_ = taken_out;
  // The rows before the cut go from those that can still change.
  parser_.dropBefore(to - taken_out);
  // The head stands before what is kept.
  start_ = to - head_size;
  return shown;
}

int TerminalText::append(const QString &raw, QString *shown, TerminalRuns *runs, int run_offset) {
  int rewritten = 0;
  TerminalParser::Output out;
  out.text = shown;
  out.runs = runs;
  out.run_offset = run_offset;
  out.lines = &lines_;
  out.input_offset = end_;
  out.rewritten = &rewritten;
  // Output without sequences (most of it) is not copied.
  if (!parser_.feedShared(raw, out)) parser_.feed(raw.constData(), raw.size(), out);
  end_ += raw.size();
  return rewritten;
}
