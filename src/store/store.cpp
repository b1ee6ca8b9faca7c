#include "zerlo/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "object_store_error.hpp"
#include "tavrin/error.hpp"
#include "tavrin/object_store/local_directory.hpp"
#include "tavrin/object_store/local_store.hpp"
#include "tavrin/object_store/object_store.hpp"
#include "tavrin/object_store/prefix_store.hpp"
#include "tavrin/storage.hpp"
#include "zerlo/codec.hpp"
#include "zerlo/error.hpp"
#include "zerlo/logging.hpp"
#include "zerlo/meta/merge.hpp"
#include "zerlo/meta/persist.hpp"
#include "zerlo/name.hpp"
#include "zerlo/out_of_memory.hpp"
#include "zerlo/pruning/io.hpp"

namespace zerlo::store {

namespace {

namespace os = tavrin::object_store;
using error::Error;
using logging::Value;

constexpr std::string_view kTarget = "zerlo::store";
using meta::StoreMeta;
using meta::persist::META_FILE_CANDIDATES;
using meta::persist::meta_file_name;
using meta::persist::MetaFileCandidate;

// The metadata files present directly under the root of a store, in probe order, and the
// body of the first one when finding them fetched it.
struct MetaFiles {
  std::vector<MetaFileCandidate> present;
  std::optional<tavrin::Bytes> first_body;
  // Whether they were found by probes, the store offering no listing.
  bool probed = false;
};

// The metadata files at the root of a store that offers no listing, found with one get of
// each name in probe order.
MetaFiles probe_meta_files(os::ObjectStore& store) {
  MetaFiles found;
  found.probed = true;
  for (const MetaFileCandidate& c : META_FILE_CANDIDATES) {
    try {
      tavrin::Bytes body = store.get(std::string(meta_file_name(c.format, c.compression)));
      if (found.present.empty()) found.first_body = std::move(body);
      found.present.push_back(c);
    } catch (const os::Error& e) {
      if (!e.is_not_found()) throw from_object_store(e);
    }
  }
  return found;
}

// The metadata files of META_FILE_CANDIDATES that a head request finds, in probe order.
std::vector<MetaFileCandidate> headed_meta_files(os::ObjectStore& store) {
  std::vector<MetaFileCandidate> present;
  for (const MetaFileCandidate& c : META_FILE_CANDIDATES) {
    try {
      store.head(std::string(meta_file_name(c.format, c.compression)));
      present.push_back(c);
    } catch (const os::Error& e) {
      if (!e.is_not_found()) throw from_object_store(e);
    }
  }
  return present;
}

// The metadata files present directly under the root of `store`: one listing, or the probes
// of probe_meta_files where the store offers no listing. A listing that finds none is checked
// by a head request for each name: a directory read that overlaps a rename over the metadata
// file may report neither the old entry nor the new one (btrfs does), and a location without
// a metadata file is taken for one where no store was ever made.
MetaFiles present_meta_files(os::ObjectStore& store) {
  os::ListResult listed;
  try {
    listed = store.list_with_delimiter("");
  } catch (const os::Error& e) {
    if (e.kind() == os::Error::Kind::Unsupported) return probe_meta_files(store);
    throw from_object_store(e);
  }
  std::unordered_set<std::string> names;
  for (const os::ObjectMeta& object : listed.objects) {
    size_t slash = object.path.rfind('/');
    names.insert(slash == std::string::npos ? object.path : object.path.substr(slash + 1));
  }
  MetaFiles found;
  for (const MetaFileCandidate& c : META_FILE_CANDIDATES) {
    if (names.contains(std::string(meta_file_name(c.format, c.compression)))) {
      found.present.push_back(c);
    }
  }
  if (found.present.empty()) found.present = headed_meta_files(store);
  return found;
}

std::shared_ptr<os::ObjectStore> local_store(const std::filesystem::path& path) {
  try {
    return std::make_shared<os::LocalStore>(path);
  } catch (const os::Error& e) {
    throw from_object_store(e);
  }
}

// What stands where a directory is wanted on the way to `path`: the first component that
// exists but is no directory, told as "{component} is ...". Nothing when there is none.
std::optional<std::string> not_a_directory_on(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  fs::path walked;
  for (const fs::path& part : path) {
    walked /= part;
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(walked, ec);
    if (ec || !fs::exists(own)) return std::nullopt;
    const fs::file_status target = fs::status(walked, ec);
    if (!ec && fs::is_directory(target)) continue;
    if (!fs::is_symlink(own)) return walked.string() + " exists and is not a directory";
    std::error_code link_ec;
    const fs::path link = fs::read_symlink(walked, link_ec);
    const std::string to = link_ec ? std::string() : " to " + link.string();
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return walked.string() + " is a symbolic link" + to + ", whose target does not exist";
    }
    if (ec)
      return walked.string() + " is a symbolic link" + to + " that cannot be followed (" +
             ec.message() + ")";
    return walked.string() + " is a symbolic link" + to + ", which is not a directory";
  }
  return std::nullopt;
}

// The failure of a sync, with the system's `err`: out of memory, or Error::Io "{context}: {cause}".
[[noreturn]] void sync_failed(int err, const std::string& context) {
  if (err == ENOMEM) throw std::bad_alloc();
  throw Error::io_errno(err, context);
}

// Makes the entry of `child` in `parent`, a directory the user may not open, durable: syncs the
// file system that holds both through the deepest directory of `chain` (the deepest first, `child`
// among them) on it that the user may open, unless `synced` (the file systems synced so far)
// names it already; `synced` then names it. Nothing for a child on a file system of its own: it
// is mounted there, so its entry was not made now.
void sync_entry_with_file_system(const std::filesystem::path& parent,
                                 const std::filesystem::path& child,
                                 const std::vector<std::filesystem::path>& chain,
                                 std::vector<dev_t>& synced) {
  struct stat of_parent;
  struct stat of_child;
  if (::stat(parent.c_str(), &of_parent) != 0 || ::stat(child.c_str(), &of_child) != 0) {
    const int err = errno;
    sync_failed(err, "cannot sync directory " + parent.string());
  }
  if (of_child.st_dev != of_parent.st_dev ||
      std::ranges::find(synced, of_parent.st_dev) != synced.end()) {
    return;
  }
  for (const std::filesystem::path& dir : chain) {
    struct stat of_dir;
    if (::stat(dir.c_str(), &of_dir) == 0 && of_dir.st_dev == of_parent.st_dev) {
      const int err = os::sync_file_system(dir);
      if (err == 0) {
        synced.push_back(of_parent.st_dev);
        return;
      }
      if (err != EACCES && err != EPERM) {
        sync_failed(err, "cannot sync the file system of directory " + dir.string());
      }
    }
    if (dir == child) break;
  }
  // No directory on the way to the store that the user may open, and so none to sync with.
  sync_failed(EACCES, "cannot sync directory " + parent.string());
}

// Whether the user may make entries in the directory `dir` (write and search it): false where
// the system refuses it (a read-only file system too), true where that cannot be told otherwise.
// std::bad_alloc when the system lacks memory to look.
bool may_add_entries(const std::filesystem::path& dir) {
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return true;
  const int err = errno;
  if (err == ENOMEM) throw std::bad_alloc();
  return err != EACCES && err != EPERM && err != EROFS;
}

// `dir` and each directory above it, the deepest first.
std::vector<std::filesystem::path> directories_up_from(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> chain;
  for (std::filesystem::path at = dir; at.has_relative_path(); at = at.parent_path()) {
    chain.push_back(at);
  }
  return chain;
}

// Syncs the parent of each directory of `chain` (a directory and those above it, the deepest
// first; see directories_up_from), the highest first, so that their entries survive a crash.
// A parent the user may not open only its owner may sync. In one the user may write (a drop
// box, which may be written and entered but not read) the entry may be this call's, or an
// earlier one's that was killed: it is made durable with the whole file system, as
// sync_entry_with_file_system does. In one the user may not write either (another user's
// directory that may only be entered) someone else made the entry, before: it is left alone.
void sync_into_parents(const std::vector<std::filesystem::path>& chain) {
  std::vector<dev_t> synced;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::filesystem::path parent = it->parent_path();
    const int err = os::sync_directory(parent);
    if (err == EACCES || err == EPERM) {  // only opening a directory fails so
      if (may_add_entries(parent)) sync_entry_with_file_system(parent, *it, chain, synced);
    } else if (err != 0) {
      sync_failed(err, "cannot sync directory " + parent.string());
    }
  }
}

