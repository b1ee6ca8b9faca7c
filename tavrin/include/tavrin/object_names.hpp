#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/object_store/object_store.hpp"

namespace tavrin {

// The objects of one array file share a stem: the base path without its final ".tv" (the
// whole base path when it has none). Beside the base object "{stem}.tv" live the sidecars
// "{stem}.{n}.tv" (n = 1, 2, ...) and the statistics object "{stem}.stats".

// The stem of `base_path`.
std::string_view object_stem(std::string_view base_path);

// The object path of sidecar `n`: "{stem}.{n}.tv", n in plain decimal.
std::string sidecar_path(std::string_view base_path, uint32_t n);

// The object path of the statistics object: "{stem}.stats".
std::string stats_path(std::string_view base_path);

// A sidecar found in a listing: its number and its object path as listed.
struct SidecarObject {
  uint32_t number = 0;
  std::string path;

  friend bool operator==(const SidecarObject&, const SidecarObject&) = default;
};

// The sidecar number that `path` carries as an object beside the stem `stem`, or 0 when the
// path is no sidecar of it. A sidecar path is the stem, ".", a number text and ".tv": the
// number text is an optional "+" followed by one or more ASCII digits (leading zeros allowed)
// whose value lies in 1 ..= 4294967295.
uint32_t sidecar_number(std::string_view stem, std::string_view path);

// Every sidecar of the file at `base_path` (which must end with ".tv", else Error::Storage
// "path must end with .tv"), from one listing of the base path's parent prefix (the whole
// store when the path has no "/"). Sorted by number, stably: sidecars of equal number keep
// the listing's order. A failed listing is Error::Storage with the client's text. A store
// that offers no listing (its error of kind Unsupported) is probed instead: sidecars 1, 2, ...
// with one head each, up to the first absent one.
std::vector<SidecarObject> discover_sidecars_store(
    const std::shared_ptr<object_store::ObjectStore>& store, std::string_view base_path);

}  // namespace tavrin
