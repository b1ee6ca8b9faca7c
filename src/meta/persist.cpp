/*
 * Turns a catalogue (StoreMeta) into the StoreMetaWire record and back, as JSON or MessagePack,
 * and stores it in an object store. Encoding flattens the rows into a list of distinct schemas and
 * a name-to-index map, adds deleted ordinals, a merged schema of the live datasets and the
 * optional fields, then emits them in the order of kStoreMetaWireFields. Decoding parses once with
 * a sink that reads schemas, index entries and merged attribute types as they stream in, checks
 * the version, then walks the tree and rebuilds and checks the rows. Records over kMaxMetaBytes
 * are refused both when framed for saving and when unframed.
 */
#include "zerlo/meta/persist.hpp"

#include <cerrno>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "object_store_error.hpp"
#include "tavrin/bytes.hpp"
#include "tavrin/object_store/object_store.hpp"
#include "zerlo/codec.hpp"
#include "zerlo/error.hpp"
#include "zerlo/meta/merge.hpp"
#include "zerlo/meta/schema_hash.hpp"
#include "zerlo/meta/schema_form.hpp"
#include "zerlo/schema/dtype.hpp"
#include "zerlo/wire/error.hpp"
#include "zerlo/wire/json.hpp"
#include "zerlo/wire/msgpack.hpp"

