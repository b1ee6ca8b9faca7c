/*
 * Encodes and decodes JSON text. Writer appends pretty-printed JSON to out_ with two spaces per
 * nesting level, keeping one Level per open map or array so that a comma and a newline precede
 * each member after the first; callers pair begin/end calls and call key before each map value.
 * Parser is a recursive-descent reader over a byte span that tracks line and column for its error
 * messages and builds a Value tree. A Shape decides per element whether to keep it, only check it,
 * or stream it to an ElementSink. Both sides refuse strings that are not UTF-8 and nesting deeper
 * than kMaxDepth.
 */
#include "zerlo/wire/json.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "placement.hpp"
#include "zerlo/wire/error.hpp"

namespace zerlo::wire::json {

// ---- Writer ----

void Writer::newline_indent(size_t levels) {
  // Example: levels 2 writes a newline followed by four spaces.
  out_ += '\n';
  out_.append(levels * 2, ' ');
}

// key() has already written the separator and indentation, so a value right after a key follows ":
// " directly. A top-level value gets nothing. Example: an array holding 1 and 2 becomes "[", "\n
// 1", ",\n  2", "\n]".
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.has_members) out_ += ',';
  level.has_members = true;
  newline_indent(levels_.size());
}

void Writer::open(char bracket, bool is_map) {
  // The depth is checked before anything is written, so a refused container leaves no partial
  // bracket in the output.
  if (levels_.size() >= kMaxDepth) throw EncodeError("recursion limit exceeded");
  before_value();
  out_ += bracket;
  levels_.push_back(Level{false, is_map});
}

void Writer::close(char bracket) {
  bool had_members = levels_.back().has_members;
  levels_.pop_back();
  // An empty container closes on the same line, giving {} or [].
  if (had_members) newline_indent(levels_.size());
  out_ += bracket;
}

// The size hint is ignored; members are counted as they are written.
void Writer::begin_map(size_t) { open('{', true); }
void Writer::end_map() { close('}'); }
void Writer::begin_array(size_t) { open('[', false); }
void Writer::end_array() { close(']'); }

// Must be called while a map is the innermost open level. It writes its own separator and
// indentation and sets after_key_ so the next value skips them.
void Writer::key(std::string_view name) {
  Level& level = levels_.back();
  if (level.has_members) out_ += ',';
  level.has_members = true;
  newline_indent(levels_.size());
  quoted(name);
  out_ += ": ";
  after_key_ = true;
}

void Writer::quoted(std::string_view s) {
  if (!is_utf8(s)) throw EncodeError("string is not valid UTF-8");
  static const char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case 0x08:
        out_ += "\\b";
        break;
      case 0x09:
        out_ += "\\t";
        break;
      case 0x0A:
        out_ += "\\n";
        break;
      case 0x0C:
        out_ += "\\f";
        break;
      case 0x0D:
        out_ += "\\r";
        break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
        } else {
          out_ += ch;
        }
    }
  }
  out_ += '"';
}

void Writer::str(std::string_view text) {
  before_value();
  quoted(text);
}

