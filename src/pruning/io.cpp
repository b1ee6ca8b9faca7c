#include "zerlo/pruning/io.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "tavrin/object_store/object_store.hpp"
#include "zerlo/error.hpp"

namespace zerlo::pruning {
namespace {

using error::Error;
using tavrin::object_store::ByteRange;
namespace os = tavrin::object_store;

Error from_client(const os::Error& e) {
  return Error::object_store(e.message(),
                             e.is_not_found() ? error::IoKind::NotFound : error::IoKind::Other);
}

// What a reader meets when another store object replaced the index between two reads of it.
Error rewritten() {
  return Error::object_store(
      "pruning index was rewritten by another store object since this one opened the store; "
      "open it again");
}

// The text of an index of a later epoch than the catalogue: another store object flushed (or
// is flushing) since this one read its catalogue, or a flush stopped after the index and
// before the metadata file.
std::string ahead(uint64_t index_epoch, uint64_t catalogue_epoch) {
  return "pruning index is newer than this store object's catalogue: epoch " +
         std::to_string(index_epoch) + " but metadata is at " + std::to_string(catalogue_epoch);
}

void check_length(uint64_t got, uint64_t want) {
  if (got != want) {
    throw Error::object_store("read of " + std::string(PruningStore::kPath) + " returned " +
                              std::to_string(got) + " bytes instead of " + std::to_string(want));
  }
}

}  // namespace

PruningStore::PruningStore(std::shared_ptr<os::ObjectStore> store) : store_(std::move(store)) {}

PruningStore::PruningStore(std::shared_ptr<os::ObjectStore> store, Mismatch mismatch)
    : store_(std::move(store)), mismatch_(std::move(mismatch)) {}

bool PruningStore::committed(const std::string& tag) const {
  return mismatch_.committed_tag.empty() || tag.empty() || tag == mismatch_.committed_tag;
}

std::string PruningStore::advised(std::string text, bool later) const {
  if (mismatch_.advice) text += "; " + mismatch_.advice(later);
  return text;
}

std::optional<PruningStore::Found> PruningStore::probe(uint64_t expected_epoch) const {
  os::ObjectVersion version;
  try {
    version = store_->head_version(kPath);
  } catch (const os::Error& e) {
    if (!e.is_not_found()) throw from_client(e);
    if (mismatch_.index_required) {
      throw Error::corrupt_pruning_index(
          advised("pruning index is missing though the catalogue has flushed rows", false));
    }
    return std::nullopt;
  }
  std::optional<IndexFooter> read;
  try {
    read = footer_of(version);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::CorruptPruningIndex) throw;
    throw Error::corrupt_pruning_index(advised(e.text(), false));
  }
  if (!read) throw rewritten();
  IndexFooter& footer = *read;
  if (footer.meta_epoch > expected_epoch) {
    throw Error::object_store(advised(ahead(footer.meta_epoch, expected_epoch), true));
  }
  if (footer.meta_epoch != expected_epoch) {
    throw Error::corrupt_pruning_index(
        advised("pruning index is stale: epoch " + std::to_string(footer.meta_epoch) +
                    " but metadata is at " + std::to_string(expected_epoch),
                false));
  }
  if (!committed(version.tag)) {
    throw Error::corrupt_pruning_index(
        advised("pruning index is not the version the metadata file records", false));
  }
  return Found{std::move(footer), version.size, std::move(version.tag)};
}

std::optional<IndexFooter> PruningStore::footer_of(const os::ObjectVersion& version) const {
  const uint64_t size = version.size;
  uint64_t want = std::min(size, kFirstSuffix);
  std::optional<IndexFooter> footer;
  for (int attempt = 0; attempt < 2 && !footer; ++attempt) {
    tavrin::Bytes suffix;
    try {
      suffix = store_->get_range_of_version(kPath, size - want, size, version.tag);
    } catch (const os::Error& e) {
      if (e.kind() == os::Error::Kind::Changed) return std::nullopt;
      throw from_client(e);
    }
    check_length(suffix.size(), want);
    FooterProbe found = footer_from_suffix(suffix.span(), size);
    if (auto* f = std::get_if<IndexFooter>(&found.value)) {
      footer = std::move(*f);
    } else {
      want = std::min(std::get<FooterProbe::NeedMore>(found.value).bytes, size);
    }
  }
  if (!footer) throw Error::corrupt_pruning_index("pruning index footer could not be read");
  return footer;
}

std::optional<IndexFooter> PruningStore::read_footer(uint64_t expected_epoch) const {
  auto found = probe(expected_epoch);
  if (!found) return std::nullopt;
  return std::move(found->footer);
}