// The error of an opening that memory could not serve: Error::Io of ENOMEM "out of memory
// loading the catalogue {what}".
Error out_of_memory_loading(const std::string& what) {
  return Error::io(error::IoKind::Other, "out of memory loading the catalogue " + what, ENOMEM);
}

std::string of_datasets(uint64_t rows) { return "of " + std::to_string(rows) + " datasets"; }

// The record of a catalogue just loaded (or made), which later passes compare theirs with:
// memory running out is told as the loading of the catalogue.
KnownRecord record_of_loaded(const StoreMeta& meta, MetaFormat format) {
  try {
    // Compressed as it is encoded, so that the whole record is never held beside the catalogue.
    KnownRecord::Builder record;
    meta::persist::encode_to(meta, format,
                             [&record](std::span<const uint8_t> piece) { record.add(piece); });
    return record.finish();
  } catch (const std::bad_alloc&) {
    throw out_of_memory_loading(of_datasets(meta.row_count()));
  } catch (const std::length_error&) {
    throw out_of_memory_loading(of_datasets(meta.row_count()));
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Io || e.os_errno() != ENOMEM) throw;
    throw out_of_memory_loading(of_datasets(meta.row_count()));
  }
}

}  // namespace

ObjectStoreRef prefixed(ObjectStoreRef store, std::string prefix) {
  if (prefix.empty()) return store;
  try {
    return std::make_shared<os::PrefixStore>(std::move(store), std::move(prefix));
  } catch (const os::Error& e) {
    throw from_object_store(e);
  }
}

