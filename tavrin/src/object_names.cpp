/*
 * Derives the names of a ".tv" object's sidecars and stats file from its stem, reads sidecar
 * numbers back out of paths, and finds the sidecars a store holds for a base path. list_sidecars
 * lists the directory above the base path, keeps the paths that sidecar_number accepts, and orders
 * them by number. Where the store's listing is Unsupported it probes numbered heads instead. Every
 * other store failure becomes Error::Storage. discover_sidecars_store first requires the base path
 * to end in ".tv".
 */
#include "tavrin/object_names.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "object_listing.hpp"
#include "tavrin/error.hpp"

namespace tavrin {

namespace {

constexpr std::string_view kExtension = ".tv";

bool ends_with_tv(std::string_view base_path) { return base_path.ends_with(kExtension); }

// The listing prefix of a base path: everything before its last "/", or the whole store.
std::string listing_prefix(std::string_view base_path) {
  const size_t slash = base_path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(base_path.substr(0, slash));
}

}  // namespace

// Only one trailing ".tv" is stripped, and a path without it is its own stem, so "a/b.tv" and
// "a/b" share their sidecars.
std::string_view object_stem(std::string_view base_path) {
  return ends_with_tv(base_path) ? base_path.substr(0, base_path.size() - kExtension.size())
                                 : base_path;
}

// sidecar_path("a/b.tv", 3) gives "a/b.3.tv"; a number of 0 yields a path that sidecar_number
// rejects.
std::string sidecar_path(std::string_view base_path, uint32_t n) {
  std::string out(object_stem(base_path));
  out += '.';
  out += std::to_string(n);
  out += kExtension;
  return out;
}

std::string stats_path(std::string_view base_path) {
  std::string out(object_stem(base_path));
  out += ".stats";
  return out;
}

// Gives 0 for any path that is not the stem, ".", decimal digits and ".tv", so 0 doubles as "no
// sidecar". For stem "a/b", path "a/b.12.tv" gives 12. A leading "+" or zeros are accepted, so
// "a/b.+7.tv" and "a/b.007.tv" both give 7.
uint32_t sidecar_number(std::string_view stem, std::string_view path) {
  if (path.size() <= stem.size() || !path.starts_with(stem) || path[stem.size()] != '.') return 0;
  const std::string_view rest = path.substr(stem.size() + 1);
  const size_t dot = rest.rfind('.');
  // With rfind, "a/b.1.2.tv" leaves the digits "1.2", which the loop rejects at the dot.
  if (dot == std::string_view::npos || rest.substr(dot + 1) != "tv") return 0;
  std::string_view digits = rest.substr(0, dot);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the value never overflows; anything above 4294967295 gives 0.
    if (value > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return static_cast<uint32_t>(value);
}

namespace {

// The sidecars of `stem` on a store that offers no listing: numbers 1, 2, ... probed with one
// head each up to the first that is absent.
std::vector<SidecarObject> probe_sidecars(object_store::ObjectStore& store, std::string_view stem) {
  std::vector<SidecarObject> out;
  // Stops at the first absent number, or at wraparound to 0.
  for (uint32_t n = 1; n != 0; ++n) {
    std::string path(stem);
    path += "." + std::to_string(n) + ".tv";
    try {
      store.head(path);
    } catch (const object_store::Error& e) {
      if (e.is_not_found()) break;
      throw error::Error::storage(e.message());
    }
    out.push_back(SidecarObject{n, std::move(path)});
  }
  return out;
}

}  // namespace

std::vector<SidecarObject> list_sidecars(const std::shared_ptr<object_store::ObjectStore>& store,
                                         std::string_view base_path) {
  const std::string_view stem = object_stem(base_path);
  std::vector<object_store::ObjectMeta> listed;
  try {
    // "a/b.tv" lists "a"; a base path without "/" lists the whole store.
    listed = store->list(listing_prefix(base_path));
  } catch (const object_store::Error& e) {
    if (e.kind() != object_store::Error::Kind::Unsupported) {
      throw error::Error::storage(e.message());
    }
    return probe_sidecars(*store, stem);
  }
  // Pairs of equal number keep the listing's order: the sort breaks ties by listing position.
  std::vector<std::pair<SidecarObject, size_t>> found;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (const uint32_t n = sidecar_number(stem, listed[i].path); n != 0) {
      found.emplace_back(SidecarObject{n, std::move(listed[i].path)}, i);
    }
  }
  // Paths such as "x.7.tv" and "x.07.tv" share a number, so listing position decides their order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first.number != b.first.number ? a.first.number < b.first.number : a.second < b.second;
  });
  std::vector<SidecarObject> out;
  out.reserve(found.size());
  for (auto& [sidecar, position] : found) out.push_back(std::move(sidecar));
  return out;
}

std::vector<SidecarObject> discover_sidecars_store(
    const std::shared_ptr<object_store::ObjectStore>& store, std::string_view base_path) {
  if (!ends_with_tv(base_path)) throw error::Error::storage("path must end with .tv");
  return list_sidecars(store, base_path);
}

}  // namespace tavrin