namespace zerlo::meta::persist {

namespace {

using error::Error;
using wire::ReadContext;
using wire::Shape;
using wire::Value;


constexpr ReadContext::Field kMetaVersionFields[] = {{"version", false, nullptr}};
// Streamed: a catalogue's schemas are read one by one as they are parsed, so that the tree of
// no more than one of them is held at a time.
constexpr Shape kSchemaListShape{Shape::Kind::Seq, {}, &kDatasetSchemaShape, true};
// The sink in decode_record tells streamed elements apart by comparing shape addresses with this
// object and kSchemaListShape, so each must stay a distinct object.
constexpr Shape kSchemaIndexMapShape{Shape::Kind::Map, {}, nullptr, true};
// The merged schema is written for outside readers; its attribute types are only checked.
constexpr Shape kCheckedDTypeMapShape{Shape::Kind::Map, {}, &schema::dtype::kDTypeShape, true};
constexpr ReadContext::Field kCheckedMergedFields[] = {
    {"arrays", false, &kMergedArrayMapShape},
    {"global_attributes", false, &kCheckedDTypeMapShape}};
constexpr Shape kCheckedMergedShape{Shape::Kind::Record, kCheckedMergedFields};
constexpr Shape kSidecarMapShape{Shape::Kind::Map, {}, nullptr};
// Entries are numbered by position: read_recorded_base's switch takes 0 as tag, 1 as from and 2 as
// through.
constexpr ReadContext::Field kRecordedBaseFields[] = {
    {"tag", false, nullptr},
    {"from", false, nullptr},
    {"through", false, nullptr},
};
constexpr Shape kRecordedBaseShape{Shape::Kind::Record, kRecordedBaseFields};
constexpr Shape kBaseMapShape{Shape::Kind::Map, {}, &kRecordedBaseShape};
// Each entry's position is the case number read_store_meta_wire handles it under, so reordering
// entries changes where values land. The writer omits the last four when they are absent or empty.
constexpr ReadContext::Field kStoreMetaWireFields[] = {
    {"version", false, nullptr},
    {"codec", false, nullptr},
    {"schemas", false, &kSchemaListShape},
    {"datasets", false, &kSchemaIndexMapShape},
    {"deleted", false, nullptr},
    {"meta_epoch", false, nullptr},
    {"merged", false, &kCheckedMergedShape},
    {"sidecars", false, &kSidecarMapShape},
    {"bases", false, &kBaseMapShape},
    {"pass", false, nullptr},
    {"index", false, nullptr},
};
// Both reading passes look only at the record's fields: the first at "version" alone.
constexpr Shape kStoreMetaWireShape{Shape::Kind::Record, kStoreMetaWireFields};

// The record is always a map; the sequence form that nested records allow is never written
// for it and not read.
void require_map(const ReadContext& ctx, const Value& v, std::string_view struct_name) {
  if (v.kind != Value::Kind::Map) ctx.invalid_type(v, "struct " + std::string(struct_name));
}

// The first reading pass: only "version", 0 when absent; every other key is skipped.
uint32_t read_meta_version(const ReadContext& ctx, const Value& v) {
  require_map(ctx, v, "MetaVersion");
  uint32_t version = 0;
  ctx.read_record(v, "MetaVersion", kMetaVersionFields,
                  [&](size_t, const Value& item) { version = ctx.read_u32(item); });
  return version;
}

// A base written with an empty `from` carries only "tag", so `from` and `through` keep their
// defaults when read back.
StoreMeta::RecordedBase read_recorded_base(const ReadContext& ctx, const Value& v) {
  require_map(ctx, v, "RecordedBase");
  StoreMeta::RecordedBase base;
  ctx.read_record(v, "RecordedBase", kRecordedBaseFields, [&](size_t field, const Value& item) {
    switch (field) {
      case 0:
        base.tag = ctx.read_string(item);
        break;
      case 1:
        base.from = ctx.read_string(item);
        break;
      case 2:
        base.through = ctx.read_u32(item);
        break;
    }
  });
  return base;
}

// Any format other than Json maps to MessagePack.
wire::Format wire_format(MetaFormat format) {
  return format == MetaFormat::Json ? wire::Format::Json : wire::Format::MsgPack;
}

// Shares each schema once: rows whose schema is the same object, or an equal one, point at one
// entry of `schemas`. Example: rows a, b and c, where c holds a's object and b an equal copy. Row
// a gets index 0, b hashes into a's bucket and matches entry 0, and c is found by pointer. So
// `schemas` has one entry and all three rows map to 0.
StoreMetaWire to_wire(const StoreMeta& meta) {
  StoreMetaWire w;
  w.version = meta.version();
  w.codec = meta.codec();
  w.meta_epoch = meta.meta_epoch();
  std::unordered_map<const DatasetSchema*, uint64_t> index_of;
  // The written schemas by hash, so that a new schema is compared only with those it may equal.
  std::unordered_map<uint64_t, std::vector<uint64_t>> written_by_hash;
  const auto& rows = meta.datasets();
  for (size_t row = 0; row < rows.size(); ++row) {
    const auto& [name, schema] = rows.entry_at(row);
    uint64_t index;
    if (auto it = index_of.find(schema.get()); it != index_of.end()) {
      index = it->second;
    } else {
      // The next free slot. If it still equals the list size after the scan, no equal schema was
      // written.
      index = w.schemas.size();
      std::vector<uint64_t>& candidates = written_by_hash[unordered_schema_hash(*schema)];
      for (const uint64_t i : candidates) {
        if (*w.schemas[i] == *schema) {
          index = i;
          break;
        }
      }
      if (index == w.schemas.size()) {
        candidates.push_back(index);
        w.schemas.push_back(schema);
      }
      // The pointer is cached even when it matched an earlier object, so later rows sharing it
      // skip hashing and comparing.
      index_of.emplace(schema.get(), index);
    }
    // decode_record rebuilds rows in this map's iteration order and applies the deleted ordinals
    // to those positions, so this order is what the ordinals refer to.
    w.datasets.insert_or_assign(name, index);
  }
  w.deleted = meta.deleted_ordinals();
  // Derived from the live schemas at every encode. decode_record reads it back but builds the
  // catalogue without it.
  w.merged = compute_merged(meta.live_schemas());
  w.sidecars = meta.committed_sidecars();
  w.bases = meta.recorded_bases();
  w.pass = meta.pass_token();
  w.index = meta.index_tag();
  return w;
}

}  // namespace

// Both format and codec are in the name, so MessagePack with Lz4 gives "zerlo.msgpack.lz4".
// Uncompressed gets no suffix.
std::string_view meta_file_name(MetaFormat format, Codec compression) {
  bool json = format == MetaFormat::Json;
  switch (compression) {
    case Codec::Zstd:
      return json ? "zerlo.json.zst" : "zerlo.msgpack.zst";
    case Codec::Lz4:
      return json ? "zerlo.json.lz4" : "zerlo.msgpack.lz4";
    case Codec::Uncompressed:
      break;
  }
  return json ? "zerlo.json" : "zerlo.msgpack";
}

void write_store_meta_wire(wire::Emitter& out, const StoreMetaWire& record) {
  // The count must match the keys emitted below: seven always, plus one for each optional field
  // present. Example: sidecars set, bases and index empty, and pass non-empty gives 9.
  out.begin_map(7 + (record.sidecars ? 1 : 0) + (record.bases.empty() ? 0 : 1) +
                (record.pass.empty() ? 0 : 1) + (record.index.empty() ? 0 : 1));
  out.key("version");
  out.uint(record.version);
  out.key("codec");
  write_codec(out, record.codec);
  out.key("schemas");
  out.begin_array(record.schemas.size());
  // Written in list order, which is the order the indices in "datasets" refer to.
  for (const auto& schema : record.schemas) write_dataset_schema(out, *schema);
  out.end_array();
  out.key("datasets");
  out.begin_map(record.datasets.size());
  for (const auto& [name, index] : record.datasets) {
    out.key(name);
    out.uint(index);
  }
  out.end_map();
  out.key("deleted");
  out.begin_array(record.deleted.size());
  for (uint32_t row : record.deleted) out.uint(row);
  out.end_array();
  out.key("meta_epoch");
  out.uint(record.meta_epoch);
  out.key("merged");
  write_merged_schema(out, record.merged);
  // A present but empty sidecar map is still written, and reading sets the field for it, so absent
  // and empty stay apart across a round trip.
  if (record.sidecars) {
    out.key("sidecars");
    out.begin_map(record.sidecars->size());
    for (const auto& [array, number] : *record.sidecars) {
      out.key(array);
      out.uint(number);
    }
    out.end_map();
  }
  if (!record.bases.empty()) {
    out.key("bases");
    out.begin_map(record.bases.size());
    for (const auto& [array, base] : record.bases) {
      out.key(array);
      // One key when `from` is empty, else three; `through` is only written alongside `from`.
      out.begin_map(base.from.empty() ? 1 : 3);
      out.key("tag");
      out.str(base.tag);
      if (!base.from.empty()) {
        out.key("from");
        out.str(base.from);
        out.key("through");
        out.uint(base.through);
      }
      out.end_map();
    }
    out.end_map();
  }
  if (!record.pass.empty()) {
    out.key("pass");
    out.str(record.pass);
  }
  if (!record.index.empty()) {
    out.key("index");
    out.str(record.index);
  }
  out.end_map();
}

// With no slots, this overload never takes values from the sink; every field goes through the tree
// readers.
StoreMetaWire read_store_meta_wire(const ReadContext& ctx, const Value& v) {
  std::vector<StreamedSchemas> none;
  return read_store_meta_wire(ctx, v, none);
}

StoreMetaWire read_store_meta_wire(const ReadContext& ctx, const Value& v,
                                   std::vector<StreamedSchemas>& streamed) {
  require_map(ctx, v, "StoreMetaWire");
  StoreMetaWire w;
  ctx.read_record(v, "StoreMetaWire", kStoreMetaWireFields, [&](size_t field, const Value& item) {
    switch (field) {
      case 0:
        w.version = ctx.read_u32(item);
        break;
      case 1:
        w.codec = read_codec(ctx, item);
        break;
      case 2:
        // Cleared first, so a value read here replaces anything read before rather than adding to
        // it.
        w.schemas.clear();
        // A streamed value holds its sequence number in `uint`, the slot the sink filled. The
        // sink's first failure for that slot is rethrown here, when the reader reaches the field,
        // and the schemas are moved out of the slot.
        if (item.streamed && item.uint < streamed.size()) {
          StreamedSchemas& got = streamed[static_cast<size_t>(item.uint)];
          if (got.error) std::rethrow_exception(got.error);
          w.schemas = std::move(got.schemas);
          break;
        }
        ctx.read_seq(item, [&](const Value& s) {
          w.schemas.push_back(std::make_shared<DatasetSchema>(read_dataset_schema(ctx, s)));
        });
        break;
      case 3:
        if (item.streamed && item.uint < streamed.size()) {
          StreamedSchemas& got = streamed[static_cast<size_t>(item.uint)];
          if (got.error) std::rethrow_exception(got.error);
          w.datasets = std::move(got.datasets);
          break;
        }
        w.datasets = ctx.read_map<uint64_t>(item, [&](const Value& n) { return ctx.read_u64(n); });
        break;
      case 4:
        w.deleted.clear();
        ctx.read_seq(item, [&](const Value& n) { w.deleted.push_back(ctx.read_u32(n)); });
        break;
      case 5:
        w.meta_epoch = ctx.read_u64(item);
        break;
      case 6:
        w.merged = read_merged_schema(ctx, item);
        break;
      // Copied into a std::map, so sidecars iterate, and are written again, in array-name order.
      case 7: {
        std::map<std::string, uint32_t> sidecars;
        for (const auto& [array, number] :
             ctx.read_map<uint32_t>(item, [&](const Value& n) { return ctx.read_u32(n); })) {
          sidecars[array] = number;
        }
        w.sidecars = std::move(sidecars);
        break;
      }
      case 8:
        w.bases.clear();
        for (const auto& [array, base] : ctx.read_map<StoreMeta::RecordedBase>(
                 item, [&](const Value& b) { return read_recorded_base(ctx, b); })) {
          w.bases[array] = base;
        }
        break;
      case 9:
        w.pass = ctx.read_string(item);
        break;
      case 10:
        w.index = ctx.read_string(item);
        break;
    }
  });
  return w;
}

namespace {

// Runs `write` on the catalogue's wire form, telling its failures as encode says.
template <class Write>
auto encode_with(const StoreMeta& meta, MetaFormat format, Write write) {
  // JSON failures are reported as meta_json, MessagePack ones as meta_encode.
  auto writer_error = [format](const std::string& text) {
    return format == MetaFormat::Json ? Error::meta_json(text) : Error::meta_encode(text);
  };
  // Row numbers travel as u32 in "deleted".
  if (meta.row_count() > (uint64_t{1} << 32)) {
    // With at most 4294967296 rows the last ordinal is 4294967295, the largest u32, so only counts
    // above that are refused.
    throw writer_error("catalogue of " + std::to_string(meta.row_count()) +
                       " rows exceeds the 4294967296 rows a metadata file can number");
  }
  // Memory running out is no fault of the catalogue: it is said as such, never as an
  // encoding error.
  const auto out_of_memory = [&meta] {
    return Error::io(error::IoKind::Other,
                     "out of memory encoding the catalogue of " +
                         std::to_string(meta.row_count()) + " datasets",
                     ENOMEM);
  };
  try {
    // to_wire runs inside the try, so allocation failures while building the record are reported
    // as out of memory too.
    return write(to_wire(meta));
  } catch (const wire::EncodeError& e) {
    throw writer_error(e.message());
  } catch (const std::bad_alloc&) {
    throw out_of_memory();
  } catch (const std::length_error&) {
    throw out_of_memory();
  }
}

}  // namespace

std::vector<uint8_t> encode(const StoreMeta& meta, MetaFormat format) {
  return encode_with(meta, format, [format](const StoreMetaWire& w) {
    if (format == MetaFormat::Json) {
      // Counted first, so that the text takes its room once, and exactly.
      wire::json::Writer count(wire::json::Writer::CountOnly{});
      write_store_meta_wire(count, w);
      wire::json::Writer out;
      out.reserve(count.size());
      write_store_meta_wire(out, w);
      return out.take_bytes();
    }
    wire::msgpack::Writer out;
    write_store_meta_wire(out, w);
    return out.take();
  });
}

// For JSON the writer is given `sink` itself, and finish() completes the output. MessagePack is
// built in full and passed to `sink` in one call.
void encode_to(const StoreMeta& meta, MetaFormat format,
               const std::function<void(std::span<const uint8_t>)>& sink) {
  encode_with(meta, format, [&](const StoreMetaWire& w) {
    if (format == MetaFormat::Json) {
      wire::json::Writer out(sink);
      write_store_meta_wire(out, w);
      out.finish();
      return;
    }
    wire::msgpack::Writer out;
    write_store_meta_wire(out, w);
    sink(out.take());
  });
}

namespace {

// Parses `bytes` once, then reads the tree in two passes, version first. `done_with_bytes`, when
// set, runs after the tree and the streamed slots are gone and before the catalogue is built.
StoreMeta decode_record(std::span<const uint8_t> bytes, MetaFormat format,
                        const std::function<void()>& done_with_bytes) {
  ReadContext ctx(wire_format(format));
  std::vector<StreamedSchemas> streamed;
  // The schemas, the rows and the merged schema's attribute types are read as they are
  // parsed, each as its reader reads it from the tree; the first failure of each is kept for
  // the moment the reader meets it.
  const wire::ElementSink sink = [&](const Shape& shape, uint64_t sequence, Value&& element) {
    // Slots are indexed by sequence number and created on demand: a first element with sequence 2
    // grows the list to three slots.
    if (sequence >= streamed.size()) streamed.resize(static_cast<size_t>(sequence) + 1);
    StreamedSchemas& into = streamed[static_cast<size_t>(sequence)];
    // After a failure the rest of that sequence is skipped, so only the first error is kept.
    if (into.error) return;
    try {
      // Shapes are told apart by address, not by content.
      if (&shape == &kSchemaListShape) {
        into.schemas.push_back(std::make_shared<DatasetSchema>(read_dataset_schema(ctx, element)));
      } else if (&shape == &kSchemaIndexMapShape) {
        // Each index-map element arrives as a pair: the dataset name, then its schema index.
        std::string name = ctx.read_string(element.items[0]);
        into.datasets.insert_or_assign(std::move(name), ctx.read_u64(element.items[1]));
      } else {
        ctx.read_string(element.items[0]);
        schema::dtype::read_dtype(ctx, element.items[1]);
      }
    } catch (const wire::DecodeError&) {
      into.error = std::current_exception();
    }
  };
  // Called when the tree reader meets a streamed value. A failure kept for its slot is thrown
  // there, which is how errors in the merged attribute types, whose values are dropped, still
  // surface.
  ctx.on_streamed([&](const Value& v) {
    if (v.uint < streamed.size() && streamed[static_cast<size_t>(v.uint)].error) {
      std::rethrow_exception(streamed[static_cast<size_t>(v.uint)].error);
    }
  });
  StoreMetaWire w;
  {
    // Kept inside a block so the parsed tree ends before done_with_bytes runs.
    const Value root = wire::parse_document(ctx.format(), bytes, &kStoreMetaWireShape, &sink);
    // Read before the full record, so a file of another version is refused before its fields are
    // read in this version's layout.
    const uint32_t version = read_meta_version(ctx, root);
    if (version != kFormatVersion) throw Error::unsupported_version(version, kFormatVersion);
    w = read_store_meta_wire(ctx, root, streamed);
  }
  // The slots are emptied once their contents have been moved into `w`.
  streamed.clear();
  // This function reads `bytes` no more after this point; the callback runs only when set.
  if (done_with_bytes) done_with_bytes();

  OrderedMap<std::shared_ptr<DatasetSchema>> rows;
  for (const auto& [name, index] : w.datasets) {
    // Example: with two schemas, index 2 names no entry and the record is refused as corrupt.
    if (index >= w.schemas.size()) {
      throw Error::corrupt_meta("dataset '" + name + "' references schema index " +
                                std::to_string(index) + " of " + std::to_string(w.schemas.size()));
    }
    rows.insert_or_assign(name, w.schemas[static_cast<size_t>(index)]);
  }
  // Every row starts live. A deleted ordinal is a row position, and one listed twice just clears
  // the same flag.
  std::vector<bool> live(rows.size(), true);
  for (uint32_t row : w.deleted) {
    if (row >= rows.size()) {
      throw Error::corrupt_meta("deleted ordinal " + std::to_string(row) + " of " +
                                std::to_string(rows.size()) + " datasets");
    }
    live[row] = false;
  }
  StoreMeta meta = StoreMeta::from_loaded(w.version, w.codec, w.meta_epoch, std::move(rows),
                                          std::move(live), std::move(w.sidecars));
  for (const auto& [array, base] : w.bases) meta.set_recorded_base(array, base);
  meta.set_pass_token(std::move(w.pass));
  meta.set_index_tag(std::move(w.index));
  return meta;
}

}  // namespace

StoreMeta decode(std::span<const uint8_t> bytes, MetaFormat format) {
  return decode(bytes, format, {});
}

// Decode errors become meta_json or meta_decode errors depending on the format. Memory failures
// become an ENOMEM I/O error, and any other exception passes through unchanged.
StoreMeta decode(std::span<const uint8_t> bytes, MetaFormat format,
                 const std::function<void()>& done_with_bytes) {
  auto reader_error = [format](const std::string& text) {
    return format == MetaFormat::Json ? Error::meta_json(text) : Error::meta_decode(text);
  };
  // Memory running out is no fault of the record: it is said as such.
  const auto out_of_memory = [size = bytes.size()] {
    return Error::io(error::IoKind::Other,
                     "out of memory loading the catalogue from " + std::to_string(size) + " bytes",
                     ENOMEM);
  };
  try {
    return decode_record(bytes, format, done_with_bytes);
  } catch (const wire::DecodeError& e) {
    throw reader_error(e.message());
  } catch (const std::bad_alloc&) {
    throw out_of_memory();
  } catch (const std::length_error&) {
    throw out_of_memory();
  }
}

std::vector<uint8_t> unframe(std::span<const uint8_t> stored, Codec compression,
                             std::string_view name) {
  // An empty result is taken to mean the decompressed record would pass kMaxMetaBytes.
  std::optional<std::vector<uint8_t>> record =
      decompress_at_most(compression, stored, kMaxMetaBytes);
  if (!record) {
    throw Error::corrupt_meta(std::string(name) + " holds more than " +
                              std::to_string(kMaxMetaBytes) + " bytes of metadata");
  }
  return std::move(*record);
}

namespace {

// An encoded catalogue framed, refused when the record exceeds kMaxMetaBytes.
std::vector<uint8_t> framed_record(std::vector<uint8_t> record, Codec compression) {
  // The limit is on the uncompressed record, the same one unframe enforces on load, so anything
  // saved here stays within what unframe accepts.
  if (record.size() > kMaxMetaBytes) {
    throw Error::meta_encode("metadata of " + std::to_string(record.size()) +
                             " bytes exceeds the limit of " + std::to_string(kMaxMetaBytes) +
                             " bytes");
  }
  return compress(compression, std::move(record));
}

// The catalogue encoded and framed, refused when the record exceeds kMaxMetaBytes.
std::vector<uint8_t> framed_meta(const StoreMeta& meta, Codec compression, MetaFormat format) {
  return framed_record(encode(meta, format), compression);
}

}  // namespace

// Writes with no version check, unlike save_meta_if and create_meta.
void save_meta(tavrin::object_store::ObjectStore& store, const StoreMeta& meta, Codec compression,
               MetaFormat format) {
  std::vector<uint8_t> framed = framed_meta(meta, compression, format);
  try {
    store.put(std::string(meta_file_name(format, compression)), tavrin::Bytes(std::move(framed)));
  } catch (const tavrin::object_store::Error& e) {
    throw from_object_store(e);
  }
}

// Takes a record that is already encoded. `expected` is passed to put_if_version, and its result,
// a version string, is returned.
std::string save_meta_if(tavrin::object_store::ObjectStore& store, std::vector<uint8_t> record,
                         Codec compression, MetaFormat format,
                         const std::optional<std::string>& expected) {
  using Kind = tavrin::object_store::Error::Kind;
  std::vector<uint8_t> framed = framed_record(std::move(record), compression);
  try {
    return store.put_if_version(std::string(meta_file_name(format, compression)),
                                tavrin::Bytes(std::move(framed)), expected);
  } catch (const tavrin::object_store::Error& e) {
    // A changed object and an already existing object are both reported as the single
    // kStoreChanged error, so callers check one case.
    if (e.kind() == Kind::Changed || e.kind() == Kind::AlreadyExists) {
      throw Error::object_store(std::string(kStoreChanged));
    }
    throw from_object_store(e);
  }
}

// Passes no expected version, and a conflict is reported as the metadata file already existing.
std::string create_meta(tavrin::object_store::ObjectStore& store, const StoreMeta& meta,
                        Codec compression, MetaFormat format) {
  using Kind = tavrin::object_store::Error::Kind;
  std::vector<uint8_t> framed = framed_meta(meta, compression, format);
  const std::string name(meta_file_name(format, compression));
  try {
    return store.put_if_version(name, tavrin::Bytes(std::move(framed)), std::nullopt);
  } catch (const tavrin::object_store::Error& e) {
    if (e.kind() == Kind::AlreadyExists || e.kind() == Kind::Changed) {
      throw Error::io(error::IoKind::AlreadyExists, "metadata file already exists: " + name);
    }
    throw from_object_store(e);
  }
}

}  // namespace zerlo::meta::persist