LoadedMeta load_meta(os::ObjectStore& store) {
  MetaFiles files = present_meta_files(store);
  const std::vector<MetaFileCandidate>& present = files.present;
  if (present.empty()) {
    return LoadedMeta{StoreMeta(Codec::Zstd), MetaFormat::Json, Codec::Uncompressed,
                      std::nullopt,           files.probed,     std::nullopt};
  }
  const MetaFileCandidate chosen = present.front();
  const std::string name(meta_file_name(chosen.format, chosen.compression));
  if (present.size() > 1) {
    ZERLO_WARN("zerlo::meta::persist", [&] {
      std::string listed;
      for (const MetaFileCandidate& c : present) {
        if (!listed.empty()) listed += ", ";
        listed += fmt::format("\"{}\"", meta_file_name(c.format, c.compression));
      }
      return fmt::format("multiple metadata files present ([{}]); loading {} by priority order",
                         listed, name);
    }());
  }
  tavrin::Bytes body;
  std::string tag;
  try {
    if (files.first_body) {
      body = std::move(*files.first_body);
    } else {
      // A file replaced meanwhile is taken for changed, never the reverse.
      auto [bytes, version] = store.get_versioned(name);
      body = std::move(bytes);
      tag = std::move(version.tag);
    }
  } catch (const os::Error& e) {
    throw from_object_store(e);
  }
  // Memory running out is said as such, with the size of what was being loaded: the file,
  // or (from decode) its record.
  const auto from_file = [size = body.size()] {
    return out_of_memory_loading("from " + std::to_string(size) + " bytes");
  };
  try {
    // An uncompressed record within the limit is decoded where it lies, not from a copy.
    std::span<const uint8_t> record = body.span();
    std::vector<uint8_t> unframed;
    if (chosen.compression != Codec::Uncompressed || record.size() > meta::persist::kMaxMetaBytes) {
      unframed = meta::persist::unframe(record, chosen.compression, name);
      record = unframed;
    }
    // Without a version, the record is what tells the file read from another one.
    std::optional<KnownRecord> known;
    if (tag.empty()) known.emplace(record);
    // The file is given back as soon as it is read, before the catalogue's indexes are built.
    StoreMeta meta = meta::persist::decode(record, chosen.format, [&] {
      body = tavrin::Bytes();
      std::vector<uint8_t>().swap(unframed);
    });
    return LoadedMeta{std::move(meta), chosen.format, chosen.compression,
                      std::move(tag),  files.probed,  std::move(known)};
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Io || e.os_errno() != ENOMEM ||
        e.text().starts_with("out of memory loading")) {
      throw;
    }
    throw from_file();
  } catch (const std::bad_alloc&) {
    throw from_file();
  } catch (const std::length_error&) {
    throw from_file();
  }
}

