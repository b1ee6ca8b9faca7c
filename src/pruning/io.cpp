/*
 * Reads and writes the pruning index as one object at kPath in an object store, checking it
 * against the catalogue before use. probe heads the object, then reuses a cached directory of the
 * same version or reads the footer from the object's tail. It then refuses an index whose epoch is
 * ahead of or behind the expected one, or whose version is not the committed one. read_columns
 * fetches only the wanted blocks in one ranged request and then confirms the version did not
 * change; load_all decodes the whole object. save and save_if write on a version condition, and
 * examine reports whether the stored index matches.
 */
#include "zerlo/pruning/io.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "tavrin/checked.hpp"
#include "tavrin/object_store/object_store.hpp"
#include "zerlo/codec.hpp"
#include "zerlo/error.hpp"

namespace zerlo::pruning {
namespace {

using error::Error;
using tavrin::object_store::ByteRange;
namespace os = tavrin::object_store;

Error from_client(const os::Error& e) {
  // Tells only not-found apart from other store failures.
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

// The error of a query whose `columns` columns of an index of `rows` rows x `all` columns
// memory cannot hold.
Error columns_out_of_memory(uint64_t columns, uint64_t rows, uint64_t all) {
  // For example, 1 column of 500 rows x 8 gives "out of memory reading 1 column of the pruning
  // index of 500 rows x 8 columns".
  return out_of_memory(
      "reading " + std::to_string(columns) + (columns == 1 ? " column" : " columns") + " of", rows,
      all);
}

void check_length(uint64_t got, uint64_t want) {
  // A read of the wrong length is refused as a store error, not as corruption.
  if (got != want) {
    throw Error::object_store("read of " + std::string(PruningStore::kPath) + " returned " +
                              std::to_string(got) + " bytes instead of " + std::to_string(want));
  }
}

}  // namespace

PruningStore::PruningStore(std::shared_ptr<os::ObjectStore> store) : store_(std::move(store)) {}

PruningStore::PruningStore(std::shared_ptr<os::ObjectStore> store, Mismatch mismatch)
    : store_(std::move(store)), mismatch_(std::move(mismatch)) {}

PruningStore::PruningStore(std::shared_ptr<os::ObjectStore> store, Mismatch mismatch,
                           std::shared_ptr<DirectoryCache> cache)
    : store_(std::move(store)), mismatch_(std::move(mismatch)), cache_(std::move(cache)) {}

bool PruningStore::committed(const std::string& tag) const {
  // Passes when there is no committed tag to compare against or the object reports no tag.
  // Otherwise the store decides whether the two tags name one version.
  return mismatch_.committed_tag.empty() || tag.empty() ||
         store_->same_version(mismatch_.committed_tag, tag);
}

std::string PruningStore::advised(std::string text, Mismatch::Refusal refusal) const {
  // Without an advice callback, the text stays as given.
  if (mismatch_.advice) text += "; " + mismatch_.advice(refusal);
  return text;
}

void PruningStore::refuse_damaged(const Error& e) const {
  // The damaged callback, if set, runs before the error is rethrown.
  if (mismatch_.damaged) mismatch_.damaged();
  throw e;
}

std::shared_ptr<const IndexDirectory> PruningStore::probe(uint64_t expected_epoch) const {
  os::ObjectVersion version;
  try {
    version = store_->head_version(kPath);
  } catch (const os::Error& e) {
    if (!e.is_not_found()) throw from_client(e);
    // A missing object is an error only when the catalogue requires an index; otherwise there is
    // simply no index.
    if (mismatch_.index_required) {
      throw Error::corrupt_pruning_index(
          advised("pruning index is missing though the catalogue has flushed rows",
                  Mismatch::Refusal::Other));
    }
    return nullptr;
  }
  // A directory kept from this very version needs no read of the footer.
  std::shared_ptr<const IndexDirectory> directory;
  if (cache_) directory = cache_->find(version.tag, version.size);
  const bool kept = directory != nullptr;
  if (!kept) {
    // Whatever is kept is of another version, which no query takes any more.
    if (cache_) cache_->clear();
    std::optional<ReadFooter> read;
    try {
      read = footer_of(version);
    } catch (const Error& e) {
      if (e.kind() != Error::Kind::CorruptPruningIndex) throw;
      // Only corruption goes through refuse_damaged; store and memory errors propagate as they
      // are.
      refuse_damaged(e);
    }
    // footer_of gives nullopt when the object changed under its conditional read.
    if (!read) throw rewritten();
    try {
      // The directory takes its tag and size from the head just made. The cache and read_columns
      // compare against these values later.
      directory = std::make_shared<const IndexDirectory>(std::move(read->footer), version.size,
                                                         version.tag);
    } catch (const std::bad_alloc&) {
      throw footer_out_of_memory(read->bytes);
    } catch (const std::length_error&) {
      throw footer_out_of_memory(read->bytes);
    }
  }
  const IndexFooter& footer = directory->footer();
  // The epoch checks run on every call, cached directory or not, since expected_epoch can differ
  // between calls.
  if (footer.meta_epoch > expected_epoch) {
    throw Error::object_store(
        advised(ahead(footer.meta_epoch, expected_epoch), Mismatch::Refusal::Ahead));
  }
  // Here the index is older than the catalogue, which is reported as corruption rather than as a
  // race.
  if (footer.meta_epoch != expected_epoch) {
    throw Error::corrupt_pruning_index(
        advised("pruning index is stale: epoch " + std::to_string(footer.meta_epoch) +
                    " but metadata is at " + std::to_string(expected_epoch),
                Mismatch::Refusal::Stale));
  }
  if (!committed(version.tag)) {
    throw Error::corrupt_pruning_index(
        advised("pruning index is not the version the metadata file records",
                Mismatch::Refusal::Other));
  }
  // Only a freshly read directory that passed every check is kept; a cached one is already there.
  if (cache_ && !kept) cache_->keep(directory);
  return directory;
}

std::optional<PruningStore::ReadFooter> PruningStore::footer_of(
    const os::ObjectVersion& version) const {
  const uint64_t size = version.size;
  // Starts with a fixed suffix, or the whole object if it is smaller. want never exceeds size, so
  // size - want cannot underflow.
  uint64_t want = std::min(size, kFirstSuffix);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      tavrin::Bytes suffix;
      try {
        // The read is tied to the head's tag, so a replacement between the head and this read
        // shows up as Changed.
        suffix = store_->get_range_of_version(kPath, size - want, size, version.tag);
      } catch (const os::Error& e) {
        if (e.kind() == os::Error::Kind::Changed) return std::nullopt;
        throw from_client(e);
      }
      check_length(suffix.size(), want);
      FooterProbe found = footer_from_suffix(suffix.span(), size);
      if (auto* f = std::get_if<IndexFooter>(&found.value)) return ReadFooter{std::move(*f), want};
      // The second attempt asks for exactly the footer plus trailer, which footer_from_suffix has
      // checked fits the object. A 300-byte footer gives 300 + kTrailerLen bytes.
      want = std::min(std::get<FooterProbe::NeedMore>(found.value).bytes, size);
    } catch (const std::bad_alloc&) {
      throw footer_out_of_memory(want);
    } catch (const std::length_error&) {
      throw footer_out_of_memory(want);
    }
  }
  // Reached only when even the longer suffix asked for more.
  throw Error::corrupt_pruning_index("pruning index footer could not be read");
}

