/*
 * Gives stores a default create-only multipart upload: a head call checks for the object, and a
 * plain upload starts only on not-found.
 */
#include "tavrin/object_store/object_store.hpp"

namespace tavrin::object_store {

std::unique_ptr<MultipartUpload> ObjectStore::create_multipart_if_absent(const std::string& path) {
  try {
    head(path);
  } catch (const Error& e) {
    // Any error other than not-found is rethrown unchanged.
    if (e.is_not_found()) return create_multipart(path);
    throw;
  }
  throw Error::already_exists(path);
}

}  // namespace tavrin::object_store