Zerlo::Zerlo(ObjectStoreRef store, StoreMeta meta, Codec meta_compression, Codec pruning_codec,
             TypeMismatchPolicy on_type_mismatch, MetaFormat meta_format,
             std::optional<std::string> meta_tag)
    : pruning_(std::make_shared<PruningSlot>()),
      directory_(std::make_shared<pruning::DirectoryCache>()),
      meta_compression_(meta_compression),
      pruning_codec_(pruning_codec),
      meta_format_(meta_format),
      stored_catalogue_(record_of_loaded(meta, meta_format)),
      identity_(std::string(meta::persist::meta_file_name(meta_format, meta_compression)),
                meta_compression, meta_format, std::move(meta_tag)) {
  handles_.store = std::move(store);
  handles_.pending = std::make_shared<dataset::PendingAttrsMutex>();
  handles_.gate = std::make_shared<sync::StoreGate>();
  handles_.on_type_mismatch = on_type_mismatch;
  handles_.codec = meta.codec();
  handles_.catalogue = std::make_shared<meta::Catalogue>(std::move(meta));
  // A file is opened with the sidecars the catalogue records as committed: a flush that
  // stopped before its metadata file was written left the others. And it is kept only while
  // the metadata file is still the version this object knows: a compaction by another store
  // object writes the metadata file before it rewrites any file, so a file opened before the
  // metadata file changed holds nothing newer than the catalogue, and one opened after may
  // hold a base that no longer has the datasets the catalogue lists.
  array::OpenPolicy policy;
  policy.committed = [catalogue = handles_.catalogue](std::string_view array) {
    return catalogue->with([&](StoreMeta& m) { return m.committed_sidecar(array); });
  };
  // A metadata file holding a write of this object that was not answered is still its own.
  policy.check_opened = [store = handles_.store, meta = identity_.metadata] {
    if (meta->of_another(*store)) {
      throw Error::object_store(std::string(meta::persist::kStoreChanged));
    }
  };
  // A creation writes the file's empty base beside the files of passes: it takes the writers'
  // lock, under which passes remove the temporary files of writers that died, unless it is a
  // pass of this object's own that creates it (see remove_abandoned_temporaries).
  policy.lock_creation = [store = handles_.store, name = identity_.metadata->name(),
                          pass = pass_thread_]() -> std::unique_ptr<os::WritersLock> {
    if (pass->load() == std::this_thread::get_id()) return nullptr;
    try {
      return store->lock_writers(name);
    } catch (const os::Error& e) {
      throw from_object_store(e);
    }
  };
  // Only a compaction replaces a base, and another object's flush adds only sidecars above the
  // catalogue's record: a file whose base is the one the catalogue records holds what the
  // catalogue says, whatever the metadata file is now.
  policy.base_recorded = [catalogue = handles_.catalogue, store = handles_.store,
                          meta = identity_.metadata](std::string_view array,
                                                     const tavrin::ArrayFile& file) {
    return base_as_recorded(*catalogue, *store, *meta, array, file);
  };
  handles_.cache = dataset::default_cache(std::move(policy));
}

bool Zerlo::base_as_recorded(meta::Catalogue& catalogue, tavrin::object_store::ObjectStore& store,
                             const MetadataWrites& meta, std::string_view array,
                             const tavrin::ArrayFile& file) {
  const auto [recorded, committed] = catalogue.with([&](StoreMeta& m) {
    return std::pair{m.recorded_base(array), m.committed_sidecar(array)};
  });
  if (!recorded || !committed || file.layers().empty()) return false;
  const tavrin::Storage& base = *file.layers().front().storage();
  const std::string opened = base.version_tag();
  if (opened.empty()) return false;
  if (!store.same_version(recorded->tag, opened)) {
    if (!meta.of_another(store)) return true;
    // A compaction replaced the base since the catalogue. It still reads as the catalogue says
    // when it was made of the recorded base with none but committed sidecars folded in, the
    // sidecars above them being still there beside it.
    const std::optional<StoreMeta::RecordedBase> now = stored_base_record(store, meta, array);
    if (!now || !store.same_version(now->tag, opened) ||
        !store.same_version(now->from, recorded->tag) || now->through > *committed) {
      throw Error::object_store(std::string(meta::persist::kStoreChanged));
    }
  }
  // A compaction replaces the base before it removes any sidecar: the base still stored once
  // the sidecars were found means they were all there.
  try {
    base.check_unchanged();
  } catch (const tavrin::error::Error& e) {
    throw Error::array_format(e);
  }
  return true;
}

std::optional<StoreMeta::RecordedBase> Zerlo::stored_base_record(
    tavrin::object_store::ObjectStore& store, const MetadataWrites& meta, std::string_view array) {
  tavrin::Bytes body;
  try {
    body = store.get(meta.name());
  } catch (const os::Error& e) {
    throw from_object_store(e);
  }
  const std::vector<uint8_t> bytes =
      meta::persist::unframe(body.span(), meta.compression(), meta.name());
  return meta::persist::decode(bytes, meta.format()).recorded_base(array);
}

Zerlo Zerlo::create(ObjectStoreRef store, std::string prefix, StoreConfig config) {
  return error::within_memory([] { return std::string("creating the store"); }, [&] {
    // A local directory handed over as a store object was made by its caller, perhaps just now
    // and never synced (as an obstore LocalStore made with mkdir=True makes its directory and
    // their missing parents): it and each directory above it are synced into their parents, as
    // create_path syncs them.
    if (const auto* local = dynamic_cast<const os::LocalStore*>(store.get())) {
      sync_into_parents(directories_up_from(local->root()));
    }
    return create_in(std::move(store), std::move(prefix), config);
  });
}