PruningIndex PruningStore::read_columns(std::span<const ColumnKey> keys, uint64_t expected_epoch,
                                        std::vector<bool> live, uint64_t max_rows) const {
  auto found = probe(expected_epoch);
  if (!found) return PruningIndex();
  const IndexFooter& footer = found->footer;
  PruningIndex index = PruningIndex::with_rows(std::min(footer.row_count, max_rows));
  index.meta_epoch = footer.meta_epoch;
  index.set_live(std::move(live));

  const auto pairs = footer.ranges_for(keys);
  if (pairs.empty()) return index;
  std::vector<ByteRange> ranges;
  ranges.reserve(pairs.size());
  for (const auto& [key, range] : pairs) {
    if (range.end > found->object_size) {
      throw Error::corrupt_pruning_index(
          advised("pruning index column range out of bounds", false));
    }
    ranges.push_back({range.start, range.end});
  }
  std::vector<tavrin::Bytes> blocks;
  try {
    blocks = store_->get_ranges(kPath, ranges);
  } catch (const os::Error& e) {
    throw from_client(e);
  }
  if (blocks.size() != ranges.size()) {
    throw Error::object_store("read of " + std::string(kPath) + " returned " +
                              std::to_string(blocks.size()) + " ranges instead of " +
                              std::to_string(ranges.size()));
  }
  // The ranges came in one request without a version condition: they are of the version the
  // footer was read from only if that version is still there now.
  if (!found->tag.empty()) {
    std::string now;
    try {
      now = store_->head_version(kPath).tag;
    } catch (const os::Error& e) {
      if (!e.is_not_found()) throw from_client(e);
    }
    if (now != found->tag) throw rewritten();
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    check_length(blocks[i].size(), ranges[i].end - ranges[i].start);
    try {
      index.insert_column(pairs[i].first,
                          footer.decode_column(pairs[i].first, blocks[i].span(), index.rows));
    } catch (const Error& e) {
      if (e.kind() != Error::Kind::CorruptPruningIndex) throw;
      throw Error::corrupt_pruning_index(advised(e.text(), false));
    }
  }
  return index;
}

PruningIndex PruningStore::load_all(uint64_t max_rows) const {
  tavrin::Bytes bytes;
  try {
    bytes = store_->get(kPath);
  } catch (const os::Error& e) {
    if (e.is_not_found()) return PruningIndex();
    throw from_client(e);
  }
  return PruningIndex::decode(bytes.span(), max_rows);
}

std::string PruningStore::save(std::vector<uint8_t> bytes) const {
  const tavrin::Bytes data(std::move(bytes));
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    std::optional<std::string> there;
    try {
      there = store_->head_version(kPath).tag;
    } catch (const os::Error& e) {
      if (!e.is_not_found()) throw from_client(e);
    }
    try {
      return store_->put_if_version(kPath, data, there);
    } catch (const os::Error& e) {
      const bool replaced =
          e.kind() == os::Error::Kind::Changed || e.kind() == os::Error::Kind::AlreadyExists;
      if (!replaced || attempt == kAttempts) throw from_client(e);
    }
  }
}

PruningStore::Examined PruningStore::examine(uint64_t expected_epoch,
                                             const std::optional<std::string>& known) const {
  os::ObjectVersion version;
  try {
    version = store_->head_version(kPath);
  } catch (const os::Error& e) {
    if (!e.is_not_found()) throw from_client(e);
    return Examined{!mismatch_.index_required, std::nullopt};
  }
  if (!committed(version.tag)) return Examined{false, version.tag};
  if (!version.tag.empty() && version.tag == known) return Examined{true, version.tag};
  std::optional<IndexFooter> footer;
  try {
    footer = footer_of(version);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::CorruptPruningIndex) throw;
    return Examined{false, version.tag};
  }
  // Replaced while it was read: the index there now is not the one examined.
  return Examined{footer && footer->meta_epoch == expected_epoch, version.tag};
}

std::optional<std::string> PruningStore::save_if(std::vector<uint8_t> bytes,
                                                 const std::optional<std::string>& expected) const {
  try {
    return store_->put_if_version(kPath, tavrin::Bytes(std::move(bytes)), expected);
  } catch (const os::Error& e) {
    if (e.kind() == os::Error::Kind::Changed || e.kind() == os::Error::Kind::AlreadyExists) {
      return std::nullopt;
    }
    throw from_client(e);
  }
}

}  // namespace zerlo::pruning
