/*
 * Turns a decoded wire value into a short readable phrase, and checks or repairs UTF-8 text.
 * describe() picks a phrase for each kind, sending floats through float_text and strings through
 * utf8_lossy. is_utf8 and utf8_lossy both walk their input with utf8_sequence.
 */
#include "zerlo/wire/value.hpp"

#include <charconv>
#include <cmath>

namespace zerlo::wire {

namespace {

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  // A whole number prints without a point, so ".0" is appended to keep it reading as a float: 3.0
  // gives "3.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when ill-formed.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 would only start overlong two-byte forms, so they are rejected.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // Narrowing the second byte's range rejects overlong forms after E0 and F0, surrogates after
    // ED, and code points above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as ill-formed.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Nil:
      return "unit value";
    case Value::Kind::Bool:
      return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Value::Kind::UInt:
      return "integer `" + std::to_string(v.uint) + "`";
    case Value::Kind::Int:
      return "integer `" + std::to_string(v.sint) + "`";
    case Value::Kind::Float:
      return "floating point `" + float_text(v.real) + "`";
    case Value::Kind::Str:
      return "string \"" + utf8_lossy(v.bytes) + "\"";
    case Value::Kind::Bin:
      return "byte array";
    case Value::Kind::Ext:
      return "newtype struct";
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Map:
      return "map";
  }
  return "value";
}

bool is_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the bytes that follow are examined again: "\xE2\x82A" gives
      // two U+FFFD, then "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace zerlo::wire