Zerlo Zerlo::create_in(ObjectStoreRef store, std::string prefix, const StoreConfig& config) {
  auto span =
      ZERLO_INFO_SPAN(kTarget, "create", {"prefix", Value::display(prefix)},
                      {"codec", Value::display(printed_name(config.codec))},
                      {"meta_format", Value::display(printed_name(config.meta_format))},
                      {"meta_compression", Value::display(printed_name(config.meta_compression))});
  ObjectStoreRef scoped = prefixed(std::move(store), std::move(prefix));
  // Creating never replaces a store: an existing metadata file of any name means there is
  // one here, whose catalogue an empty one would silently discard.
  const std::vector<MetaFileCandidate> present = present_meta_files(*scoped).present;
  if (!present.empty()) {
    throw Error::io(
        error::IoKind::AlreadyExists,
        "metadata file already exists: " +
            std::string(meta_file_name(present.front().format, present.front().compression)));
  }
  // The object is made before the file is written: a creation that fails for want of memory
  // leaves no metadata file behind, so the next one can go ahead.
  StoreMeta meta(config.codec);
  Zerlo created(scoped, meta, config.meta_compression, config.pruning_codec,
                config.on_type_mismatch, config.meta_format, std::nullopt);
  // The file is written create-only, so that of several creators racing for one location
  // (all past the check above) exactly one wins.
  std::string tag =
      meta::persist::create_meta(*scoped, meta, config.meta_compression, config.meta_format);
  created.identity_.metadata->set_tag(std::move(tag));
  ZERLO_INFO(kTarget, "created zerlo store");
  return created;
}

Zerlo Zerlo::open_with_config(ObjectStoreRef store, std::string prefix, StoreConfig config) {
  return error::within_memory([] { return std::string("opening the store"); },
                              [&] { return open_in(std::move(store), std::move(prefix), config); });
}

Zerlo Zerlo::open_in(ObjectStoreRef store, std::string prefix, const StoreConfig& config) {
  auto span =
      ZERLO_INFO_SPAN(kTarget, "open_with_config", {"prefix", Value::display(prefix)},
                      {"on_type_mismatch", Value::display(printed_name(config.on_type_mismatch))});
  ObjectStoreRef scoped = prefixed(std::move(store), std::move(prefix));
  LoadedMeta loaded = load_meta(*scoped);
  ZERLO_INFO(kTarget, "opened zerlo store", {"datasets", loaded.meta.live_count()},
             {"codec", Value::display(printed_name(loaded.meta.codec()))},
             {"meta_format", Value::display(printed_name(loaded.format))},
             {"meta_compression", Value::display(printed_name(loaded.compression))});
  const uint64_t rows = loaded.meta.row_count();
  try {
    Zerlo opened(std::move(scoped), std::move(loaded.meta), loaded.compression,
                 config.pruning_codec, config.on_type_mismatch, loaded.format,
                 std::move(loaded.tag));
    opened.handles_.read_only = loaded.probed;
    if (loaded.record && !loaded.record->equals(opened.stored_catalogue_)) {
      opened.read_catalogue_ = std::move(loaded.record);
    }
    return opened;
  } catch (const std::bad_alloc&) {
    throw out_of_memory_loading(of_datasets(rows));
  }
}

Zerlo Zerlo::create_path(const std::filesystem::path& path, StoreConfig config) {
  return error::within_memory([] { return std::string("creating the store"); }, [&] {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
      // Memory the system could not give is no fault of the directory.
      if (ec.value() == ENOMEM) throw std::bad_alloc();
      const std::string context = "cannot create directory " + path.string();
      if (ec == std::errc::file_exists || ec == std::errc::not_a_directory) {
        if (std::optional<std::string> why = not_a_directory_on(path)) {
          throw Error::io(error::IoKind::Other, context + ": " + *why, ENOTDIR);
        }
      }
      throw Error::io_errno(ec.value(), context);
    }
    // The store's directory and each one above it are synced into their parents, as the
    // metadata file is into it: not only the directories made now, since one there already may
    // be one that an earlier create made and never synced, killed or failed before its syncs.
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) {
      if (ec.value() == ENOMEM) throw std::bad_alloc();
      throw Error::io_errno(ec.value(), "cannot sync directory " + path.string());
    }
    sync_into_parents(directories_up_from(real));
    return create_in(local_store(path), "", config);
  });
}

Zerlo Zerlo::open_path_with_config(const std::filesystem::path& path, StoreConfig config) {
  return error::within_memory([] { return std::string("opening the store"); },
                              [&] { return open_in(local_store(path), "", config); });
}

dataset::DatasetView Zerlo::create_dataset(std::string_view name) {
  uint64_t count = 0;
  return error::within_memory(
      [&] {
        return "creating dataset \"" + std::string(name) + "\" in a store of " +
               std::to_string(count) + " datasets";
      },
      [&] { return create_dataset_in(name, count); });
}

