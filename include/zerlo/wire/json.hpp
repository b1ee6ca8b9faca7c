#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zerlo/wire/emitter.hpp"
#include "zerlo/wire/shape.hpp"
#include "zerlo/wire/value.hpp"

namespace zerlo::wire::json {

// Levels of nested arrays and objects a reader accepts; the outermost value is level 1.
inline constexpr size_t kMaxDepth = 127;

// Writes pretty-printed JSON: two spaces per level, each member or element on a line of its
// own, "key": value, empty containers as {} and [], no line break after the last bracket.
// Members come in the order they are written. Throws EncodeError for a string that is not
// UTF-8 or nesting beyond kMaxDepth (which no reader would accept).
class Writer : public Emitter {
 public:
  Writer() { out_.bytes.reserve(128); }
  // A writer that keeps no text, only its length (size()), so that a writer for the same
  // values can take room for all of it at once (reserve()).
  struct CountOnly {};
  explicit Writer(CountOnly) { out_.counting = true; }
  // A writer that hands its text to `sink` a piece at a time, in order, and keeps no more
  // than a piece; finish() hands the last one.
  using Sink = std::function<void(std::span<const uint8_t>)>;
  explicit Writer(Sink sink);
  void finish();

  void begin_map(size_t entries = 0) override;
  void end_map() override;
  void begin_array(size_t elements = 0) override;
  void end_array() override;
  void key(std::string_view name) override;
  void str(std::string_view text) override;
  void uint(uint64_t v) override;
  void null() override;

  void boolean(bool v);
  void sint(int64_t v);

  std::string text() const { return std::string(out_.bytes.begin(), out_.bytes.end()); }
  // The length of the text written (for a counting writer, of the text it would have held).
  size_t size() const { return out_.counting ? out_.count : out_.bytes.size(); }
  void reserve(size_t n) { out_.bytes.reserve(n); }
  // The text written, handed over without a copy.
  std::vector<uint8_t> take_bytes();

 private:
  struct Level {
    bool has_members = false;
    bool is_map = false;
  };
  void before_value();
  void open(char bracket, bool is_map);
  void close(char bracket);
  void newline_indent(size_t levels);
  void quoted(std::string_view s);

  struct Text {
    static constexpr size_t kPiece = 64 * 1024;
    std::vector<uint8_t> bytes;
    bool counting = false;
    size_t count = 0;
    Sink sink;
    Text& operator+=(char c) {
      if (counting) {
        ++count;
      } else {
        bytes.push_back(static_cast<uint8_t>(c));
        if (sink && bytes.size() >= kPiece) hand_over();
      }
      return *this;
    }
    Text& operator+=(std::string_view s) {
      if (counting) {
        count += s.size();
      } else {
        bytes.insert(bytes.end(), s.begin(), s.end());
        if (sink && bytes.size() >= kPiece) hand_over();
      }
      return *this;
    }
    void append(size_t n, char c) {
      if (counting) {
        count += n;
      } else {
        bytes.insert(bytes.end(), n, static_cast<uint8_t>(c));
        if (sink && bytes.size() >= kPiece) hand_over();
      }
    }
    void hand_over() {
      sink(bytes);
      bytes.clear();
    }
  };
  Text out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Parses exactly one JSON value filling all of `text` apart from surrounding spaces, tabs,
// line feeds and carriage returns. Strings must be UTF-8; integers are exact over the u64
// and i64 ranges; nesting is limited to kMaxDepth levels ("recursion limit exceeded"). A
// failure throws DecodeError whose message ends in " at line {} column {}". What `shape`
// says no reader looks at is checked as the rest, but left out of the tree; the elements of
// a streamed sequence go to `sink` when one is given.
Value parse(std::span<const uint8_t> text, const Shape* shape = nullptr,
            const ElementSink* sink = nullptr);
Value parse(std::string_view text, const Shape* shape = nullptr);

}  // namespace zerlo::wire::json
