/*
 * Parses dtype strings into tavrin DType values and prints them back. parse_dtype trims Unicode
 * White_Space, lowercases ASCII letters, and then match recursively peels list[...] and
 * fixed_size_list[...,n] wrappers until a scalar name is left, which is looked up in kNames or its
 * two extra spellings. A failure raises ValueError. dtype_to_string goes the other way and always
 * writes the long scalar spellings, so "List[i32]" prints as "list[int32]".
 */
#include "dtype.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "object.hpp"
#include "quote.hpp"

namespace zerlo::python {
namespace {

using tavrin::DType;
using Kind = DType::Kind;

struct Name {
  std::string_view text;
  Kind kind;
};

// Short and long spellings map to one kind, and each text appears once. scalar_named scans this
// list in order.
constexpr std::array<Name, 26> kNames = {{
    {"bool", Kind::Bool},       {"i8", Kind::Int8},
    {"int8", Kind::Int8},       {"i16", Kind::Int16},
    {"int16", Kind::Int16},     {"i32", Kind::Int32},
    {"int32", Kind::Int32},     {"i64", Kind::Int64},
    {"int64", Kind::Int64},     {"u8", Kind::UInt8},
    {"uint8", Kind::UInt8},     {"u16", Kind::UInt16},
    {"uint16", Kind::UInt16},   {"u32", Kind::UInt32},
    {"uint32", Kind::UInt32},   {"u64", Kind::UInt64},
    {"uint64", Kind::UInt64},   {"f32", Kind::Float32},
    {"float32", Kind::Float32}, {"f64", Kind::Float64},
    {"float64", Kind::Float64}, {"str", Kind::String},
    {"string", Kind::String},   {"bytes", Kind::Binary},
    {"binary", Kind::Binary},   {"timestamp_ns", Kind::TimestampNs},
}};

constexpr std::string_view kListOpen = "list[";
constexpr std::string_view kFixedOpen = "fixed_size_list[";

// List kinds give an empty name. dtype_to_string reaches them only for a list level whose child is
// null.
const char* canonical_name(Kind kind) {
  switch (kind) {
    case Kind::Bool:
      return "bool";
    case Kind::Int8:
      return "int8";
    case Kind::Int16:
      return "int16";
    case Kind::Int32:
      return "int32";
    case Kind::Int64:
      return "int64";
    case Kind::UInt8:
      return "uint8";
    case Kind::UInt16:
      return "uint16";
    case Kind::UInt32:
      return "uint32";
    case Kind::UInt64:
      return "uint64";
    case Kind::Float32:
      return "float32";
    case Kind::Float64:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::Binary:
      return "binary";
    case Kind::TimestampNs:
      return "timestamp_nanoseconds";
    case Kind::FixedSizeList:
    case Kind::List:
      break;
  }
  return "";
}

std::optional<Kind> scalar_named(std::string_view text) {
  for (const Name& n : kNames) {
    if (n.text == text) return n.kind;
  }
  // "timestamp_nanoseconds" is what canonical_name prints for TimestampNs, so that output parses
  // back to the same kind.
  if (text == "datetime64[ns]" || text == "timestamp_nanoseconds") return Kind::TimestampNs;
  return std::nullopt;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// An optional '+' and one or more ASCII digits, at most 4294967295.
std::optional<uint32_t> parse_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps value at most UINT32_MAX*10+9, which fits in uint64_t. For
    // example, "4294967296" fails on its last digit, and leading zeros pass: "007" gives 7.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// One list level found while matching, outermost first.
struct Level {
  bool fixed;
  uint32_t size;
};

// Matches the lowercased `text`; `depth` counts the enclosing list levels.
std::optional<DType> match(std::string_view text, size_t depth) {
  if (text.empty()) return std::nullopt;
  // Each wrapper adds one to depth before recursing, so a text nested more than kMaxDTypeDepth
  // levels deep is rejected.
  if (depth > kMaxDTypeDepth) return std::nullopt;
  // The length test keeps the bare "list[" out. "list[]" passes it but yields an empty child,
  // which the check on entry rejects.
  if (text.size() > kListOpen.size() && text.starts_with(kListOpen) && text.back() == ']') {
    const std::string_view child =
        text.substr(kListOpen.size(), text.size() - kListOpen.size() - 1);
    std::optional<DType> inner = match(child, depth + 1);
    if (!inner) return std::nullopt;
    return DType::list(std::move(*inner));
  }
  // A text that starts with the fixed prefix but lacks a closing ']' falls through to the scalar
  // lookup, which then fails.
  if (text.size() >= kFixedOpen.size() && text.starts_with(kFixedOpen)) {
    if (text.size() == kFixedOpen.size()) return std::nullopt;
    if (text.back() == ']') {
      const std::string_view inner =
          text.substr(kFixedOpen.size(), text.size() - kFixedOpen.size() - 1);
      // The last comma is used so that commas of nested fixed lists stay in the child. For
      // example, "fixed_size_list[u8,2],3" splits into "fixed_size_list[u8,2]" and "3".
      const size_t comma = inner.rfind(',');
      if (comma == std::string_view::npos) return std::nullopt;
      // Spaces around the child and the size are trimmed, so "fixed_size_list[ f32 , 4 ]" parses.
      std::optional<DType> child = match(trim_white_space(inner.substr(0, comma)), depth + 1);
      if (!child) return std::nullopt;
      std::optional<uint32_t> size = parse_size(trim_white_space(inner.substr(comma + 1)));
      if (!size) return std::nullopt;
      return DType::fixed_size_list(std::move(*child), *size);
    }
  }
  if (std::optional<Kind> kind = scalar_named(text)) return DType(*kind);
  return std::nullopt;
}

// The length in bytes of the White_Space character that starts the text, or 0.
size_t leading_space(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](size_t k) { return static_cast<uint8_t>(t[k]); };
  const uint8_t c = b(0);
  // This covers ASCII space and tab through carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // These are the UTF-8 forms of U+0085 and U+00A0.
  if (t.size() >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (t.size() >= 3) {
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && b(1) == 0x80) {
      const uint8_t l = b(2);
      // This covers U+2000 to U+200A, U+2028, U+2029 and U+202F.
      if ((l >= 0x80 && l <= 0x8a) || l == 0xa8 || l == 0xa9 || l == 0xaf) return 3;
    }
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// The length in bytes of the White_Space character that ends the text, or 0.
size_t trailing_space(std::string_view t) {
  if (t.empty()) return 0;
  const uint8_t last = static_cast<uint8_t>(t.back());
  // An ASCII last byte is tested alone. Otherwise the 2- and 3-byte tails are tried, and each
  // counts only when leading_space takes exactly that many bytes.
  if (last < 0x80) return leading_space(t.substr(t.size() - 1));
  for (size_t n : {size_t{2}, size_t{3}}) {
    if (t.size() >= n && leading_space(t.substr(t.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::optional<DType> parse_dtype_inner(std::string_view text) {
  // Only A–Z are changed, so multibyte UTF-8 sequences pass through unaltered.
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return match(lowered, 0);
}

DType parse_dtype(std::string_view text) {
  std::optional<DType> parsed = parse_dtype_inner(trim_white_space(text));
  // The message quotes the caller's text before it was trimmed.
  if (!parsed) raise_error(PyExc_ValueError, "unknown dtype string: " + quoted_form(text));
  return std::move(*parsed);
}

std::string dtype_to_string(const DType& dtype) {
  std::string prefix;
  std::vector<std::string> suffixes;
  const DType* d = &dtype;
  while (d->is_list() && d->child() != nullptr) {
    if (d->kind() == Kind::List) {
      prefix += "list[";
      suffixes.emplace_back("]");
    } else {
      prefix += "fixed_size_list[";
      // Suffixes are gathered outermost first and appended in reverse. For example,
      // fixed_size_list(list(int8),3) gives the prefix "fixed_size_list[list[" and then "]" and
      // ",3]", making "fixed_size_list[list[int8],3]".
      suffixes.push_back("," + std::to_string(d->size()) + "]");
    }
    d = d->child();
  }
  std::string out = std::move(prefix);
  out += canonical_name(d->kind());
  for (auto it = suffixes.rbegin(); it != suffixes.rend(); ++it) out += *it;
  return out;
}

}  // namespace zerlo::python