dataset::DatasetView Zerlo::create_dataset_in(std::string_view name, uint64_t& count) {
  auto span = ZERLO_INFO_SPAN(kTarget, "create_dataset", {"name", name});
  validate_name(name);
  // A live name is refused before any request to the object store.
  if (handles_.catalogue->with([&](StoreMeta& m) {
        count = m.live_count();
        return m.is_live(name);
      })) {
    throw Error::dataset_exists(std::string(name));
  }
  // The pruning index is loaded before the catalogue changes, so that a failed load leaves
  // no dataset behind.
  ensure_pruning_loaded();
  std::shared_ptr<meta::DatasetSchema> before;
  const auto [row, rows] = handles_.catalogue->with([&](StoreMeta& m) {
    if (m.is_live(name)) throw Error::dataset_exists(std::string(name));
    before = m.tombstoned_schema(name);
    const uint64_t added = m.add_dataset(name);
    return std::pair{added, m.row_count()};
  });
  // A revived row must carry nothing of the dataset deleted before; a row past the index's
  // holds nothing yet, and clearing it would cost a look at every column.
  try {
    pruning_->with([&, row = row, rows = rows](std::optional<pruning::PruningIndex>& index) {
      if (!index) return;
      const bool revived = row < index->rows;
      if (revived) index->reset_row(row);
      index->grow_to(rows);
    });
  } catch (...) {
    // The row is given up again: the dataset is not there, and the catalogue is as it was.
    handles_.catalogue->with([&](StoreMeta& m) { m.take_back_dataset(name, std::move(before)); });
    throw;
  }
  ZERLO_DEBUG(kTarget, "created dataset");
  return dataset::DatasetView(std::string(name), handles_);
}

dataset::DatasetView Zerlo::open_dataset(std::string_view name) const {
  return error::within_memory(
      [&] { return "opening dataset \"" + std::string(name) + "\""; },
      [&] {
        auto span = ZERLO_INFO_SPAN(kTarget, "open_dataset", {"name", name});
        return dataset::open_dataset_view(name, handles_);
      });
}

void Zerlo::delete_dataset(std::string_view name) {
  size_t arrays = 0;
  error::within_memory(
      [&] {
        return "deleting dataset \"" + std::string(name) + "\" of " + std::to_string(arrays) +
               " arrays";
      },
      [&] { delete_dataset_of(name, arrays); });
}

void Zerlo::delete_dataset_of(std::string_view name, size_t& arrays) {
  auto span = ZERLO_INFO_SPAN(kTarget, "delete_dataset", {"name", name});
  auto gate = handles_.gate->enter_shared();
  meta::SchemaRef schema =
      handles_.catalogue->with([&](StoreMeta& m) { return m.live_schema(name); });
  if (!schema) throw Error::dataset_not_found(std::string(name));
  arrays = schema->arrays.size();
  ZERLO_DEBUG(kTarget, "deleting dataset", {"arrays", uint64_t{schema->arrays.size()}});
  // The files first and the row last. Every file is opened before any entry in it changes,
  // and the entries already tombstoned are put back when a later step fails: a deletion that
  // raises leaves the dataset as it was.
  std::unordered_set<std::string> visited;
  std::vector<std::pair<array::FileHandle, tavrin::ArrayFile::DeletedEntry>> done;
  try {
    while (schema) {
      std::vector<std::pair<std::string, Codec>> todo;
      for (const auto& [array, declared] : schema->arrays) {
        if (visited.insert(array).second) todo.emplace_back(array, declared.codec);
      }
      if (visited.insert(std::string(kGlobalArrayName)).second) {
        todo.emplace_back(std::string(kGlobalArrayName), handles_.codec);
      }
      std::vector<array::FileHandle> files;
      files.reserve(todo.size());
      // Room for every undo before any entry changes: one that could not be kept is lost.
      done.reserve(done.size() + todo.size());
      for (const auto& [array, codec] : todo) {
        files.push_back(
            handles_.cache->get_or_insert(handles_.store, array, codec)->get_existing());
      }
      for (const array::FileHandle& file : files) {
        // No file: the store holds no entry of the dataset there.
        if (!file) continue;
        auto guard = file->write();
        try {
          std::optional<tavrin::ArrayFile::DeletedEntry> undo = guard->delete_array_if_live(name);
          if (undo) done.emplace_back(file, std::move(*undo));
        } catch (const tavrin::error::Error& e) {
          throw Error::array_format(e);
        }
      }
      // An array defined meanwhile has a file entry too: go round again for it.
      schema = handles_.catalogue->with([&](StoreMeta& m) -> meta::SchemaRef {
        meta::SchemaRef now = m.live_schema(name);
        if (!now) throw Error::dataset_not_found(std::string(name));
        for (const auto& [array, declared] : now->arrays) {
          if (!visited.contains(array)) return now;
        }
        m.unrecord_dataset(name);
        return nullptr;
      });
    }
  } catch (...) {
    // A deletion that another call completed meanwhile keeps its tombstones.
    bool deleted_elsewhere = false;
    try {
      throw;
    } catch (const Error& e) {
      deleted_elsewhere = e.kind() == Error::Kind::DatasetNotFound;
    } catch (...) {
    }
    if (!deleted_elsewhere) {
      for (auto it = done.rbegin(); it != done.rend(); ++it) {
        auto guard = it->first->write();
        guard->undo_delete(std::move(it->second));
      }
    }
    throw;
  }
  // Once the row is tombstoned no view can buffer more for the dataset.
  handles_.pending->with([&](dataset::PendingAttrs& p) { p.remove_dataset(name); });
}

