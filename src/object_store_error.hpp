#pragma once

#include "tavrin/object_store/error.hpp"
#include "zerlo/error.hpp"

namespace zerlo {

// The object-store client's error as the store core passes it on: Error::ObjectStore with
// the client's own text, its not-found and already-exists kinds kept.
inline error::Error from_object_store(const tavrin::object_store::Error& e) {
  using Kind = tavrin::object_store::Error::Kind;
  error::IoKind kind = error::IoKind::Other;
  if (e.kind() == Kind::NotFound) kind = error::IoKind::NotFound;
  if (e.kind() == Kind::AlreadyExists) kind = error::IoKind::AlreadyExists;
  return error::Error::object_store(e.message(), kind);
}

}  // namespace zerlo