std::optional<IndexFooter> PruningStore::read_footer(uint64_t expected_epoch) const {
  const auto directory = probe(expected_epoch);
  if (!directory) return std::nullopt;
  // Returns a copy of the footer; the shared directory is untouched.
  return directory->footer();
}

std::shared_ptr<const IndexDirectory> PruningStore::read_directory(uint64_t expected_epoch) const {
  return probe(expected_epoch);
}

PruningIndex PruningStore::read_columns(std::span<const ColumnKey> keys, uint64_t expected_epoch,
                                        std::vector<bool> live, uint64_t max_rows) const {
  const auto directory = probe(expected_epoch);
  if (!directory) return PruningIndex();
  const IndexFooter& footer = directory->footer();
  // Each occurrence of a key in keys is counted, duplicates included.
  const uint64_t rows = std::min(footer.row_count, max_rows);
  uint64_t found = 0;
  for (const ColumnKey& key : keys) found += directory->find(key) != nullptr ? 1 : 0;
  try {
    PruningIndex index = PruningIndex::with_rows(rows);
    index.meta_epoch = footer.meta_epoch;
    index.set_live(std::move(live));
    // With no wanted key in the index, no ranges are read, yet the index still carries rows, epoch
    // and live.
    if (found == 0) return index;

    std::vector<std::pair<const ColumnKey*, const ColumnDirEntry*>> entries;
    std::vector<ByteRange> ranges;
    entries.reserve(found);
    ranges.reserve(found);
    for (const ColumnKey& key : keys) {
      const ColumnDirEntry* e = directory->find(key);
      if (e == nullptr) continue;
      const auto end = tavrin::checked_add(e->offset, e->compressed_len);
      // Checked against the size of the version the directory was built from, before any range is
      // requested.
      if (!end || *end > directory->object_size()) {
        refuse_damaged(Error::corrupt_pruning_index("pruning index column range out of bounds"));
      }
      entries.emplace_back(&key, e);
      ranges.push_back({e->offset, *end});
    }
    std::vector<tavrin::Bytes> blocks;
    try {
      // All blocks come back from one request, in the order of entries.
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
    if (!directory->tag().empty()) {
      std::string now;
      try {
        now = store_->head_version(kPath).tag;
      } catch (const os::Error& e) {
        if (!e.is_not_found()) throw from_client(e);
      }
      // If the object is gone, now stays empty and is compared as it stands.
      if (!store_->same_version(directory->tag(), now)) throw rewritten();
    }
    Decompressor decompressor(footer.codec);
    for (size_t i = 0; i < entries.size(); ++i) {
      // Each block must be exactly its range's length.
      check_length(blocks[i].size(), ranges[i].end - ranges[i].start);
      try {
        // footer.row_count bounds the bitmaps, and index.rows cuts each column to the rows kept.
        index.insert_column(*entries[i].first, decode_block(blocks[i].span(), decompressor,
                                                            footer.row_count, index.rows));
      } catch (const Error& e) {
        if (e.kind() != Error::Kind::CorruptPruningIndex) throw;
        refuse_damaged(e);
      }
      // Each block is given back once decoded.
      blocks[i] = tavrin::Bytes();
    }
    return index;
  } catch (const Error& e) {
    // Only memory errors are rewritten to name how many columns the query needed; everything else
    // passes through.
    if (e.kind() != Error::Kind::Io || e.os_errno() != ENOMEM) throw;
    throw columns_out_of_memory(found, rows, footer.columns.size());
  } catch (const std::bad_alloc&) {
    throw columns_out_of_memory(found, rows, footer.columns.size());
  } catch (const std::length_error&) {
    throw columns_out_of_memory(found, rows, footer.columns.size());
  }
}

PruningIndex PruningStore::load_all(uint64_t max_rows) const {
  tavrin::Bytes bytes;
  try {
    bytes = store_->get(kPath);
  } catch (const os::Error& e) {
    // An absent object loads as an empty index, with no index_required check here.
    if (e.is_not_found()) return PruningIndex();
    throw from_client(e);
  } catch (const std::bad_alloc&) {
    throw load_out_of_memory();
  } catch (const std::length_error&) {
    throw load_out_of_memory();
  }
  // Corruption and memory errors from decoding surface as PruningIndex::decode reports them.
  return PruningIndex::decode(bytes.span(), max_rows);
}

Error PruningStore::load_out_of_memory() const {
  std::string text = "out of memory loading the pruning index";
  // The size, when a head request can still tell it.
  try {
    // Any failure of this head, including running out of memory again, is swallowed so the memory
    // error is still returned.
    text += " of " + std::to_string(store_->head_version(kPath).size) + " bytes";
  } catch (const os::Error&) {
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return Error::io(error::IoKind::Other, text, ENOMEM);
}

std::string PruningStore::save(std::vector<uint8_t> bytes) const {
  const tavrin::Bytes data(std::move(bytes));
  constexpr int kAttempts = 3;
  // Each attempt heads the object for its current tag, or none when it is absent, and writes only
  // if that is still what is there. Another writer slipping in between gives Changed or
  // AlreadyExists, and the loop tries again, up to kAttempts times. Whatever index is found gets
  // replaced; the condition covers only the window from head to put.
  for (int attempt = 1;; ++attempt) {
    std::optional<std::string> there;
    try {
      there = store_->head_version(kPath).tag;
    } catch (const os::Error& e) {
      if (!e.is_not_found()) throw from_client(e);
    }
    try {
      // On success, returns the new version's tag as the store gives it.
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
    // With no index, the check passes unless the catalogue requires one, and no tag is reported.
    return Examined{!mismatch_.index_required, std::nullopt};
  }
  // A version other than the committed one fails without any read.
  if (!committed(version.tag)) return Examined{false, version.tag};
  // A version the caller has already vetted, judged by same_version against known, passes without
  // a fresh read of the footer.
  if (!version.tag.empty() && known && store_->same_version(*known, version.tag)) {
    return Examined{true, version.tag};
  }
  std::optional<ReadFooter> read;
  try {
    read = footer_of(version);
  } catch (const Error& e) {
    // Memory that could not be had is no sign of damage: it passes.
    if (e.kind() != Error::Kind::CorruptPruningIndex) throw;
    // A damaged footer fails the check with the tag found, instead of raising.
    return Examined{false, version.tag};
  }
  // Replaced while it was read: the index there now is not the one examined.
  return Examined{read && read->footer.meta_epoch == expected_epoch, version.tag};
}

std::optional<std::string> PruningStore::save_if(std::vector<uint8_t> bytes,
                                                 const std::optional<std::string>& expected) const {
  try {
    // Writes only on the expected version condition. Losing the race to another writer yields
    // nullopt rather than an error, and success returns the new tag.
    return store_->put_if_version(kPath, tavrin::Bytes(std::move(bytes)), expected);
  } catch (const os::Error& e) {
    if (e.kind() == os::Error::Kind::Changed || e.kind() == os::Error::Kind::AlreadyExists) {
      return std::nullopt;
    }
    throw from_client(e);
  }
}

}  // namespace zerlo::pruning
