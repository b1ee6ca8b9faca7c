/*
 * Gives a decoded index footer a lookup by column key, and keeps at most one such directory for
 * reuse. IndexDirectory sorts the positions of the footer's columns by key once, at construction,
 * and find searches that order. DirectoryCache holds one shared directory behind a lock. It hands
 * that directory out only to a caller that asks for the same non-empty tag and object size.
 */
#include "zerlo/pruning/directory.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <utility>

namespace zerlo::pruning {
namespace {

bool key_less(const ColumnKey& a, const ColumnKey& b) {
  return std::tie(a.kind, a.name, a.key) < std::tie(b.kind, b.name, b.key);
}

}  // namespace

IndexDirectory::IndexDirectory(IndexFooter footer, uint64_t object_size, std::string tag)
    : footer_(std::move(footer)), object_size_(object_size), tag_(std::move(tag)) {
  by_key_.resize(footer_.columns.size());
  std::iota(by_key_.begin(), by_key_.end(), size_t{0});
  // The stable sort keeps entries with equal keys in file order. find takes the lower bound, so it
  // returns the first of them, as a linear scan would.
  std::stable_sort(by_key_.begin(), by_key_.end(), [this](size_t a, size_t b) {
    return key_less(footer_.columns[a].key, footer_.columns[b].key);
  });
}

const ColumnDirEntry* IndexDirectory::find(const ColumnKey& key) const {
  const auto it = std::lower_bound(
      by_key_.begin(), by_key_.end(), key,
      [this](size_t i, const ColumnKey& k) { return key_less(footer_.columns[i].key, k); });
  if (it == by_key_.end() || !(footer_.columns[*it].key == key)) return nullptr;
  return &footer_.columns[*it];
}

std::shared_ptr<const IndexDirectory> DirectoryCache::find(const std::string& tag, uint64_t size) {
  if (tag.empty()) return nullptr;
  return kept_.with([&](std::shared_ptr<const IndexDirectory>& kept) {
    // A matching tag and size stand for the same object version. Any other request gets null and
    // leaves the kept directory in place.
    return kept && kept->tag() == tag && kept->object_size() == size
               ? kept
               : std::shared_ptr<const IndexDirectory>();
  });
}

void DirectoryCache::keep(std::shared_ptr<const IndexDirectory> directory) {
  if (!directory || directory->tag().empty()) return;
  // The one replaced is freed here, outside the lock, unless a query still holds it.
  kept_.with([&](std::shared_ptr<const IndexDirectory>& kept) { kept.swap(directory); });
}

void DirectoryCache::clear() {
  std::shared_ptr<const IndexDirectory> dropped;
  // Swapping with an empty local means the old directory is released after the lock is left.
  kept_.with([&](std::shared_ptr<const IndexDirectory>& kept) { kept.swap(dropped); });
}

}  // namespace zerlo::pruning
