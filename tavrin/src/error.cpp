/*
 * Builds each error through a factory that sets its kind, its text and a display line made once
 * from a prefix and that text. Each factory also keeps per-kind extras: the errno for I/O, the
 * block id, or both DTypes for a mismatch. debug() renders the same errors in a structured form
 * with quoted text. Out of memory is an I/O error whose errno is ENOMEM, which cannot_allocate
 * produces with a size given in bytes and in decimal units.
 */
#include "tavrin/error.hpp"

#include <cerrno>
#include <cstdio>
#include <iterator>

namespace tavrin::error {

namespace {

// Escapes only quote and backslash: a"b\c becomes "a\"b\\c".
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// "3.2 GB": `bytes` in decimal units, one decimal kept.
std::string decimal_size(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // Moving up at 999.95 rather than 1000 keeps one-decimal rounding from printing 1000.0: 999,960
  // bytes give 999.96 kB, then 1.0 MB. 3,200,000,000 bytes give 3.2 GB, and the largest u64 ends
  // in EB.
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace

const char* const Error::kArchiveFailure =
    "failed without error information; enable detailed archive checks to get more";

Error::Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

Error Error::io(std::string message, int os_errno) {
  Error e(Kind::Io, std::move(message));
  e.os_errno_ = os_errno;
  e.display_ = "I/O error: " + e.text_;
  return e;
}

Error Error::cannot_allocate(uint64_t bytes, std::string_view what) {
  // Below 1000 bytes the plain count is repeated: 512 gives "512 bytes (512 B)", while 1500 gives
  // "1500 bytes (1.5 kB)".
  std::string size = std::to_string(bytes) + " bytes (" +
                     (bytes >= 1000 ? decimal_size(bytes) : std::to_string(bytes) + " B") + ")";
  return io("cannot allocate " + size + " for " + std::string(what), ENOMEM);
}

bool Error::out_of_memory() const { return kind_ == Kind::Io && os_errno_ == ENOMEM; }

Error Error::serialization(std::string text) {
  Error e(Kind::Serialization, std::move(text));
  e.display_ = "serialization error: " + e.text_;
  return e;
}

Error Error::invalid_footer(std::string text) {
  Error e(Kind::InvalidFooter, std::move(text));
  e.display_ = "invalid footer: " + e.text_;
  return e;
}

Error Error::array_not_found(std::string name) {
  Error e(Kind::ArrayNotFound, std::move(name));
  e.display_ = "array not found: " + e.text_;
  return e;
}

Error Error::block_out_of_range(uint32_t block_id) {
  // Its text stays empty; the id lives in block_id_ and in the display.
  Error e(Kind::BlockOutOfRange, "");
  e.block_id_ = block_id;
  e.display_ = "block out of range: " + std::to_string(block_id);
  return e;
}

Error Error::codec(std::string text) {
  Error e(Kind::Codec, std::move(text));
  e.display_ = "codec error: " + e.text_;
  return e;
}

Error Error::storage(std::string text) {
  Error e(Kind::Storage, std::move(text));
  e.display_ = "storage error: " + e.text_;
  return e;
}

Error Error::array_already_exists(std::string name) {
  Error e(Kind::ArrayAlreadyExists, std::move(name));
  e.display_ = "array already exists: " + e.text_;
  return e;
}

Error Error::dtype_mismatch(DType expected, DType actual) {
  Error e(Kind::DTypeMismatch, "");
  // The display is built before both types are moved into the shared pointers.
  e.display_ = "dtype mismatch: expected " + expected.debug() + ", got " + actual.debug();
  e.expected_ = std::make_shared<const DType>(std::move(expected));
  e.actual_ = std::make_shared<const DType>(std::move(actual));
  return e;
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + quoted(text_) + ")";
    case Kind::Serialization:
      return "Serialization(" + quoted(text_) + ")";
    case Kind::InvalidFooter:
      return "InvalidFooter(" + quoted(text_) + ")";
    case Kind::Codec:
      return "Codec(" + quoted(text_) + ")";
    case Kind::Storage:
      return "Storage(" + quoted(text_) + ")";
    case Kind::ArrayNotFound:
      return "ArrayNotFound { name: " + quoted(text_) + " }";
    case Kind::ArrayAlreadyExists:
      return "ArrayAlreadyExists { name: " + quoted(text_) + " }";
    case Kind::BlockOutOfRange:
      return "BlockOutOfRange { block_id: " + std::to_string(block_id_) + " }";
    case Kind::DTypeMismatch:
      // expected_ and actual_ are set only by dtype_mismatch, the one factory of this kind.
      return "DTypeMismatch { expected: " + expected_->debug() + ", actual: " + actual_->debug() +
             " }";
  }
  return "";
}

}  // namespace tavrin::error
