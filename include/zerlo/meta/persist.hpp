#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zerlo/config.hpp"
#include "zerlo/meta/schema.hpp"
#include "zerlo/meta/store_meta.hpp"
#include "zerlo/ordered_map.hpp"
#include "zerlo/wire/emitter.hpp"
#include "zerlo/wire/record.hpp"

namespace tavrin::object_store {
class ObjectStore;
}  // namespace tavrin::object_store

namespace zerlo::meta::persist {

// The only metadata format version this store reads and writes.
inline constexpr uint32_t kFormatVersion = 3;

// The most bytes a metadata record holds once its framing is removed. A writer refuses a
// larger catalogue (save_meta, create_meta), so no store written here holds one, and a reader
// refuses a file that would decode to more before it has produced more (the framing of a
// few kilobytes can describe gigabytes).
inline constexpr uint64_t kMaxMetaBytes = uint64_t{1} << 30;

// Where a metadata file of one format and compression lives: its name alone carries the
// pair.
struct MetaFileCandidate {
  MetaFormat format;
  Codec compression;

  friend bool operator==(const MetaFileCandidate&, const MetaFileCandidate&) = default;
};

// The object name of the metadata file of `format` framed by `compression`: "zerlo.json",
// "zerlo.json.zst", "zerlo.json.lz4", "zerlo.msgpack", "zerlo.msgpack.zst",
// "zerlo.msgpack.lz4".
std::string_view meta_file_name(MetaFormat format, Codec compression);

// The six pairs in the order an opening store probes them: JSON before MessagePack, and
// within a format uncompressed, then Zstd, then Lz4.
inline constexpr std::array<MetaFileCandidate, 6> META_FILE_CANDIDATES = {{
    {MetaFormat::Json, Codec::Uncompressed},
    {MetaFormat::Json, Codec::Zstd},
    {MetaFormat::Json, Codec::Lz4},
    {MetaFormat::MsgPack, Codec::Uncompressed},
    {MetaFormat::MsgPack, Codec::Zstd},
    {MetaFormat::MsgPack, Codec::Lz4},
}};

// The record of the metadata file, its fields in key order. Each distinct schema appears
// once in `schemas`; `datasets` maps every row's name, in row order, to its schema's
// position; `deleted` lists the tombstoned rows; `merged` is written for outside readers
// and discarded on reading; `sidecars` is the record of committed sidecars (array name to
// highest committed sidecar number), absent in files written before it existed; `bases` is the
// record of bases (array name to the version tag of its base), empty in files written before
// it existed and where the store tells no versions apart (each entry a map of "tag", and for a
// compaction's base "from" and "through"; see StoreMeta); `pass` is the pass token of the
// catalogue (see StoreMeta), empty in files written before it existed; `index` is the index
// tag (see StoreMeta), empty in files written before it existed and where the store tells no
// versions apart.
struct StoreMetaWire {
  uint32_t version = 0;
  Codec codec = Codec::Zstd;
  std::vector<std::shared_ptr<DatasetSchema>> schemas;
  OrderedMap<uint64_t> datasets;
  std::vector<uint32_t> deleted;
  uint64_t meta_epoch = 0;
  MergedSchema merged;
  std::optional<std::map<std::string, uint32_t>> sidecars;
  std::map<std::string, StoreMeta::RecordedBase> bases;
  std::string pass;
  std::string index;
};

// Writes the record as a map of its keys in order, then "sidecars" only when present, then
// "bases", "pass" and "index" each only when not empty.
void write_store_meta_wire(wire::Emitter& out, const StoreMetaWire& record);
// Reads the record from a map (keys in any order, unknown keys skipped with their values, a
// repeated key refused, a missing key defaulted: version 0, codec Zstd, the rest empty or
// 0). Throws wire::DecodeError.
StoreMetaWire read_store_meta_wire(const wire::ReadContext& ctx, const wire::Value& v);

// What was read of one streamed container of the record ("schemas", "datasets", or the
// merged schema's attribute types) as the parser met its elements: the schemas or the rows
// read, until the first element that failed to read, whose error is kept to be thrown where
// the reader of the record meets the container.
struct StreamedSchemas {
  std::vector<std::shared_ptr<DatasetSchema>> schemas;
  OrderedMap<uint64_t> datasets;
  std::exception_ptr error;
};
// As above, where containers may have been streamed into `streamed` (indexed by their
// numbers).
StoreMetaWire read_store_meta_wire(const wire::ReadContext& ctx, const wire::Value& v,
                                   std::vector<StreamedSchemas>& streamed);

// The catalogue as a metadata record: JSON pretty-printed, or MessagePack. Rows sharing one
// schema value, or holding equal schemas, share one "schemas" entry. Throws
// Error::MetaJson (JSON writer) or Error::MetaEncode (MessagePack writer), also for a
// catalogue of more rows than the record's u32 row numbers reach; Error::Io of ENOMEM "out of
// memory encoding the catalogue of {rows} datasets" when memory runs out.
std::vector<uint8_t> encode(const StoreMeta& meta, MetaFormat format);
// The bytes of encode, handed to `sink` in pieces, in order, without the whole record held at
// once (MessagePack, which is compact, comes whole). Fails as encode does, and with what the
// sink throws.
void encode_to(const StoreMeta& meta, MetaFormat format,
               const std::function<void(std::span<const uint8_t>)>& sink);

// The catalogue of a metadata record (framing already removed). JSON must be one value
// with nothing but whitespace after it; MessagePack is one value, later bytes ignored.
// Throws Error::MetaJson or Error::MetaDecode for a reader failure (syntax, types,
// duplicate keys, nesting), Error::UnsupportedVersion (found, 3) for any version but 3 (a
// missing one reads as 0), Error::CorruptMeta for a schema index or deleted row out of
// range, and Error::Io of ENOMEM "out of memory loading the catalogue from {n} bytes" when
// memory runs out.
StoreMeta decode(std::span<const uint8_t> bytes, MetaFormat format);
// decode, calling `done_with_bytes` as soon as `bytes` are no longer read (before the
// catalogue's indexes are built), so that the caller may free them.
StoreMeta decode(std::span<const uint8_t> bytes, MetaFormat format,
                 const std::function<void()>& done_with_bytes);

// The record of the metadata file `name` framed by `compression`, its framing removed.
// Throws the framing's errors, and Error::CorruptMeta "{name} holds more than 1073741824
// bytes of metadata" once the record would exceed kMaxMetaBytes.
std::vector<uint8_t> unframe(std::span<const uint8_t> stored, Codec compression,
                             std::string_view name);

// Encodes the catalogue, frames it with `compression` and writes it in one put under
// meta_file_name(format, compression) at the root of `store`, replacing that object only.
// Throws the errors of encode and of framing, Error::MetaEncode "metadata of {n} bytes
// exceeds the limit of 1073741824 bytes" for a record over kMaxMetaBytes (nothing written),
// and Error::ObjectStore when the put fails.
void save_meta(tavrin::object_store::ObjectStore& store, const StoreMeta& meta, Codec compression,
               MetaFormat format);

// The text of the error of a store object whose view of the store is no longer the stored one.
inline constexpr std::string_view kStoreChanged =
    "the store was changed by another store object since this one opened it; open it again";

// As save_meta for a catalogue already encoded (`record`, as encode gives it in `format`), but
// the file is replaced only while it is still the version `expected` names (none: only
// created where there is none; see ObjectStore::put_if_version); returns the new file's
// version tag. Another version there is Error::ObjectStore (kStoreChanged).
std::string save_meta_if(tavrin::object_store::ObjectStore& store, std::vector<uint8_t> record,
                         Codec compression, MetaFormat format,
                         const std::optional<std::string>& expected);

// As save_meta, but the put only creates: when an object of that name is already there it is
// left unchanged and Error::Io of kind AlreadyExists ("metadata file already exists: {name}")
// is thrown. Returns the new file's version tag.
std::string create_meta(tavrin::object_store::ObjectStore& store, const StoreMeta& meta,
                 Codec compression, MetaFormat format);

}  // namespace zerlo::meta::persist
