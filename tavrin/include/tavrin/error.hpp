#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "tavrin/dtype.hpp"

namespace tavrin::error {

// The one error of every array-file operation, thrown as an exception. what() is the
// displayed text ("codec error: ..."); debug() the variant-and-payload form.
class Error : public std::exception {
 public:
  enum class Kind : uint8_t {
    Io = 0,
    Serialization = 1,
    InvalidFooter = 2,
    ArrayNotFound = 3,
    BlockOutOfRange = 4,
    Codec = 5,
    Storage = 6,
    ArrayAlreadyExists = 7,
    DTypeMismatch = 8,
  };

  // An operating-system failure; `os_errno` is 0 when no errno applies.
  static Error io(std::string message, int os_errno = 0);
  // Memory that could not be had: Io of ENOMEM, "cannot allocate 3200000000 bytes (3.2 GB) for
  // {what}", `what` naming what the memory was for ("chunk [0, 0]").
  static Error cannot_allocate(uint64_t bytes, std::string_view what);
  static Error serialization(std::string text);
  static Error invalid_footer(std::string text);
  static Error array_not_found(std::string name);
  static Error block_out_of_range(uint32_t block_id);
  static Error codec(std::string text);
  static Error storage(std::string text);
  static Error array_already_exists(std::string name);
  static Error dtype_mismatch(DType expected, DType actual);

  // The archive reader's fixed failure text carried by every Serialization failure of
  // validation or decoding.
  static const char* const kArchiveFailure;

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const { return display_; }
  std::string debug() const;

  // The payload text (Io message, Serialization/InvalidFooter/Codec/Storage text, or the
  // array name); empty for BlockOutOfRange and DTypeMismatch.
  const std::string& text() const { return text_; }
  int os_errno() const { return os_errno_; }
  // Whether this tells of memory that could not be had (Io of ENOMEM).
  bool out_of_memory() const;
  uint32_t block_id() const { return block_id_; }
  // Present only for DTypeMismatch.
  const DType* expected() const { return expected_.get(); }
  const DType* actual() const { return actual_.get(); }

 private:
  Error(Kind kind, std::string text);

  Kind kind_;
  std::string text_;
  std::string display_;
  int os_errno_ = 0;
  uint32_t block_id_ = 0;
  std::shared_ptr<const DType> expected_;
  std::shared_ptr<const DType> actual_;
};

}  // namespace tavrin::error
