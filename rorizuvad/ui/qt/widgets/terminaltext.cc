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

void TerminalParser::applySgr(const Output &out, int at) {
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
  if (out.runs) out.runs->add(out.run_offset + at, style, assigned);
}

void TerminalParser::markLine(const QChar *d, int from, int to, const Output &out) {
  if (!unmarked_ || !out.lines) return;
  // The next line's start is marked with what was taken out before it.
  const int feed = unit_search::firstOf<'\n'>(d, from, to);
  if (feed == to) return;
  push(out.lines, LineMark{out.input_offset + feed + 1, taken_out_});
  unmarked_ = false;
}

bool TerminalParser::feedShared(const QString &raw, const Output &out) {
  if (state_ != State::Ground || raw.contains(QChar(kEscape))) return false;
  markLine(raw.constData(), 0, raw.size(), out);
  if (out.text->isEmpty()) {
    *out.text = raw;
  } else {
    out.text->append(raw);
  }
  return true;
}

void TerminalParser::feed(const QChar *d, int n, const Output &out) {
  // What shows is at most what comes: one buffer, and for a large output one that huge
  // pages back (its first page faults would cost more than the reading).
  constexpr int kLarge = 1 << 18;
  bool runs_reserved = false;
  if (n >= kLarge && out.text->capacity() < out.text->size() + n) {
    constexpr int kHugePage = (2 << 20) / int(sizeof(QChar));
    out.text->reserve(out.text->size() + n + kHugePage);
    util::advise_huge_pages(out.text->constData(), size_t(out.text->capacity()) * sizeof(QChar));
    util::fault_in(out.text->data() + out.text->size(), size_t(n) * sizeof(QChar));
  }
  // Characters taken out since `hidden_from` (-1: none).
  int hidden_from = state_ == State::Ground ? -1 : 0;
  auto endHidden = [&](int at) {
    if (at > hidden_from) {
      taken_out_ += at - hidden_from;
      unmarked_ = true;
    }
    hidden_from = -1;
  };
  int i = 0;
  while (i < n) {
    if (state_ == State::Ground) {
      // Text without sequences is passed over at the speed of a search.
      const int end = unit_search::firstOf<kEscape>(d, i, n);
      markLine(d, i, end, out);
      out.text->append(d + i, end - i);
      if (end == n) break;
      hidden_from = end;
      state_ = State::Escape;
      i = end + 1;
      continue;
    }
    ushort u = d[i].unicode();
    // Set when the character ends the sequence and shows: it is read again as text.
    bool shows = false;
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
        if (u >= 0x20 && u <= 0x2f) {
          csi_ignored_ = true;
        } else if (u >= 0x40 && u <= 0x7e) {
          state_ = State::Ground;
          if (u == 'm' && !csi_ignored_) {
            if (!runs_reserved && out.runs && n - i >= kLarge) {
              out.runs->reserve(n - i);
              runs_reserved = true;
            }
            applySgr(out, out.text->size());
          }
        } else if (u == kEscape) {
          state_ = State::Escape;
        } else {
          shows = true;
        }
        break;
      case State::String:
        if (u == kBell) {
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
      endHidden(i);
      continue;
    }
    ++i;
    if (state_ == State::Ground) endHidden(i);
  }
  if (state_ != State::Ground) endHidden(n);
}

QString TerminalParser::shown(const QString &raw) {
  if (!raw.contains(QChar(kEscape))) return raw;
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
    // All that was read goes: what it left open (a sequence, a style) goes with it, and
    // what is taken out is known exactly, up to the end.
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
  // The last mark at or before the cut has what was taken out before it; none, and
  // nothing was taken out after the text's start before the cut's line.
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
  // The head stands before what is kept.
  start_ = to - head_size;
  return shown;
}

void TerminalText::append(const QString &raw, QString *shown, TerminalRuns *runs, int run_offset) {
  TerminalParser::Output out;
  out.text = shown;
  out.runs = runs;
  out.run_offset = run_offset;
  out.lines = &lines_;
  out.input_offset = end_;
  // Output without sequences (most of it) is not copied.
  if (!parser_.feedShared(raw, out)) parser_.feed(raw.constData(), raw.size(), out);
  end_ += raw.size();
}
