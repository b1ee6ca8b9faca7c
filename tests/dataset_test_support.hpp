#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/error.hpp"
#include "zerlo/schema/attr.hpp"
#include "zerlo/store.hpp"

namespace zerlo::testing {

namespace os = tavrin::object_store;

inline StoreConfig view_config(TypeMismatchPolicy policy) {
  return StoreConfig{policy, MetaFormat::Json, Codec::Lz4, Codec::Uncompressed, Codec::Zstd};
}

// A new store on `objects` with codec Lz4.
inline store::Zerlo new_store(const std::shared_ptr<os::MemoryStore>& objects,
                              TypeMismatchPolicy policy = TypeMismatchPolicy::Error) {
  return store::Zerlo::create(objects, "", view_config(policy));
}

inline store::Zerlo reopen(const std::shared_ptr<os::MemoryStore>& objects,
                           TypeMismatchPolicy policy = TypeMismatchPolicy::Error) {
  return store::Zerlo::open_with_config(objects, "", view_config(policy));
}

// Every object path under the root, sorted.
inline std::vector<std::string> paths(os::ObjectStore& objects) {
  std::vector<std::string> out;
  for (const os::ObjectMeta& m : objects.list("")) out.push_back(m.path);
  return out;
}

// The kind and message of the store error `f` throws.
inline std::pair<error::Error::Kind, std::string> error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const error::Error& e) {
    return {e.kind(), e.message()};
  }
  return {error::Error::Kind::Internal, "<no error>"};
}

// The file of array name `array`, opened or created.
inline array::FileHandle file_of(store::Zerlo& z, std::string_view array) {
  return z.cache()->get_or_insert(z.object_store(), array, z.codec())->get();
}

// Writes the buffered attributes into their files as a flush does (a placeholder entry
// where a dataset has none), leaving the buffer empty; nothing reaches storage.
inline void store_buffered_attrs(store::Zerlo& z) {
  std::vector<dataset::DrainedAttrs> drained =
      z.pending()->with([](dataset::PendingAttrs& p) { return p.drain_all(); });
  for (dataset::DrainedAttrs& pair : drained) {
    array::FileHandle file = file_of(z, pair.array);
    auto guard = file->write();
    if (guard->resolve_array_meta(pair.dataset) == nullptr) {
      guard->define_array_u8_owned(pair.dataset, {}, {}, std::nullopt, std::nullopt);
    }
    for (auto& [key, value] : pair.attrs) {
      guard->set_attribute(pair.dataset, key, schema::to_attribute_value(schema::Attr(*value)));
    }
  }
}

}  // namespace zerlo::testing