std::vector<array::FileHandle> Zerlo::all_initialized_files() const {
  return handles_.cache->opened_files();
}

std::optional<tavrin::DType> Zerlo::array_dtype(std::string_view array) const {
  return handles_.catalogue->with([&](StoreMeta& m) -> std::optional<tavrin::DType> {
    for (const meta::SchemaRef& s : m.live_schemas()) {
      if (const meta::ArraySchema* a = s->arrays.find(array)) return a->dtype;
    }
    return std::nullopt;
  });
}

std::optional<uint64_t> Zerlo::dataset_row(std::string_view name) const {
  return handles_.catalogue->with([&](StoreMeta& m) { return m.live_ordinal(name); });
}

std::vector<std::string> Zerlo::list_arrays() const {
  uint64_t count = 0;
  return error::within_memory(
      [&] { return "listing the arrays of " + std::to_string(count) + " datasets"; },
      [&] {
        return handles_.catalogue->with([&](StoreMeta& m) {
          count = m.live_count();
          std::unordered_set<std::string> names;
          for (const meta::SchemaRef& s : m.live_schemas()) {
            for (const auto& [name, array] : s->arrays) names.insert(name);
          }
          std::vector<std::string> out(names.begin(), names.end());
          std::stable_sort(out.begin(), out.end());
          return out;
        });
      });
}

std::vector<std::string> Zerlo::list_datasets() const {
  uint64_t count = 0;
  return error::within_memory([&] { return "listing the " + std::to_string(count) + " datasets"; },
                              [&] {
                                return handles_.catalogue->with([&](StoreMeta& m) {
                                  count = m.live_count();
                                  return m.live_names();
                                });
                              });
}

meta::MergedSchema Zerlo::merged_schema() const {
  uint64_t count = 0;
  return error::within_memory(
      [&] { return "merging the schemas of " + std::to_string(count) + " datasets"; },
      [&] {
        return handles_.catalogue->with([&](StoreMeta& m) {
          count = m.live_count();
          return meta::compute_merged(m.live_schemas());
        });
      });
}

uint64_t Zerlo::dataset_count() const {
  return handles_.catalogue->with([](StoreMeta& m) { return m.live_count(); });
}

bool Zerlo::dataset_exists(std::string_view name) const {
  return handles_.catalogue->with([&](StoreMeta& m) { return m.is_live(name); });
}

uint64_t Zerlo::row_slots() const {
  return handles_.catalogue->with([&](StoreMeta& m) { return m.row_count(); });
}

Codec Zerlo::file_codec(std::string_view array) const {
  if (array == kGlobalArrayName) return handles_.codec;
  std::optional<Codec> indexed =
      handles_.catalogue->with([&](StoreMeta& m) { return m.array_file_codec(array); });
  return indexed.value_or(handles_.codec);
}

void Zerlo::ensure_pruning_loaded() {
  using Slot = std::optional<pruning::PruningIndex>;
  const uint64_t catalogue_rows =
      handles_.catalogue->with([](StoreMeta& m) { return m.row_count(); });
  const auto memory = [&] {
    return Error::io(error::IoKind::Other,
                     "out of memory loading the pruning index for " +
                         std::to_string(catalogue_rows) + " catalogue rows",
                     ENOMEM);
  };
  try {
    const bool loaded = pruning_->with([](Slot& index) { return index.has_value(); });
    if (!loaded) {
      // Read without any lock; a load that lost the race to another caller is dropped here,
      // outside the lock, and the index in use (with any row reset since) is kept. Rows past
      // the catalogue's hold no dataset: they are not loaded. Memory that cannot be had is no
      // damage: it is thrown, and nothing is installed.
      pruning::PruningIndex fresh;
      try {
        fresh = pruning::PruningStore(handles_.store).load_all(catalogue_rows);
      } catch (const Error& e) {
        if (e.kind() != Error::Kind::CorruptPruningIndex) throw;
        // Derived data: an index that cannot be read is rebuilt from the files' statistics by
        // the refresh, which takes an index of another epoch for a stale one.
        ZERLO_WARN(kTarget, "pruning index unreadable; rebuilding it",
                   {"error", Value::display(e.message())});
        fresh.meta_epoch =
            handles_.catalogue->with([](StoreMeta& m) { return m.meta_epoch(); }) + 1;
      }
      pruning_->with([&](Slot& index) {
        if (!index) index = std::move(fresh);
      });
    }
    const uint64_t rows = handles_.catalogue->with([](StoreMeta& m) { return m.row_count(); });
    pruning_->with([&](Slot& index) {
      if (index) index->grow_to(rows);
    });
  } catch (const std::bad_alloc&) {
    throw memory();
  } catch (const std::length_error&) {
    throw memory();
  }
}

