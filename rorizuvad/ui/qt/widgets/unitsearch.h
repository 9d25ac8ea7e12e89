#pragma once

// Searches of UTF-16 text that read many units a step while none of them is sought: a long
// message is searched whole before its first frame, and most of its units are not.

#include <QChar>

#include <cstdint>
#include <cstring>

namespace unit_search {

typedef unsigned short Units8 __attribute__((vector_size(16)));
typedef short Mask8 __attribute__((vector_size(16)));

inline Units8 load(const QChar *d) {
  Units8 units;
  std::memcpy(&units, d, sizeof(units));
  return units;
}

// Each unit of `units` that is one of `Sought`, as all ones.
template <unsigned short... Sought>
Mask8 matches(Units8 units) {
  return ((units == Sought) | ...);
}

inline bool any(Mask8 mask) {
  uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof(halves));
  return (halves[0] | halves[1]) != 0;
}

// The first index in [from, to) whose unit is one of `Sought`, or `to`: thirty-two units a
// step while none is sought (four vectors tested together), then eight, then one.
template <unsigned short... Sought>
int firstOf(const QChar *d, int from, int to) {
  while (from + 32 <= to && !any(matches<Sought...>(load(d + from)) | matches<Sought...>(load(d + from + 8)) |
                                 matches<Sought...>(load(d + from + 16)) | matches<Sought...>(load(d + from + 24)))) {
    from += 32;
  }
  while (from + 8 <= to && !any(matches<Sought...>(load(d + from)))) from += 8;
  while (from < to && ((d[from].unicode() != Sought) && ...)) ++from;
  return from;
}

// The first index in [from, to) whose unit a terminal acts on rather than shows (ESC, a C0
// control but line feed and tab, DEL, a C1 control), or `to`.
inline Mask8 controls(Units8 units) {
  const Units8 c1 = units - Units8{0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f};
  return ((units < 0x20) & (units != '\n') & (units != '\t')) | (c1 < 0x21);
}

inline bool control(ushort u) { return (u < 0x20 && u != '\n' && u != '\t') || (u >= 0x7f && u <= 0x9f); }

inline int firstControl(const QChar *d, int from, int to) {
  while (from + 32 <= to && !any(controls(load(d + from)) | controls(load(d + from + 8)) |
                                 controls(load(d + from + 16)) | controls(load(d + from + 24)))) {
    from += 32;
  }
  while (from + 8 <= to && !any(controls(load(d + from)))) from += 8;
  while (from < to && !control(d[from].unicode())) ++from;
  return from;
}

}  // namespace unit_search
