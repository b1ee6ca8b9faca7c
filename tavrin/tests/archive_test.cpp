/*
 * Tests the archive writer and reader. They cover the layout of string fields, padding before
 * vectors, an empty vector at the end of a window, malformed string fields that must be refused,
 * UTF-8 validation, and a text write that fails without writing anything. Each case builds bytes
 * with Writer, compares them, and reads back through Reader where a value is expected.
 */
#include "tavrin/archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "archive_test_util.hpp"

namespace tavrin::archive {
namespace {
namespace ZERLO_TEST_FILE {

using testing::archive_failure;
using testing::error_of;

// An archive whose root is one string field.
ByteVec string_archive(const std::string& s) {
  // For strings of up to 16 bytes w.text writes nothing, as the byte counts in StringForms show;
  // the 16-byte root field follows any text.
  Writer w;
  const uint64_t text = w.text(s);
  const uint64_t root = w.reserve(kStringSize);
  w.put_string(root, s, text);
  return std::move(w).finish();
}

std::string read_root_string(const ByteVec& archive) {
  // check_string validates the field before read_string decodes it; any refusal surfaces as
  // error::Error.
  const Reader r(archive);
  Window w;
  const uint64_t root = r.root(kStringSize, w);
  r.check_string(w, root);
  return r.read_string(root);
}

TEST(ArchiveTest, StringForms) {
  struct Case {
    size_t len;
    size_t field;               // position of the string field
    std::vector<uint8_t> head;  // the field's first bytes
  };
  // Up to 16 bytes sit inline, padded with 0xFF. Longer text comes first, zero-padded to a
  // multiple of 8, so 17 bytes put the field at 24 and 100 at 104. The first word follows the
  // formula in StringRefusals: 17 gives 17 | 0x80 = 0x91; 64 gives 0x80, then 64 >> 6 = 1; 100
  // gives 36 | 0x80 = 0xA4, then 1.
  const Case cases[] = {
      {0, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {3, 0, {'a', 'a', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {16, 0, {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'}},
      {17, 24, {0x91, 0, 0, 0, 0, 0, 0, 0}},
      {64, 64, {0x80, 0x01, 0, 0, 0, 0, 0, 0}},
      {100, 104, {0xA4, 0x01, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const std::string s(c.len, 'a');
    const ByteVec b = string_archive(s);
    ASSERT_EQ(b.size(), c.field + 16) << c.len;
    EXPECT_EQ(ByteVec(b.begin() + c.field, b.begin() + c.field + 8), c.head) << c.len;
    if (c.len <= 16) {
      EXPECT_EQ(std::count(b.begin(), b.end(), 0xFF), static_cast<long>(16 - c.len)) << c.len;
    } else {
      // Text first, zero padding, then the field whose offset points back at the text.
      EXPECT_EQ(load_le<int64_t>(b.data() + c.field + 8), -static_cast<int64_t>(c.field));
      EXPECT_EQ(std::count(b.begin() + c.len, b.begin() + c.field, 0), c.field - c.len);
    }
    EXPECT_EQ(read_root_string(b), s) << c.len;
  }
}

TEST(ArchiveTest, PaddingBeforeVectors) {
  const uint8_t five[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  const std::vector<uint32_t> values = {1, 2};
  const std::vector<std::string> short_texts = {"a", ""};
  const std::vector<std::string> long_texts = {"seventeen bytes!!"};
  struct Case {
    const char* name;
    std::function<uint64_t(Writer&)> write;
    uint64_t pos;
    ByteVec prefix;  // the buffer up to `pos`
  };
  // After 5 written bytes, elements start at 8 behind three zero bytes, whether they are u32
  // values, inline strings or none at all.
  const Case cases[] = {
      {"u32 after 5 bytes",
       [&](Writer& w) { return w.scalars<uint32_t>(values); },
       8,
       {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0, 0, 0}},
      {"inline strings after 5 bytes",
       [&](Writer& w) { return w.strings(short_texts); },
       8,
       {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0, 0, 0}},
      {"empty vector after 5 bytes",
       [&](Writer& w) { return w.scalars<uint64_t>({}); },
       8,
       {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Writer w;
    w.bytes(five, 5);
    EXPECT_EQ(c.write(w), c.pos) << c.name;
    const ByteVec b = std::move(w).finish();
    EXPECT_EQ(ByteVec(b.begin(), b.begin() + c.pos), c.prefix) << c.name;
  }
  // In a vector of strings the empty text is 16 bytes of 0xFF, as anywhere else.
  Writer e;
  e.bytes(five, 5);
  ASSERT_EQ(e.strings(short_texts), 8u);
  const ByteVec eb = std::move(e).finish();
  EXPECT_EQ(eb[8], 'a');
  // "a" uses one byte of its 16, leaving 15 bytes of 0xFF, and the empty string adds 16 more: 31
  // in all.
  EXPECT_EQ(ByteVec(eb.begin() + 9, eb.end()), ByteVec(31, 0xFF));

  // Out-of-line texts come first; the padding follows them.
  Writer w;
  w.bytes(five, 5);
  EXPECT_EQ(w.strings(long_texts), 24u);
  const ByteVec b = std::move(w).finish();
  EXPECT_EQ(std::string(b.begin() + 5, b.begin() + 22), "seventeen bytes!!");
  EXPECT_EQ(ByteVec(b.begin() + 22, b.begin() + 24), ByteVec(2, 0));
  // The field is at 24, so its offset word at 32 is the text's position 5 minus 24, that is -19.
  EXPECT_EQ(load_le<int64_t>(b.data() + 32), 5 - 24);
}

// The reader must accept an empty vector whose element position equals the end of the root's
// window instead of lying inside it.
TEST(ArchiveTest, EmptyVectorAtTheWindowEnd) {
  Writer w;
  w.bytes(reinterpret_cast<const uint8_t*>("abcde"), 5);
  const uint64_t at = w.scalars<uint32_t>({});
  const uint64_t root = w.reserve(kVectorSize);
  w.put_vector(root, at, 0);
  const ByteVec b = std::move(w).finish();
  ASSERT_EQ(root, at);  // the elements' position is the end of the root's window
  const Reader r(b);
  Window win;
  const uint64_t pos = r.root(kVectorSize, win);
  const Extent e = r.check_scalars(win, pos, 4, 4);
  EXPECT_EQ(e.pos, 8u);
  EXPECT_EQ(e.count, 0u);
}

TEST(ArchiveTest, StringRefusals) {
  // 16 valid bytes in the out-of-line form are refused; 17 are read.
  auto out_of_line = [](uint64_t len, int64_t rel_delta) {
    Writer w;
    const std::string text(len, 'q');
    w.bytes(reinterpret_cast<const uint8_t*>(text.data()), len);
    const uint64_t root = w.reserve(kStringSize);
    // The low 6 bits of len go under 0x80 and the rest from bit 8 upward, as in the heads of
    // StringForms.
    w.put<uint64_t>(root, (len & 0x3F) | 0x80 | ((len >> 6) << 8));
    // rel_delta moves the offset off the text's true start at 0: 8 overlaps the field, -1 falls
    // before the archive.
    w.put<int64_t>(root + 8, -static_cast<int64_t>(root) + rel_delta);
    return std::move(w).finish();
  };
  EXPECT_EQ(read_root_string(out_of_line(17, 0)), std::string(17, 'q'));
  struct Case {
    const char* name;
    ByteVec archive;
  };
  ByteVec huge_offset = out_of_line(17, 0);
  // With 17 bytes of text the field sits at 24, so its offset word is at 32.
  store_le<int64_t>(huge_offset.data() + 24 + 8, INT64_MAX);
  ByteVec bad_inline = string_archive("ab");
  // The inline "ab" gets 0xC3 as its second byte, a lead byte followed only by 0xFF padding.
  bad_inline[1] = 0xC3;
  ByteVec huge_len = out_of_line(17, 0);
  // The length word at 24 gets every bit set except 0x40.
  store_le<uint64_t>(huge_len.data() + 24, UINT64_MAX & ~uint64_t{0x40});
  const Case cases[] = {
      {"16 bytes out of line", out_of_line(16, 0)},
      {"0 bytes out of line", out_of_line(0, 0)},
      {"text overlapping the field", out_of_line(17, 8)},
      {"text before the archive", out_of_line(17, -1)},
      {"offset near 2^63", huge_offset},
      {"length near 2^62", huge_len},
      {"inline text not UTF-8", bad_inline},
      {"archive shorter than its root", ByteVec(8, 0xFF)},
      {"length not a multiple of 8", ByteVec(20, 0xFF)},
  };
  for (const Case& c : cases) {
    // Every kind of malformed field must produce the same archive failure text.
    EXPECT_EQ(error_of([&] { read_root_string(c.archive); }).display(), archive_failure())
        << c.name;
  }
}

TEST(ArchiveTest, Utf8) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text, longer than eight", true},
      {"\xC3\xA9", true},          // é
      {"\xE2\x82\xAC", true},      // €
      {"\xF0\x9D\x84\x9E", true},  // U+1D11E
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {std::string("a\0b", 3), true},
      {"\xC0\x80", false},          // overlong
      {"\xE0\x80\x80", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xC3", false},              // truncated
      {"abcdefgh\xE2\x82", false},  // truncated after the fast path
      {"\x80", false},
      {"\xFF", false},
      {"\xC3\x28", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_utf8(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.valid)
        << ::testing::PrintToString(c.text);
  }
}

TEST(ArchiveTest, TextLimits) {
  Writer w;
  // A text the writer refuses must leave its position at 0, so nothing is written before the check
  // fails.
  EXPECT_EQ(error_of([&] { w.text("\xFF"); }).display(), archive_failure());
  EXPECT_EQ(w.pos(), 0u);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::archive