pruning::PruningIndex Zerlo::pruning_index(std::span<const pruning::ColumnKey> keys) const {
  struct Rows {
    uint64_t epoch;
    std::string index_tag;
    std::vector<bool> live;
    std::vector<std::optional<std::string>> names;
  };
  // Held shared from the catalogue's epoch to the last read: no flush or compaction of this
  // store object writes "pruning.idx" or raises the epoch in between, so the size, footer and
  // columns read are of one stored index, and its epoch is compared with the catalogue's.
  auto gate = handles_.gate->enter_shared_unless_held();
  const uint64_t catalogue_rows = row_slots();
  const auto memory = [&] {
    return Error::io(error::IoKind::Other,
                     "out of memory answering a pruning index query of " +
                         std::to_string(keys.size()) + (keys.size() == 1 ? " column" : " columns") +
                         " over " + std::to_string(catalogue_rows) + " catalogue rows",
                     ENOMEM);
  };
  try {
    Rows catalogue = handles_.catalogue->with([](StoreMeta& m) {
      return Rows{m.meta_epoch(), m.index_tag(), m.live_mask(), m.names_by_row()};
    });
    // The footer's row count is stored data: rows past the catalogue's hold no dataset and are
    // not read, and the names list is never padded beyond the catalogue's rows.
    const uint64_t rows = catalogue.names.size();
    pruning::PruningIndex index =
        pruning::PruningStore(handles_.store,
                              index_mismatch(catalogue.epoch, rows, std::move(catalogue.index_tag)),
                              directory_)
            .read_columns(keys, catalogue.epoch, std::move(catalogue.live), rows);
    index.set_dataset_names(std::move(catalogue.names));
    return index;
  } catch (const std::bad_alloc&) {
    throw memory();
  } catch (const std::length_error&) {
    throw memory();
  }
}

std::vector<std::pair<pruning::ColumnKey, pruning::ColumnSummary>> Zerlo::column_summaries() const {
  auto gate = handles_.gate->enter_shared_unless_held();  // as in pruning_index
  const uint64_t catalogue_rows = row_slots();
  const auto memory = [&] {
    return Error::io(error::IoKind::Other,
                     "out of memory answering a column summaries query over " +
                         std::to_string(catalogue_rows) + " catalogue rows",
                     ENOMEM);
  };
  try {
    auto [epoch, rows, tag] = handles_.catalogue->with([](StoreMeta& m) {
      return std::tuple{m.meta_epoch(), m.row_count(), m.index_tag()};
    });
    std::shared_ptr<const pruning::IndexDirectory> directory =
        pruning::PruningStore(handles_.store, index_mismatch(epoch, rows, std::move(tag)),
                              directory_)
            .read_directory(epoch);
    if (!directory) return {};
    const pruning::IndexFooter& footer = directory->footer();
    try {
      return footer.summaries();
    } catch (const std::bad_alloc&) {
      throw pruning::out_of_memory("reading the column summaries of", footer.row_count,
                                   footer.columns.size());
    } catch (const std::length_error&) {
      throw pruning::out_of_memory("reading the column summaries of", footer.row_count,
                                   footer.columns.size());
    }
  } catch (const std::bad_alloc&) {
    throw memory();
  } catch (const std::length_error&) {
    throw memory();
  }
}

pruning::PruningStore::Mismatch Zerlo::index_mismatch(uint64_t epoch, uint64_t rows,
                                                      std::string tag) const {
  pruning::PruningStore::Mismatch mismatch;
  mismatch.index_required = index_required(epoch, rows);
  mismatch.committed_tag = std::move(tag);
  mismatch.advice = [this](pruning::PruningStore::Mismatch::Refusal refusal) {
    using Refusal = pruning::PruningStore::Mismatch::Refusal;
    // A newer catalogue may match the index; only this object's own can be rebuilt by it.
    if (catalogue_replaced()) return std::string(meta::persist::kStoreChanged);
    identity_.index->with([](IndexKnowledge& known) { known.refused = true; });
    switch (refusal) {
      case Refusal::Stale:
        return std::string(kStaleRebuild);
      case Refusal::Ahead:
        return std::string(kIndexAhead);
      case Refusal::Other:
        break;
    }
    return std::string(kIndexRebuild);
  };
  // The next flush rebuilds a damaged index, even one whose footer reads.
  mismatch.damaged = [this] {
    identity_.index->with([](IndexKnowledge& known) { known.refused = true; });
  };
  return mismatch;
}

}  // namespace zerlo::store
