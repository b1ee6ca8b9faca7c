#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "tavrin/error.hpp"

namespace zerlo::error {

// The kind of an operating-system or object-store failure, as far as callers tell them apart.
enum class IoKind : uint8_t {
  NotFound = 0,
  AlreadyExists = 1,
  PermissionDenied = 2,
  Other = 3,
};

// The kind of an errno value: ENOENT NotFound, EEXIST AlreadyExists, EACCES/EPERM
// PermissionDenied, anything else Other.
IoKind io_kind_from_errno(int os_errno);

// The one error of every store-core operation, thrown as an exception. kind() is the fixed
// variant number callers dispatch on; what() is the rendered message.
class Error : public std::exception {
 public:
  enum class Kind : uint8_t {
    DatasetNotFound = 0,
    DatasetExists = 1,
    ArrayNotFound = 2,
    ArrayExists = 3,
    InvalidName = 4,
    TypeMismatch = 5,
    CorruptMeta = 6,
    CorruptPruningIndex = 7,
    Internal = 8,
    ArrayFormat = 9,
    Io = 10,
    UnsupportedVersion = 11,
    MetaJson = 12,
    MetaEncode = 13,
    MetaDecode = 14,
    MetaLz4 = 15,
    ObjectStore = 16,
  };

  static Error dataset_not_found(std::string name);
  static Error dataset_exists(std::string name);
  static Error array_not_found(std::string name);
  static Error array_exists(std::string name);
  static Error invalid_name(std::string name);
  // Texts in message order: the name, the existing type, the new type.
  static Error type_mismatch(std::string name, std::string existing, std::string incoming);
  static Error corrupt_meta(std::string text);
  static Error corrupt_pruning_index(std::string text);
  static Error internal(std::string text);
  // Wraps an array-file error whole; its message follows the prefix unchanged.
  static Error array_format(tavrin::error::Error inner);
  // An operating-system or stream-compression failure; `os_errno` is 0 when none applies.
  static Error io(IoKind kind, std::string message, int os_errno = 0);
  // An errno-based failure: the kind follows the errno, the message is `context` followed by
  // ": " and the system's text for the errno (or only the system's text when empty).
  static Error io_errno(int os_errno, const std::string& context);
  static Error unsupported_version(uint32_t found, uint32_t supported);
  // The JSON reader's or writer's, the MessagePack writer's and reader's, and the LZ4 block
  // decoder's own error texts.
  static Error meta_json(std::string text);
  static Error meta_encode(std::string text);
  static Error meta_decode(std::string text);
  static Error meta_lz4(std::string text);
  // The object-store client's error; `kind` NotFound is the only one meaning "absent".
  static Error object_store(std::string text, IoKind kind = IoKind::Other);

  Kind kind() const { return kind_; }
  uint8_t number() const { return static_cast<uint8_t>(kind_); }
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

  // The text payload (a name, a description, or a wrapped component's message); for
  // TypeMismatch the name; empty for UnsupportedVersion. For ArrayFormat the inner message.
  const std::string& text() const { return text_; }
  // TypeMismatch only: printed existing and new types.
  const std::string& existing_type() const { return existing_; }
  const std::string& new_type() const { return incoming_; }
  // UnsupportedVersion only.
  uint32_t found_version() const { return found_version_; }
  uint32_t supported_version() const { return supported_version_; }
  // Io and ObjectStore only (Other elsewhere).
  IoKind io_kind() const { return io_kind_; }
  int os_errno() const { return os_errno_; }
  // ArrayFormat only; null elsewhere.
  const tavrin::error::Error* array_format_error() const { return inner_ ? &*inner_ : nullptr; }

 private:
  Error(Kind kind, std::string text, std::string message);

  Kind kind_;
  std::string text_;
  std::string message_;
  std::string existing_;
  std::string incoming_;
  uint32_t found_version_ = 0;
  uint32_t supported_version_ = 0;
  IoKind io_kind_ = IoKind::Other;
  int os_errno_ = 0;
  std::optional<tavrin::error::Error> inner_;
};

}  // namespace zerlo::error