void Writer::uint(uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::sint(int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

Writer::Writer(Sink sink) {
  out_.bytes.reserve(Text::kPiece + 256);
  out_.sink = std::move(sink);
}

void Writer::finish() {
  // Without a sink, the bytes stay in out_ for take_bytes.
  if (out_.sink && !out_.bytes.empty()) out_.hand_over();
}

std::vector<uint8_t> Writer::take_bytes() {
  // Leaves out_.bytes empty, so a later call returns only what was written after this one.
  return std::exchange(out_.bytes, {});
}

// ---- Parser ----

namespace {

// Used whenever keep is false, so every descendant of a value that is only checked is only checked
// too.
constexpr Placement kDrop{Placement::Action::Drop, nullptr};

class Parser {
 public:
  Parser(std::span<const uint8_t> text, const ElementSink* sink) : in_(text), sink_(sink) {}

  // The whole input must be one value with optional surrounding whitespace.
  Value document(const Shape* shape) {
    skip_ws();
    Value v = value(0, shape, true);
    skip_ws();
    if (pos_ < in_.size()) fail_here("trailing characters");
    return v;
  }

 private:
  // Position of the byte at `pos_` (the byte being looked at).
  Position here() const { return Position{line_, pos_ - line_start_ + 1}; }
  // Position of the last byte consumed.
  Position last() const { return Position{line_, pos_ - line_start_}; }

  [[noreturn]] void fail_at(const std::string& what, Position p) const {
    throw DecodeError(what + " at line " + std::to_string(p.line) + " column " +
                      std::to_string(p.column));
  }
  [[noreturn]] void fail_here(const std::string& what) const { fail_at(what, here()); }
  [[noreturn]] void fail_last(const std::string& what) const { fail_at(what, last()); }

  bool at_end() const { return pos_ >= in_.size(); }
  uint8_t peek() const { return in_[pos_]; }

  // Only space, tab, CR and LF count as whitespace; LF also starts a new line, so columns count
  // from the byte after it.
  void skip_ws() {
    while (!at_end()) {
      uint8_t c = peek();
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // The Parser's fields: line_ starts at 1, and here() gives 1-based columns as pos_ - line_start_
  // + 1.
  Value value(size_t depth, const Shape* shape, bool keep) {
    Value v;
    fill(v, depth, shape, keep);
    return v;
  }

  // Parses one value into `v`. With `keep` false the value is only checked: `v` receives its
  // kind and scalar, but no text and no elements.
  void fill(Value& v, size_t depth, const Shape* shape, bool keep) {
    if (at_end()) fail_last("EOF while parsing a value");
    v.start = here();
    uint8_t c = peek();
    switch (c) {
      case 'n':
        literal("null");
        v.kind = Value::Kind::Nil;
        break;
      case 't':
        literal("true");
        v.kind = Value::Kind::Bool;
        v.boolean = true;
        break;
      case 'f':
        literal("false");
        v.kind = Value::Kind::Bool;
        break;
      case '"':
        v.kind = Value::Kind::Str;
        v.bytes = string(keep);
        break;
      case '[':
        array(v, depth + 1, shape, keep);
        break;
      case '{':
        object(v, depth + 1, shape, keep);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          number(v);
        } else {
          fail_here("expected value");
        }
    }
    // end is the position of the value's last byte, after its closing bracket, quote or final
    // digit.
    v.end = last();
  }

  void literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) fail_last("EOF while parsing a value");
      if (peek() != static_cast<uint8_t>(expected)) fail_here("expected ident");
      ++pos_;
    }
  }

  // depth counts open containers, with a top-level array at depth 1, so kMaxDepth nested
  // containers pass and one more fails.
  void enter(size_t depth) {
    if (depth > kMaxDepth) fail_here("recursion limit exceeded");
  }

  void array(Value& v, size_t depth, const Shape* shape, bool keep) {
    enter(depth);
    v.kind = Value::Kind::Array;
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return;
    }
    Value scratch;  // each element that is only checked
    // Streaming needs a kept value, a sink, and a streamed Seq shape. The elements then go to the
    // sink, tagged with v.uint, a stream number given in order of opening, and v.items stays
    // empty.
    const bool streamed = keep && sink_ != nullptr && shape != nullptr &&
                          shape->kind == Shape::Kind::Seq && shape->streamed;
    if (streamed) {
      v.streamed = true;
      v.uint = streams_++;
    }
    for (size_t i = 0;; ++i) {
      const Placement place = keep ? element_placement(shape, i) : kDrop;
      if (place.action == Placement::Action::Drop) {
        // scratch is reused for each dropped element because nothing from it is kept.
        fill(scratch, depth, nullptr, false);
      } else if (streamed) {
        (*sink_)(*shape, v.uint, value(depth, place.shape, true));
      } else {
        v.items.push_back(value(depth, place.shape, place.action == Placement::Action::Keep));
      }
      skip_ws();
      if (at_end()) fail_last("EOF while parsing a list");
      uint8_t c = peek();
      if (c == ',') {
        ++pos_;
        skip_ws();
        // Example: "[1,]" fails at the ']'.
        if (!at_end() && peek() == ']') fail_here("trailing comma");
      } else if (c == ']') {
        ++pos_;
        return;
      } else {
        fail_here("expected `,` or `]`");
      }
    }
  }

  void object(Value& v, size_t depth, const Shape* shape, bool keep) {
    enter(depth);
    v.kind = Value::Kind::Map;
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return;
    }
    Value scratch;  // each value that is only checked
    const bool streamed = keep && sink_ != nullptr && shape != nullptr &&
                          shape->kind == Shape::Kind::Map && shape->streamed;
    if (streamed) {
      v.streamed = true;
      v.uint = streams_++;
    }
    for (;;) {
      if (at_end()) fail_last("EOF while parsing an object");
      if (peek() != '"') fail_here("key must be a string");
      Value key;
      key.kind = Value::Kind::Str;
      key.start = here();
      key.bytes = string(keep);
      key.end = last();
      skip_ws();
      if (at_end()) fail_last("EOF while parsing an object");
      if (peek() != ':') fail_here("expected `:`");
      ++pos_;
      skip_ws();
      // The key's text picks the placement; when keep is false the key is read empty and kDrop is
      // used.
      const Placement place = keep ? named_placement(shape, key.bytes) : kDrop;
      if (place.action == Placement::Action::Drop) {
        fill(scratch, depth, nullptr, false);
      } else if (streamed) {
        // Each streamed map entry reaches the sink as a two-element array of key and value.
        Value entry;
        entry.kind = Value::Kind::Array;
        entry.items.push_back(std::move(key));
        entry.items.push_back(value(depth, place.shape, place.action == Placement::Action::Keep));
        (*sink_)(*shape, v.uint, std::move(entry));
      } else {
        // A kept map stores keys and values alternately in items, so {"a":1} gives "a", 1;
        // duplicate keys are all kept in order.
        v.items.push_back(std::move(key));
        v.items.push_back(value(depth, place.shape, place.action == Placement::Action::Keep));
      }
      skip_ws();
      if (at_end()) fail_last("EOF while parsing an object");
      uint8_t c = peek();
      if (c == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == '}') fail_here("trailing comma");
      } else if (c == '}') {
        ++pos_;
        return;
      } else {
        fail_here("expected `,` or `}`");
      }
    }
  }

  // Reads exactly four hex digits in either case; "00e9" gives 233.
  uint32_t hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail_last("EOF while parsing a string");
      uint8_t c = peek();
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        fail_here("invalid escape");
      }
      ++pos_;
      v = v * 16 + d;
    }
    return v;
  }

  // Example: 0xE9 is encoded as 0xC3 (0xC0 | 3) followed by 0xA9 (0x80 | 0x29).
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A string's text; with `keep` false it is only checked and the result is empty.
  std::string string(bool keep = true) {
    ++pos_;  // opening quote
    std::string out;
    // Bytes between escapes are copied as one run, and each run is checked for UTF-8 when it is
    // flushed at an escape or at the closing quote.
    size_t run = pos_;  // start of the raw bytes not yet copied
    auto flush = [&] {
      std::string_view raw(reinterpret_cast<const char*>(in_.data()) + run, pos_ - run);
      if (!is_utf8(raw)) fail_last("invalid unicode code point");
      if (keep) out.append(raw);
    };
    for (;;) {
      if (at_end()) fail_last("EOF while parsing a string");
      uint8_t c = peek();
      if (c == '"') {
        flush();
        ++pos_;
        return out;
      }
      if (c < 0x20) {
        fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      flush();
      ++pos_;
      if (at_end()) fail_last("EOF while parsing a string");
      uint8_t e = peek();
      ++pos_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_last("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
              fail_last("unexpected end of hex escape");
            }
            pos_ += 2;
            uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail_last("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail_last("invalid escape");
      }
      // Escapes are still decoded for checking but thrown away, so a checked-only string returns
      // empty.
      if (!keep) out.clear();
      run = pos_;
    }
  }

  // Accepts the JSON number grammar: an optional minus, no leading zeros, then an optional
  // fraction and exponent. A plain integer becomes Int if negative and UInt otherwise. Anything
  // else, including integers that do not fit in 64 bits, becomes Float. Example:
  // 18446744073709551616 overflows uint64 and reads as a double.
  void number(Value& v) {
    size_t begin = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (!digit()) {
      if (at_end()) fail_last("EOF while parsing a value");
      fail_here("invalid number");
    }
    if (peek() == '0') {
      ++pos_;
      // Example: "01" fails at the '1'.
      if (digit()) fail_here("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (!digit()) {
        if (at_end()) fail_last("EOF while parsing a value");
        fail_here("invalid number");
      }
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) {
        if (at_end()) fail_last("EOF while parsing a value");
        fail_here("invalid number");
      }
      while (digit()) ++pos_;
    }
    const char* first = reinterpret_cast<const char*>(in_.data()) + begin;
    const char* stop = reinterpret_cast<const char*>(in_.data()) + pos_;
    if (integral) {
      if (negative) {
        int64_t s;
        auto res = std::from_chars(first, stop, s);
        // "-0" is no integer: it reads as the float -0.0.
        if (res.ec == std::errc() && res.ptr == stop && s != 0) {
          v.kind = Value::Kind::Int;
          v.sint = s;
          return;
        }
      } else {
        uint64_t u;
        auto res = std::from_chars(first, stop, u);
        if (res.ec == std::errc() && res.ptr == stop) {
          v.kind = Value::Kind::UInt;
          v.uint = u;
          return;
        }
      }
    }
    double d = 0;
    auto res = std::from_chars(first, stop, d);
    // Only the last exponent seen decides whether the number is tiny. Example: "1e-400" reads as
    // 0.0, "-1e-400" as -0.0, and "1e400" is refused.
    if (res.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      bool tiny = false;
      for (const char* p = first; p < stop; ++p) {
        if (*p == 'e' || *p == 'E') tiny = p + 1 < stop && p[1] == '-';
      }
      if (!tiny) fail_last("number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || !std::isfinite(d)) {
      fail_last("number out of range");
    }
    v.kind = Value::Kind::Float;
    v.real = d;
  }

  std::span<const uint8_t> in_;
  const ElementSink* sink_;
  // Streamed sequences met so far.
  uint64_t streams_ = 0;
  size_t pos_ = 0;
  uint64_t line_ = 1;
  size_t line_start_ = 0;
};

}  // namespace

// A null sink turns streaming off, so every kept element lands in its parent's items.
Value parse(std::span<const uint8_t> text, const Shape* shape, const ElementSink* sink) {
  return Parser(text, sink).document(shape);
}

// This overload never streams.
Value parse(std::string_view text, const Shape* shape) {
  return parse(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
      shape, nullptr);
}

}  // namespace zerlo::wire::json
