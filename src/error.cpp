/*
 * Builds the store's error values. Each named constructor composes a rendered message from a fixed
 * prefix plus the caller's text, keeps the raw text separately, and tags the result with a Kind.
 * Some constructors also fill kind-specific fields: the I/O category and OS errno, the two type
 * names of a mismatch, the version pair, or a wrapped tavrin error. io_errno turns an errno into
 * an I/O error by way of io_kind_from_errno and strerror.
 */
#include "zerlo/error.hpp"

#include <cerrno>
#include <cstring>

namespace zerlo::error {

// Only ENOENT, EEXIST, EACCES and EPERM get their own categories; any other errno, zero included,
// becomes Other.
IoKind io_kind_from_errno(int os_errno) {
  switch (os_errno) {
    case ENOENT:
      return IoKind::NotFound;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EACCES:
    // EACCES and EPERM share one category, so the kind alone cannot tell them apart; io_errno
    // still keeps the raw value in os_errno_.
    case EPERM:
      return IoKind::PermissionDenied;
    default:
      return IoKind::Other;
  }
}

Error::Error(Kind kind, std::string text, std::string message)
    : kind_(kind), text_(std::move(text)), message_(std::move(message)) {}

// The message is composed from name before name is moved into the text field; the same order holds
// in every factory below, since reversing it would read a moved-from string.
Error Error::dataset_not_found(std::string name) {
  std::string message = "dataset not found: " + name;
  return Error(Kind::DatasetNotFound, std::move(name), std::move(message));
}

Error Error::dataset_exists(std::string name) {
  std::string message = "dataset already exists: " + name;
  return Error(Kind::DatasetExists, std::move(name), std::move(message));
}

Error Error::array_not_found(std::string name) {
  std::string message = "array not found: " + name;
  return Error(Kind::ArrayNotFound, std::move(name), std::move(message));
}

Error Error::array_exists(std::string name) {
  std::string message = "array already exists: " + name;
  return Error(Kind::ArrayExists, std::move(name), std::move(message));
}

Error Error::invalid_name(std::string name) {
  std::string message =
      "invalid name '" + name + "': must be non-empty, no '/', no '..', no leading '_'";
  return Error(Kind::InvalidName, std::move(name), std::move(message));
}

// The two type names are kept as fields as well as in the message. They are set after construction
// because the constructor only takes kind, text and message.
Error Error::type_mismatch(std::string name, std::string existing, std::string incoming) {
  std::string message = "type mismatch for " + name + ": existing type " + existing +
                        " cannot merge with " + incoming +
                        " (widening is only allowed within numeric types or between string and "
                        "timestamp)";
  Error e(Kind::TypeMismatch, std::move(name), std::move(message));
  e.existing_ = std::move(existing);
  e.incoming_ = std::move(incoming);
  return e;
}

Error Error::corrupt_meta(std::string text) {
  std::string message = "corrupt store metadata: " + text;
  return Error(Kind::CorruptMeta, std::move(text), std::move(message));
}

Error Error::corrupt_pruning_index(std::string text) {
  std::string message = "corrupt or stale pruning index: " + text;
  return Error(Kind::CorruptPruningIndex, std::move(text), std::move(message));
}

Error Error::internal(std::string text) {
  std::string message = "internal error: " + text;
  return Error(Kind::Internal, std::move(text), std::move(message));
}

// Text and message both come from inner.display(), and the inner error itself is stored as well,
// so its details stay reachable from the wrapper.
Error Error::array_format(tavrin::error::Error inner) {
  std::string text = inner.display();
  std::string message = "tavrin error: " + text;
  Error e(Kind::ArrayFormat, std::move(text), std::move(message));
  e.inner_.emplace(std::move(inner));
  return e;
}

// The caller's message becomes the unprefixed text field, while the rendered message gains the
// "I/O error: " prefix; os_errno is stored exactly as given.
Error Error::io(IoKind kind, std::string message, int os_errno) {
  std::string rendered = "I/O error: " + message;
  Error e(Kind::Io, std::move(message), std::move(rendered));
  e.io_kind_ = kind;
  e.os_errno_ = os_errno;
  return e;
}

// With ENOENT and context "open meta", the text is "open meta: " followed by strerror's
// description, and the kind is NotFound. An empty context leaves only strerror's text.
Error Error::io_errno(int os_errno, const std::string& context) {
  std::string text = std::strerror(os_errno);
  if (!context.empty()) text = context + ": " + text;
  return io(io_kind_from_errno(os_errno), std::move(text), os_errno);
}

Error Error::unsupported_version(uint32_t found, uint32_t supported) {
  std::string message = "unsupported store format version " + std::to_string(found) +
                        "; this zerlo reads version " + std::to_string(supported) +
                        " (store written by an older zerlo \u2014 re-export it to upgrade)";
  // The text field is empty here; the two versions live only in the numeric fields and the
  // message.
  Error e(Kind::UnsupportedVersion, "", std::move(message));
  e.found_version_ = found;
  e.supported_version_ = supported;
  return e;
}

Error Error::meta_json(std::string text) {
  std::string message = "metadata error: " + text;
  return Error(Kind::MetaJson, std::move(text), std::move(message));
}

Error Error::meta_encode(std::string text) {
  std::string message = "metadata encode error: " + text;
  return Error(Kind::MetaEncode, std::move(text), std::move(message));
}

Error Error::meta_decode(std::string text) {
  std::string message = "metadata decode error: " + text;
  return Error(Kind::MetaDecode, std::move(text), std::move(message));
}

Error Error::meta_lz4(std::string text) {
  std::string message = "metadata lz4 decompress error: " + text;
  return Error(Kind::MetaLz4, std::move(text), std::move(message));
}

// Carries an IoKind like io(), but leaves os_errno_ untouched.
Error Error::object_store(std::string text, IoKind kind) {
  std::string message = "object store error: " + text;
  Error e(Kind::ObjectStore, std::move(text), std::move(message));
  e.io_kind_ = kind;
  return e;
}

}  // namespace zerlo::error
