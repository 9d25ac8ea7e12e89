#include "rorizuvad/common/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace json_writer {
namespace {

// Bytes that stand in a JSON string as they are: printable ASCII but the quote and the
// backslash.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainBytes kPlain;

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence that starts at s[i] (2 to 4), or 0 when the byte
// does not start one: overlong forms, surrogates and values past U+10FFFF are invalid.
size_t sequence_length(const unsigned char *s, size_t i, size_t n) {
  const unsigned char c = s[i];
  const size_t left = n - i;
  if (c >= 0xC2 && c <= 0xDF) {
    return left >= 2 && continuation(s[i + 1]) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !continuation(s[i + 2])) return 0;
    const unsigned char c1 = s[i + 1];
    const bool ok = c == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF) : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F) : continuation(c1);
    return ok ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !continuation(s[i + 2]) || !continuation(s[i + 3])) return 0;
    const unsigned char c1 = s[i + 1];
    const bool ok = c == 0xF0 ? (c1 >= 0x90 && c1 <= 0xBF) : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F) : continuation(c1);
    return ok ? 4 : 0;
  }
  return 0;
}

// Whether any of the 8 bytes of `w` needs more than a copy: below 0x20, the quote, the
// backslash, or 0x80 and above.
bool needs_care(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
  const uint64_t below_space = (w - ones * 0x20) & ~w;
  const uint64_t zero_quote = (quote - ones) & ~quote;
  const uint64_t zero_backslash = (backslash - ones) & ~backslash;
  return ((below_space | zero_quote | zero_backslash) & highs) != 0 || (w & highs) != 0;
}

// "%.17g" of a double from 2^30 to 2^33 (the years 2004 to 2242 as seconds since 1970), in
// plain integer arithmetic: the exact binary value rounded half to even at the seventh
// decimal, trailing zeros dropped, as printf does. nullptr for any other value.
char *write_epoch_seconds(char *out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  const int exponent = int((bits >> 52) & 0x7ff) - 1023;
  if ((bits >> 63) != 0 || exponent < 30 || exponent > 32) return nullptr;
  const uint64_t mantissa = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
  const int fraction_bits = 52 - exponent;  // 20 to 22
  uint64_t whole = mantissa >> fraction_bits;
  const uint64_t fraction = mantissa & ((uint64_t(1) << fraction_bits) - 1);
  const uint64_t scaled = fraction * 10000000;  // below 2^22 * 10^7, far from overflowing
  uint64_t decimals = scaled >> fraction_bits;
  const uint64_t rest = scaled & ((uint64_t(1) << fraction_bits) - 1), half = uint64_t(1) << (fraction_bits - 1);
  if (rest > half || (rest == half && (decimals & 1))) ++decimals;
  if (decimals == 10000000) {
    decimals = 0;
    ++whole;
  }
  out = std::to_chars(out, out + 16, whole).ptr;  // ten digits in this range
  if (decimals != 0) {
    char digits[7];
    for (int i = 6; i >= 0; --i, decimals /= 10) digits[i] = char('0' + decimals % 10);
    int n = 7;
    while (digits[n - 1] == '0') --n;
    *out++ = '.';
    std::memcpy(out, digits, size_t(n));
    out += n;
  }
  return out;
}

}  // namespace

char *write_string(char *out, const char *data, size_t n) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(data);
  *out++ = '"';
  size_t i = 0;
  while (i < n) {
    // Plain ASCII runs, most of any message, are copied eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (needs_care(w)) break;
      std::memcpy(out, s + i, 8);
      out += 8;
      i += 8;
    }
    while (i < n && kPlain.plain[s[i]]) *out++ = char(s[i++]);
    if (i == n) break;

    const unsigned char c = s[i];
    if (c < 0x80) {
      *out++ = '\\';
      switch (c) {
        case '\\': *out++ = '\\'; break;
        case '"': *out++ = '"'; break;
        case '\b': *out++ = 'b'; break;
        case '\f': *out++ = 'f'; break;
        case '\n': *out++ = 'n'; break;
        case '\r': *out++ = 'r'; break;
        case '\t': *out++ = 't'; break;
        default: {
          static const char hex[] = "0123456789abcdef";
          const char escaped[] = {'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
          std::memcpy(out, escaped, sizeof(escaped));
          out += sizeof(escaped);
        }
      }
      ++i;
      continue;
    }
    const size_t len = sequence_length(s, i, n);
    if (len == 0) {
      std::memcpy(out, "\xEF\xBF\xBD", 3);
      out += 3;
      ++i;
    } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      // Valid JSON, but not valid JavaScript when left as they are.
      std::memcpy(out, s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      out += 6;
      i += 3;
    } else {
      std::memcpy(out, data + i, len);
      out += len;
      i += len;
    }
  }
  *out++ = '"';
  return out;
}

char *write_double(char *out, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  if (char *end = write_epoch_seconds(out, v)) return end;
  // The same text as printf's "%.17g", without printf's cost.
  return std::to_chars(out, out + kNumberBound, v, std::chars_format::general, 17).ptr;
}

char *write_int(char *out, long long v) { return std::to_chars(out, out + kNumberBound, v).ptr; }

namespace {

template <typename Write>
void append(std::string &out, size_t bound, Write write) {
  const size_t old = out.size();
  out.resize(old + bound);
  out.resize(size_t(write(&out[old]) - out.data()));
}

}  // namespace

void append_string(std::string &out, const char *s, size_t n) {
  append(out, string_bound(n), [&](char *at) { return write_string(at, s, n); });
}

void append_double(std::string &out, double v) {
  append(out, kNumberBound, [&](char *at) { return write_double(at, v); });
}

void append_int(std::string &out, long long v) {
  append(out, kNumberBound, [&](char *at) { return write_int(at, v); });
}

std::string dump(const Object &object) {
  std::string out = "{";
  bool first = true;
  for (const auto &[key, value] : object) {
    if (!first) out += ", ";
    first = false;
    append_string(out, key);
    out += ": ";
    if (const bool *b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else {
      append_string(out, std::get<std::string>(value));
    }
  }
  out += "}";
  return out;
}

}  // namespace json_writer
