/*
 * These tests pin the error and naming contract. Each Error factory must give a fixed kind number
 * and exact message text, and its accessors must return the values it was built from. The printed
 * names and numeric values of the config enums are checked, along with the size of StoreConfig.
 * Two name validators are tested: a general one and a stricter one for array names. Each is given
 * sample names that it must refuse with InvalidName or must accept.
 */
#include "zerlo/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "zerlo/config.hpp"
#include "zerlo/name.hpp"

namespace zerlo {
namespace {
namespace ZERLO_TEST_FILE {

using error::Error;
using error::IoKind;
using Kind = Error::Kind;

// The numbers follow the table's order from 0 to 16. Inserting a kind in the middle shifts every
// later number and fails these cases, as does any change of wording.
TEST(ErrorTest, MessagesAndNumbers) {
  struct Case {
    Error error;
    int number;
    const char* message;
  };
  const Case cases[] = {
      {Error::dataset_not_found("ds"), 0, "dataset not found: ds"},
      {Error::dataset_exists("ds"), 1, "dataset already exists: ds"},
      {Error::array_not_found("temp"), 2, "array not found: temp"},
      {Error::array_exists("temp"), 3, "array already exists: temp"},
      {Error::invalid_name(""), 4,
       "invalid name '': must be non-empty, no '/', no '..', no leading '_'"},
      {Error::type_mismatch("temp", "Float64", "String"), 5,
       "type mismatch for temp: existing type Float64 cannot merge with String (widening is "
       "only allowed within numeric types or between string and timestamp)"},
      {Error::corrupt_meta("dataset 'a' references schema index 1 of 1"), 6,
       "corrupt store metadata: dataset 'a' references schema index 1 of 1"},
      {Error::corrupt_pruning_index("epoch 3 != 4"), 7,
       "corrupt or stale pruning index: epoch 3 != 4"},
      {Error::internal("task cancelled"), 8, "internal error: task cancelled"},
      {Error::array_format(tavrin::error::Error::block_out_of_range(7)), 9,
       "tavrin error: block out of range: 7"},
      {Error::io(IoKind::Other, "incomplete frame"), 10, "I/O error: incomplete frame"},
      {Error::unsupported_version(0, 3), 11,
       "unsupported store format version 0; this zerlo reads version 3 (store written by an "
       "older zerlo \xE2\x80\x94 re-export it to upgrade)"},
      {Error::meta_json("expected value at line 1 column 1"), 12,
       "metadata error: expected value at line 1 column 1"},
      {Error::meta_encode("too long"), 13, "metadata encode error: too long"},
      {Error::meta_decode("depth limit exceeded"), 14,
       "metadata decode error: depth limit exceeded"},
      {Error::meta_lz4("expected another byte, found none"), 15,
       "metadata lz4 decompress error: expected another byte, found none"},
      {Error::object_store("boom"), 16, "object store error: boom"},
  };
  for (const auto& c : cases) {
    // The expected message is streamed along so that a failing number shows which case it belongs
    // to.
    EXPECT_EQ(c.error.number(), c.number) << c.message;
    EXPECT_STREQ(c.error.what(), c.message);
  }
}

TEST(ErrorTest, Payloads) {
  Error mismatch = Error::type_mismatch("temp", "Float64", "String");
  EXPECT_EQ(mismatch.kind(), Kind::TypeMismatch);
  EXPECT_EQ(mismatch.text(), "temp");
  EXPECT_EQ(mismatch.existing_type(), "Float64");
  EXPECT_EQ(mismatch.new_type(), "String");

  Error version = Error::unsupported_version(2, 3);
  EXPECT_EQ(version.found_version(), 2u);
  EXPECT_EQ(version.supported_version(), 3u);

  Error wrapped = Error::array_format(tavrin::error::Error::codec("bad block"));
  // ASSERT stops the test here, so the dereferences below never touch a null pointer.
  ASSERT_NE(wrapped.array_format_error(), nullptr);
  EXPECT_EQ(wrapped.array_format_error()->kind(), tavrin::error::Error::Kind::Codec);
  EXPECT_EQ(wrapped.array_format_error()->display(), "codec error: bad block");
  // Only errors built by array_format carry a wrapped error; every other kind answers nullptr.
  EXPECT_EQ(Error::internal("x").array_format_error(), nullptr);

  // io_errno maps the errno to an IoKind: EEXIST gives AlreadyExists, ENOENT gives NotFound, and
  // others such as EIO give Other. The message puts the context first, then ": ", then the text
  // for the errno.
  Error exists = Error::io_errno(EEXIST, "creating /tmp/s");
  EXPECT_EQ(exists.kind(), Kind::Io);
  EXPECT_EQ(exists.io_kind(), IoKind::AlreadyExists);
  EXPECT_EQ(exists.os_errno(), EEXIST);
  EXPECT_EQ(exists.message(), "I/O error: creating /tmp/s: File exists");
  EXPECT_EQ(Error::io_errno(ENOENT, "").io_kind(), IoKind::NotFound);
  EXPECT_EQ(Error::io_errno(EIO, "").io_kind(), IoKind::Other);
  // object_store accepts an explicit IoKind, so a missing object can report NotFound instead of
  // the default.
  EXPECT_EQ(Error::object_store("gone", IoKind::NotFound).io_kind(), IoKind::NotFound);
}

TEST(ConfigTest, PrintedNames) {
  EXPECT_STREQ(printed_name(Codec::Zstd), "Zstd");
  EXPECT_STREQ(printed_name(Codec::Lz4), "Lz4");
  EXPECT_STREQ(printed_name(Codec::Uncompressed), "Uncompressed");
  EXPECT_STREQ(printed_name(MetaFormat::Json), "Json");
  EXPECT_STREQ(printed_name(MetaFormat::MsgPack), "MsgPack");
  EXPECT_STREQ(printed_name(TypeMismatchPolicy::Warn), "Warn");
  EXPECT_STREQ(printed_name(TypeMismatchPolicy::Error), "Error");
  // The numeric values of the enumerators are pinned along with their names. StoreConfig is pinned
  // at 5 bytes, so adding a field or widening an enum fails here.
  EXPECT_EQ(static_cast<int>(Codec::Uncompressed), 2);
  EXPECT_EQ(static_cast<int>(MetaFormat::MsgPack), 1);
  EXPECT_EQ(static_cast<int>(TypeMismatchPolicy::Error), 1);
  EXPECT_EQ(sizeof(StoreConfig), 5u);
}

TEST(NameTest, Rule) {
  // Refused here: the empty name, any leading '_', any '/' anywhere, and the whole names "." and
  // "..".
  const char* refused[] = {"", "_global", "_x", "_", "a/b", "/", "a/", "/a", ".", ".."};
  for (const char* name : refused) {
    try {
      validate_name(name);
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Kind::InvalidName);
      // text() holds the rejected name exactly as given, even when it is empty.
      EXPECT_EQ(e.text(), name);
      EXPECT_EQ(e.message(), std::string("invalid name '") + name +
                                 "': must be non-empty, no '/', no '..', no leading '_'");
    }
  }
  // Dots are refused only as the whole name "." or "..". Names like "...", "a..b" and "..x" pass,
  // as do a backslash, a lone space and multi-byte UTF-8.
  const char* accepted[] = {"x_",   "a_b", "global_",          "...",
                            "a..b", "..x", ".hidden",          "a.b",
                            "a\\b", " ",   "\xC3\xA9t\xC3\xA9"};
  for (const char* name : accepted) EXPECT_NO_THROW(validate_name(name)) << name;
}

TEST(NameTest, ArrayRule) {
  // Array names also refuse the reserved store file names, the temp-file prefix followed by a
  // tail, control bytes and names longer than 255 bytes. The NUL case is built with an explicit
  // length of 3, so it is not cut at the NUL.
  const std::string refused[] = {"",
                                 "_x",
                                 "a/b",
                                 "..",
                                 "zerlo.json",
                                 "zerlo.json.zst",
                                 "zerlo.json.lz4",
                                 "zerlo.msgpack",
                                 "zerlo.msgpack.zst",
                                 "zerlo.msgpack.lz4",
                                 "pruning.idx",
                                 ".tavrin-tmp-0123456789abcdef",
                                 std::string("a\0b", 3),
                                 "a\nb",
                                 "tab\there",
                                 "del\x7f",
                                 std::string(256, 'n')};
  for (const std::string& name : refused) {
    try {
      validate_array_name(name);
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Kind::InvalidName);
      EXPECT_EQ(e.text(), name);
    }
  }
  // These near misses must pass: other suffixes, a different case ("Zerlo.JSON") and the bare temp
  // prefix with no tail. Exactly 255 bytes is the longest name accepted.
  const std::string accepted[] = {"temperature",      "zerlo",        "zerlo.json.gz",
                                  "pruning",          "pruning.idx2", "Zerlo.JSON",
                                  ".tavrin-tmp",      "data.tv",      std::string(255, 'n'),
                                  "\xC3\xA9t\xC3\xA9"};
  for (const std::string& name : accepted) {
    EXPECT_NO_THROW(validate_array_name(name)) << name;
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo
