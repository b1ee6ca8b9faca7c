/*
 * Builds the store errors that name an object path, passing the path through printable_path before
 * it goes into the message.
 */
#include "tavrin/object_store/error.hpp"

#include "tavrin/object_store/path.hpp"

namespace tavrin::object_store {

Error Error::not_found(const std::string& path) {
  return Error(Kind::NotFound, "object not found: " + printable_path(path));
}

Error Error::already_exists(const std::string& path) {
  return Error(Kind::AlreadyExists, "object already exists: " + printable_path(path));
}

Error Error::invalid_path(const std::string& path, const std::string& reason) {
  return Error(Kind::InvalidPath,
               "invalid object path \"" + printable_path(path) + "\": " + reason);
}

}  // namespace tavrin::object_store
