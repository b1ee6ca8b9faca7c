#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace tavrin::object_store {

// The one error of every object-store client operation. `kind()` tells an absent object
// (NotFound) from a refused path and from every other failure; what() is the display text.
class Error : public std::exception {
 public:
  enum class Kind : uint8_t {
    // Anything else: I/O, transport, a remote store's refusal, an invalid range, a failed upload.
    Generic = 0,
    // No object at the path.
    NotFound = 1,
    // An object exists where the operation required none.
    AlreadyExists = 2,
    // The path (or prefix) is not a valid object path for this store.
    InvalidPath = 3,
    // The store does not offer this kind of request: a plain web server that answers no
    // listing, or no ranged read. Nothing about the objects follows from it.
    Unsupported = 4,
    // The object at the path is not the version the operation was tied to.
    Changed = 5,
    // The system refused this process access to a local file or directory (EACCES, EPERM):
    // one it may not open, list, search or write.
    Denied = 6,
  };

  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // "object not found: {path}"
  static Error not_found(const std::string& path);
  // "invalid object path \"{path}\": {reason}", control bytes of the path shown as \xNN.
  static Error invalid_path(const std::string& path, const std::string& reason);
  // "object already exists: {path}"
  static Error already_exists(const std::string& path);
  static Error generic(std::string message) { return Error(Kind::Generic, std::move(message)); }

  Kind kind() const { return kind_; }
  bool is_not_found() const { return kind_ == Kind::NotFound; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace tavrin::object_store
