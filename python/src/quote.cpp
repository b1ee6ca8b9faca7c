#include "quote.hpp"

#include <cstdint>
#include <cstdio>

namespace zerlo::python {
namespace {

// An inclusive range: both first and last are escaped.
struct Range {
  uint32_t first;
  uint32_t last;
};

// Characters beyond ASCII written escaped: C1 controls, format and separator characters,
// noncharacters, and the common grapheme extenders (combining marks, variation selectors,
// joiners).
constexpr Range kEscaped[] = {
    {0x80, 0x9f},       {0xad, 0xad},        {0x300, 0x36f},     {0x483, 0x489},
    {0x591, 0x5bd},     {0x5bf, 0x5bf},      {0x5c1, 0x5c2},     {0x5c4, 0x5c5},
    {0x5c7, 0x5c7},     {0x600, 0x605},      {0x610, 0x61a},     {0x61c, 0x61c},
    {0x64b, 0x65f},     {0x670, 0x670},      {0x6d6, 0x6dd},     {0x6df, 0x6e4},
    {0x6e7, 0x6e8},     {0x6ea, 0x6ed},      {0x70f, 0x70f},     {0x900, 0x902},
    {0x93a, 0x93a},     {0x93c, 0x93c},      {0x941, 0x948},     {0x94d, 0x94d},
    {0x951, 0x957},     {0x180b, 0x180f},    {0x1ab0, 0x1aff},   {0x1dc0, 0x1dff},
    {0x200b, 0x200f},   {0x2028, 0x202e},    {0x2060, 0x206f},   {0x20d0, 0x20ff},
    {0x302a, 0x302f},   {0x3099, 0x309a},    {0xd800, 0xdfff},   {0xfe00, 0xfe0f},
    {0xfe20, 0xfe2f},   {0xfeff, 0xfeff},    {0xfff9, 0xfffb},   {0xfffe, 0xffff},
    {0x1d165, 0x1d169}, {0x1d16d, 0x1d172},  {0x1d173, 0x1d182}, {0x1f3fb, 0x1f3ff},
    {0xe0000, 0xe0fff}, {0xf0000, 0x10ffff},
};

bool escaped(uint32_t c) {
  // ASCII controls and DEL are escaped. The rest of ASCII never is, so the range scan runs only
  // from 0x80 up.
  if (c < 0x20 || c == 0x7f) return true;
  if (c < 0x80) return false;
  for (const Range& r : kEscaped) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// Decodes the code point at text[i], advancing i; a malformed sequence gives U+FFFD and
// advances one byte.
uint32_t next_code_point(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t length = 0;
  uint32_t c = 0;
  uint32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    length = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    length = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    length = 4, c = b0 & 0x07, min = 0x10000;
  }
  // A continuation byte or a byte of 0xf8 and up as the lead gives length 0. A sequence running
  // past the end is malformed too. Both cases consume one byte, so the following byte is tried as
  // a fresh start.
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xfffd;
  }
  for (size_t k = 1; k < length; ++k) {
    const uint8_t b = byte(i + k);
    if ((b & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    c = (c << 6) | (b & 0x3f);
  }
  // Overlong forms are rejected; for example, C0 80 decodes to 0, which is below min 0x80. So are
  // values above U+10FFFF and encoded surrogates.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
    ++i;
    return 0xfffd;
  }
  i += length;
  return c;
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out;
  // The reservation covers the text and both quotes; escapes grow the string past it.
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const uint32_t c = next_code_point(text, i);
    switch (c) {
      case '"':
        out += "\\\"";
        // continue skips the generic handling below, so these characters get only their short
        // escape.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      // NUL is written \0 here, although escaped() would also catch it.
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (escaped(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else if (c == 0xfffd && !(i - start == 3 && text.substr(start, 3) == "\xef\xbf\xbd")) {
      out += "\\u{fffd}";
    } else {
      // Appends the original UTF-8 bytes of the sequence rather than re-encoding c.
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace zerlo::python
