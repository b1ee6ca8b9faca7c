/*
 * Renders a column key for debugging, such as ArrayAttr("temp", "unit"), quoting each string with
 * quotes, backslashes and control characters escaped, and hashes keys for unordered containers.
 */
#include "zerlo/pruning/column_key.hpp"

#include <cstdio>

namespace zerlo::pruning {
namespace {

void append_hex_escape(std::string& out, uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  out += buf;
}

// Appends `s` in double quotes, escaping the quote, the backslash and control characters.
void append_quoted(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_hex_escape(out, c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // A C1 control character (U+0080 to U+009F).
      append_hex_escape(out, static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string ColumnKey::debug() const {
  std::string out;
  switch (kind) {
    case Kind::Array:
      out = "Array(";
      break;
    case Kind::GlobalAttr:
      out = "GlobalAttr(";
      break;
    case Kind::ArrayAttr:
      out = "ArrayAttr(";
      break;
  }
  append_quoted(out, name);
  if (kind == Kind::ArrayAttr) {
    out += ", ";
    append_quoted(out, key);
  }
  out += ')';
  return out;
}

}  // namespace zerlo::pruning

size_t std::hash<zerlo::pruning::ColumnKey>::operator()(
    const zerlo::pruning::ColumnKey& k) const noexcept {
  // Mixes the key's hash into the name's with shifted copies of the running value, so the result
  // depends on which string is which, then folds in the kind.
  size_t h = std::hash<std::string>{}(k.name);
  h ^= std::hash<std::string>{}(k.key) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h ^ (static_cast<size_t>(k.kind) * 0x9e3779b97f4a7c15ull);
}
