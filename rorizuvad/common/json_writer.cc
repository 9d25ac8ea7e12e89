#include "rorizuvad/common/json_writer.h"

#include <charconv>
#include <cmath>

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

}  // namespace

void append_string(std::string &out, const char *data, size_t n) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(data);
  out += '"';
  size_t i = 0;
  while (i < n) {
    // Plain ASCII runs, most of any message, are copied in one piece.
    size_t run = i;
    while (run < n && kPlain.plain[s[run]]) ++run;
    out.append(data + i, run - i);
    i = run;
    if (i == n) break;

    const unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          static const char hex[] = "0123456789abcdef";
          const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
          out.append(escaped, sizeof(escaped));
        }
      }
      ++i;
      continue;
    }
    const size_t len = sequence_length(s, i, n);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      // Valid JSON, but not valid JavaScript when left as they are.
      out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(data + i, len);
      i += len;
    }
  }
  out += '"';
}

void append_double(std::string &out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The same text as printf's "%.17g", without printf's cost.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, 17);
  out.append(buf, r.ptr);
}

void append_int(std::string &out, long long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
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
