#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tavrin/array.hpp"
#include "tavrin/array_file_options.hpp"
#include "tavrin/attribute_value.hpp"
#include "tavrin/bytes.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/content_digest.hpp"
#include "tavrin/delta/block_warmer.hpp"
#include "tavrin/delta/cache.hpp"
#include "tavrin/delta/immutable.hpp"
#include "tavrin/delta/mutable.hpp"
#include "tavrin/dtype.hpp"
#include "tavrin/error.hpp"
#include "tavrin/fill.hpp"
#include "tavrin/fill_value.hpp"
#include "tavrin/layout.hpp"
#include "tavrin/name_map.hpp"
#include "tavrin/nd.hpp"
#include "tavrin/nd_array.hpp"
#include "tavrin/nd_assemble.hpp"
#include "tavrin/nd_write.hpp"
#include "tavrin/object_names.hpp"
#include "tavrin/object_store/object_store.hpp"
#include "tavrin/stats.hpp"

namespace tavrin {

// Where an array file lives: the object store holding its objects and its base path, from
// which the names of its sidecars and statistics object derive (object_names.hpp).
struct StoreDir {
  std::shared_ptr<object_store::ObjectStore> store;
  std::string base_path;
};

// The chunk grid of one live array: its geometry and element type, and the coordinates of
// every chunk that holds data of it in some layer, each once, in the order first met from the
// oldest such layer to the pending delta.
struct ChunkedSchema {
  std::vector<uint32_t> shape;
  std::vector<uint32_t> chunk_shape;
  std::vector<std::vector<uint32_t>> chunks;
  DType dtype;
};

// One live array as list_arrays() describes it, from its newest entry.
struct MergedArrayMeta {
  std::string name;
  DType dtype;
  std::vector<uint32_t> shape;
  std::vector<std::string> dims;
  std::vector<uint32_t> chunk_shape;
  std::optional<FillValue> fill_value;

  friend bool operator==(const MergedArrayMeta&, const MergedArrayMeta&) = default;
};

// The pending changes of a file as a flush takes them: the pending delta and the tombstones
// that must be committed beneath it (see ArrayFile).
struct PendingCommit {
  std::vector<ArrayMeta> tombstones;
  delta::Delta<delta::DeltaMutable> delta;
};

// One open array file: many named arrays kept as a stack of layers. The committed layers are
// the base (layer 0) and the sidecars in increasing number; the pending delta, when there is
// one, is the newest layer. The newest layer holding an entry of a name decides that name's
// metadata; a tombstone there means the file holds no array of that name.
//
// Sidecar numbers. A number is never given twice: the next sidecar is numbered one above every
// number the file has found (a layer, a leftover, a sidecar its base folded, the committed
// number), stored since as a layer of its own (record_sidecar_number()), or tried to upload. So
// a request for an older object of a number (a removal, or a copy of an upload, that storage
// applies late) never meets a newer sidecar. An upload that failed or was not read back is no
// layer; the retry, whose pending delta holds all of its changes and more, goes up under the
// next number, and first removes the object of the failed one when that holds the bytes this
// file sent.
//
// Layers. Every sidecar records in its footer the number of the layer it was written over
// (Footer::beneath), and a compacted base records as its sequence the highest sidecar number
// the file had: an opening takes the sidecars above the base's sequence, from the newest down,
// following those records, so that an object that landed between two layers (an upload that
// failed, a sidecar of another writer created after a compaction freed its number) is none.
// Were such an object read beneath the retried delta, a name deleted and defined again before
// the retry would find its old chunks in it.
//
// Hiding older chunks. A layer lists only the chunks written into it, so the chunks of an
// array are those of every layer from the newest down to (excluding) the newest layer that
// holds a tombstone of its name. A definition made over a tombstone of the same delta replaces
// that tombstone in the delta's map; when a committed layer still holds a live entry of the
// name, the replaced tombstone is kept in tombstones_beneath(). Such a name's chunks are then
// those of the pending delta only (first_chunk_layer() gives layers().size()), and a flush
// must commit tombstones_beneath() as a sidecar of its own, numbered below the sidecar of the
// pending delta and carrying copies of the delta's attribute tables, so that the committed
// tombstone goes on hiding the older chunks after the flush and after a reopen (the tombstones
// take next_sidecar_number(), the delta the number above; each footer's sequence is the number
// of its object). Chunk lookups consult the pending delta, then the committed layers from the
// newest down to first_chunk_layer().
//
// Committed sidecars. An owner that records elsewhere which sidecars it committed (a store
// records them in its metadata file) opens the file with that number
// (ArrayFileOptions::committed_sidecar): a sidecar above it was uploaded by a flush whose
// commit never happened, and is no layer. Such leftovers are listed by stale_sidecars() and
// removed by the next flush() before it writes anything, and the next sidecar is numbered
// above them. Sidecar numbers only rise, compaction included, so the next sidecar is always
// numbered above every number the owner may hold committed.
//
// Unusable files. A compaction that finds another writer's base where its own was to go (its
// upload refused, or replaced before it was read back) leaves the file with layers that no
// longer describe its objects. It opens the file's objects again at once; when that fails
// too, every operation fails with Error::Storage "array file {base} is unusable: {reason}; it
// is opened again by the next flush" until flush() or compact(), which first open the objects
// again (with the sidecars it held as the committed ones).
//
// Not thread-safe: the owner keeps the file behind a reader-writer lock, exclusive around the
// mutating operations. Every operation that refuses leaves the file as it was. References
// returned by lookups stay valid until the file next changes.
class ArrayFile {
 public:
  using Layer = delta::Delta<delta::DeltaImmutable>;
  using Pending = delta::Delta<delta::DeltaMutable>;

  // Opens the file at `base_path`: the base, then the sidecars that discover_sidecars_store() finds
  // above the base's sequence, in number order, each newest one's record of the layer beneath
  // passing over those numbered between (see the class comment; those at or below the sequence are
  // kept as folded sidecars), then the statistics object when the store has one. Two sidecars of
  // the same number are Error::Storage "sidecars {a} and {b} both have number {n}". Any failure of
  // the statistics object's query or read but a not-found answer fails the open. With
  // options.committed_sidecar, the sidecars above it are not opened but kept as stale sidecars,
  // and the next sidecar is numbered above the committed number and every sidecar found. The
  // statistics object is taken only when its record of layers names exactly the layers opened
  // (see write_stats_object); otherwise (another pass's, one written before those records, or
  // none while the layers hold chunks) the statistics it does not prove are unproven, computed
  // only when an answer needs them (see stats_unproven()), and the statistics object falls due
  // (see settle_opened_stats()); the opening reads no chunk. A
  // sidecar that is gone when it is opened (a compaction removed it) is passed over when the base
  // still is the version opened, and fails the open with Error::Storage "object {base} was replaced
  // since it was opened; open it again" when it is not; on a storage that tells no versions apart
  // its failure fails the open. A statistics object replaced while it is read is read again (at
  // most three times). Writes nothing.
  static ArrayFile open(std::shared_ptr<object_store::ObjectStore> store, std::string base_path,
                        ArrayFileOptions options);

  // Creates the file at `base_path` by writing an empty base (write_empty_base, create-only)
  // and opening it. Refused with Error::Storage, writing nothing, when the base exists ("array
  // file {base} already exists", also when another object reaches the path between the look
  // and the put: a base is never written over) or when sidecars or a statistics object lie
  // under its stem without a base ("damaged array file {base}: {object} exists without a
  // base"); a failed query of any of them is Error::Storage with the client's text.
  static ArrayFile create(std::shared_ptr<object_store::ObjectStore> store, std::string base_path,
                          ArrayFileOptions options);

  ArrayFile(ArrayFile&&) noexcept = default;
  ArrayFile& operator=(ArrayFile&&) noexcept = default;

  // Defines the array `name` with elements of type T in the pending delta. Refused with
  // ArrayAlreadyExists while the name is live. Then the geometry is checked: every extent and
  // chunk extent must fit in u32, the chunk shape must have the shape's rank, and a chunk
  // extent may be 0 only on an axis of extent 0; otherwise Error::Serialization. An absent
  // chunk shape is the shape (one chunk); dimension names whose count is not the rank become
  // "dim0", "dim1", ... The entry has no chunks and no attributes.
  template <array::Element T>
  void define_array(std::string_view name, std::vector<std::string> dims,
                    std::vector<uint64_t> shape, std::optional<std::vector<uint64_t>> chunk_shape,
                    std::optional<FillValue> fill_value) {
    define_array_of(array::ArrayElement<T>::dtype(), name, std::move(dims), std::move(shape),
                    std::move(chunk_shape), std::move(fill_value));
  }
  // define_array() for the element type `dtype`, which may be any DType.
  void define_array_of(DType dtype, std::string_view name, std::vector<std::string> dims,
                       std::vector<uint64_t> shape,
                       std::optional<std::vector<uint64_t>> chunk_shape,
                       std::optional<FillValue> fill_value);
  // define_array<uint8_t> taking the name as an owned string.
  void define_array_u8_owned(std::string name, std::vector<std::string> dims,
                             std::vector<uint64_t> shape,
                             std::optional<std::vector<uint64_t>> chunk_shape,
                             std::optional<FillValue> fill_value);

  // What delete_array() changed of one name, for undo_delete() to put back.
  struct DeletedEntry {
    std::string name;
    bool had_pending = false;
    // The pending entry of the name before, with its chunk index, when there was one.
    std::optional<Pending::ReplacedEntry> pending_entry;
    // The tombstone beneath the pending delta that the deletion dropped, with its place.
    std::optional<std::pair<size_t, ArrayMeta>> beneath;
    // The position in the statistics of the entry the deletion marked dropped.
    std::optional<size_t> stats_at;
  };

  // Tombstones the live array `name` in the pending delta (ArrayNotFound when it has none) and
  // drops its statistics from memory; gives what it changed. All or nothing: what can fail
  // (placing the name's held chunks into blocks, the copies) comes before any change.
  DeletedEntry delete_array(std::string_view name);
  // As delete_array(), nothing instead of ArrayNotFound: one lookup of the name serves both
  // the test and the deletion.
  std::optional<DeletedEntry> delete_array_if_live(std::string_view name);
  // Puts back what delete_array() changed, provided nothing changed the name since; the
  // chunks of the entry put back read as before. Never fails, and allocates nothing.
  void undo_delete(DeletedEntry entry) noexcept;

  // What the pending changes hold of a name that is not live (no entry, or a tombstone), for
  // put_back() to restore once a change of that name made since (a definition) has to go.
  struct NameMark {
    std::string name;
    bool had_pending = false;
    std::optional<ArrayMeta> tombstone;
    size_t beneath = 0;
  };
  // Marks the pending changes of `name`, which must not be live. Changes nothing.
  NameMark mark_name(std::string_view name) const;
  // Puts the pending changes of the name back as they were marked, provided only changes of
  // that name were made since: no pending delta when there was none. Allocates nothing.
  void put_back(NameMark mark) noexcept;

  // The newest entry of `name` when it is live, else null. Fails only on an unusable file.
  const ArrayMeta* resolve_array_meta(std::string_view name) const;
  // As resolve_array_meta(), ArrayNotFound instead of null.
  const ArrayMeta& get_array(std::string_view name) const;
  // ArrayNotFound when `name` is not live. Chunks hidden by a tombstone are not listed.
  ChunkedSchema get_chunked_schema(std::string_view name) const;
  // As get_chunked_schema(name), but `chunks` need only hold the chunks that meet `window`
  // (nd::Window as a read takes it): when the window's part of the chunk grid is no larger
  // than the chunks the layers hold, it is the positions of that part holding data, in
  // row-major order, and the cost follows the window rather than the array.
  ChunkedSchema get_chunked_schema(std::string_view name, const nd::Window& window) const;
  // Every live array once, from the oldest layer to the newest: a name keeps the position
  // where it last became live. Fails only on an unusable file.
  std::vector<MergedArrayMeta> list_arrays() const;

  // The value of attribute `key` of the live array `array` (ArrayNotFound when there is
  // none), or null when the array has no such attribute.
  const AttributeValue* get_attribute(std::string_view array, std::string_view key) const;
  // Sets attribute `key` of the live array `array` in the pending delta (ArrayNotFound when
  // there is none). Keys and values are interned in the file-wide tables; a value equal to
  // one already there reuses its id.
  void set_attribute(std::string_view array, std::string_view key, AttributeValue value);
  // Writes one encoded chunk of the live array `array` into the pending delta (ArrayNotFound
  // when there is none); the errors of the delta's chunk write pass through.
  void write_chunk_raw(std::string_view array, std::vector<uint32_t> coords,
                       std::span<const uint8_t> bytes);
  // Stores the encoded chunks of the live array `array` into the pending delta, in list
  // order (Delta<DeltaMutable>::write_chunks: chunks marked partial may be held in memory,
  // the others are stored as write_chunk_raw() stores each); but all or none: when one fails,
  // the pending delta is put back as it was before the call (no pending delta when there was
  // none, no entry of `array` when it had none, else that entry's chunks as they read), and
  // the error passes through. The bytes of the chunks placed before the failure stay in the
  // delta's blocks with nothing referring to them, like the bytes of a chunk written over.
  void write_chunks_raw(std::string_view array, std::vector<nd::EncodedChunk> chunks);

  // Writes the N-d `block` into the live array `name` with its first element at `start`,
  // one offset per axis (nd::write_nd): every chunk it touches is encoded, and read back
  // first when the block covers only part of it, before any is stored into the pending
  // delta; a failure leaves the file as it was. Errors as nd::encode_write and
  // write_chunks_raw().
  template <array::Element T>
  void write_array(std::string_view name, std::vector<uint64_t> start,
                   const nd::Block<T>& block);

  // The pending delta, created when there is none: numbered next_sidecar_number(), with
  // copies of the newest committed layer's attribute tables (ids are file-wide). Error::Io
  // when its temporary file cannot be created; the file then keeps having none.
  Pending& pending_mut();

  // The statistics of `name` held in memory, or null: null too while they are unproven
  // (stats_unproven()).
  const ArrayStats* array_stats(std::string_view name) const;

  // Unproven statistics. An opening takes the statistics object's entries only as far as its
  // record of layers proves them those of the committed layers (see open()); the entries of the
  // other arrays are left out of the statistics in memory, unproven, and computed from the
  // committed layers only when an answer needs them: prove_stats() (a flush, before the
  // statistics object is written), or compute_unproven_stats() and take_proven_stats() (a
  // caller that computes under a shared lock and installs under an exclusive one). Nothing of
  // it reads a chunk at the opening.
  //
  // Whether the statistics of the live array `name` are unproven and can be proven now: false
  // once computed, and while the pending delta hides every committed layer of the name (a
  // deletion, or a definition over one), whose statistics then read as none.
  bool stats_unproven(std::string_view name) const;
  // The names whose statistics are unproven, in name order.
  std::vector<std::string> unproven_stats() const;
  // Statistics of the committed layers computed for names whose statistics were unproven, with
  // the record of the layers they were computed over.
  struct ProvenStats {
    std::vector<StatsLayer> over;
    std::vector<std::string> names;
    // Per name, its statistics; none when its committed layers hold no stored chunk of it.
    std::vector<std::optional<ArrayStats>> stats;
  };
  // Computes the statistics of those of `names` that stats_unproven() (with `hidden_too`, also
  // those the pending delta hides) from the committed layers, as compute_stats_for() does.
  // Reads chunks; changes nothing.
  ProvenStats compute_unproven_stats(std::span<const std::string> names, bool hidden_too) const;
  // Installs `proven` into the statistics in memory, each name leaving the unproven ones, when
  // the file's layers are still those it was computed over; false, changing nothing, otherwise.
  // A name the pending delta hides now stays unproven, or, with `hidden_too`, is installed as
  // a deletion drops it (its entry kept for the statistics of the committed layers). Names no
  // longer unproven are passed over. Memory running out leaves the file as it was.
  bool take_proven_stats(ProvenStats proven, bool hidden_too);
  // Computes and installs the statistics of every unproven name, those the pending delta
  // hides included.
  void prove_stats();

  // The stored bytes of chunk `coords` of the array `name`, searched from the pending delta
  // down through the committed layers, newest first: the first layer holding the chunk gives
  // it, and a tombstone of the name ends the search with none, as does a definition that
  // replaced a tombstone of the pending delta (first_chunk_layer()). None also when no layer
  // holds the chunk. Bytes of a stored block (of a committed layer or of the pending delta)
  // are a view into the decompressed block, those of the pending delta's block being filled
  // a copy. A layer's chunk whose block it lacks is Error::BlockOutOfRange and ends the
  // search; so do the failures of the block load (see Delta<DeltaImmutable>::read_raw_chunk)
  // and of the pending delta's read. Changes nothing.
  std::optional<Bytes> resolve_raw_chunk(std::string_view name,
                                         std::span<const uint32_t> coords) const;

  // The elements of chunk `coords` of the live array `name` as T: its stored bytes decoded,
  // or, when no layer holds them, the fill contents: one fill_element<T>() of the array's
  // fill value per element of the chunk's region (chunk_region_size()). A stored chunk whose
  // bytes are not exactly its region's elements is Error::InvalidFooter; a region larger
  // than a stored chunk can be is Error::Serialization; a name that is not live
  // ArrayNotFound. T is not compared with the array's dtype.
  template <array::Element T>
  std::vector<T> read_chunk(std::string_view name, std::span<const uint32_t> coords) const;

  // The stored bytes of chunk `coords` of the live array `name` of fixed-width T, checked as
  // read_chunk() checks them, with the same errors in the same order: exactly the elements of
  // the chunk's region in their little-endian form, or none when no layer holds the chunk
  // (its elements are then the fill). A view of the decompressed block, not a copy, for a
  // chunk of a committed layer.
  template <array::Element T>
  requires std::is_trivially_copyable_v<T> std::optional<Bytes> read_chunk_stored(
      std::string_view name, std::span<const uint32_t> coords)
  const;

  // Starts loading into the file's block cache, in the background, the distinct stored blocks
  // (committed, or of the pending delta) that chunks `coords` of `name` resolve to (as
  // resolve_raw_chunk() resolves them; chunks in the pending delta's block being filled,
  // hidden, empty or absent need none), in the order of `coords`; see delta::BlockWarmer for
  // the threads, the capacity cap and why failed loads are dropped. Nothing without a cache,
  // with fewer than two such blocks, or on a thread holding blocks (delta::HeldBlocks), whose
  // reader schedules its own loads. Reads no chunk itself and fails only on an unusable
  // file; the result refers to nothing of the file.
  delta::BlockWarmer warm_chunks(std::string_view name, std::span<const nd::Coord> coords) const;

  // The stored blocks that the reads read_array(name, start, shape) of each of `names` would
  // load, found as warm_chunks() finds them from the chunks holding data that meet each
  // window: `blocks` holds each once, in order of first need; `by_name[i]` the positions in
  // `blocks` of those of names[i], in the order its chunks are read. Names that are not live
  // arrays need none; a file without cache, or whose metadata fails to give a window's
  // chunks, gives none (the reads then meet that failure). Reads no chunk and fails only on
  // an unusable file; the result refers to nothing of the file.
  struct WindowBlocks {
    std::vector<delta::BlockToWarm> blocks;
    std::vector<std::vector<size_t>> by_name;
  };
  WindowBlocks window_blocks(std::span<const std::string> names, std::span<const uint64_t> start,
                             std::span<const uint64_t> shape) const;

  // The window [start, start + shape) of the live array `name` as an N-d array of T, clamped
  // to the array; an empty start and shape (or either of the wrong length) read the whole
  // array. Chunks outside the window are never read; unwritten elements read as the fill.
  template <array::Element T>
  NdArray<T> read_array(std::string_view name, std::vector<uint64_t> start,
                        std::vector<uint64_t> shape) const;

  // Makes the pending changes durable and brings the statistics object up to date. An unusable file
  // is opened again first, and stale sidecars are removed (each by its path; one already gone
  // counts as removed; the statistics object is first rewritten to describe the committed layers)
  // before anything else is written. With a pending delta: commit_pending(), then the
  // statistics of the arrays whose chunks it changed are recomputed (compute_stats_for()) and the
  // statistics object is rewritten. Without one, only statistics left out of date by an earlier
  // flush are recomputed and written; with nothing of either, nothing is read or written.
  // Statistics that could not be recomputed or written stay due for the next flush, and the error
  // is thrown.
  //
  // With `sole_writer`, the owner vouches that no other writer's flush of the file is under way
  // or has been committed since this object opened it (it holds the location's writers' lock,
  // and found its record of committed sidecars unchanged under it): what another writer stored
  // since is then the leftover of a flush that failed. An object at the number an upload takes
  // is passed over (the upload goes up under the next number, and records the layer beneath it,
  // so that no reader takes the leftover for a layer; it joins passed_over(), for the owner to
  // remove once its record of committed sidecars is stored), and a statistics object of another
  // version than this file knows is replaced. Without it, either is refused as another
  // writer's (see commit_pending() and write_stats_object()).
  //
  // With `recheck_stats` (a retry after a failed pass of the owner, under the writers' lock)
  // the statistics object is looked at (one head request) even when nothing else is to be
  // written: when it is no longer the version this file last read or wrote, another pass wrote
  // it since, and it is written again, for the layers this file holds.
  void flush(bool sole_writer = false, bool recheck_stats = false);

  // Commits the pending delta as the next sidecar, uploaded in one multipart upload and read
  // back as the newest layer: its held chunks are placed first, and its blocks repacked when
  // chunks written over make up a noticeable share of them
  // (Delta<DeltaMutable>::repack_if_superseded), so that the sidecar stores only the newest
  // version of each chunk; tombstones_beneath() go first, as a sidecar of their own. Gives
  // the names of the arrays the delta holds chunks of. Until the upload and the read-back
  // have succeeded the file keeps its pending delta, so a failure loses nothing and a later
  // flush uploads it again under the next number; a sidecar that was uploaded but not read
  // back, or whose upload's answer was lost, is removed first when it holds the bytes this
  // object sent, the upload's random mark included, which no other writer's sidecar holds
  // (another object there is left as it is). Requires a pending delta.
  std::vector<std::string> commit_pending();

  // The file's statistics with the entries of `names` recomputed from every stored chunk of
  // each in the committed layers: min and max of the non-null elements, row_count the number
  // of elements of the shape, null_count the rest of the non-null ones (elements of unwritten
  // chunks count as nulls). A name that is not live there, that holds no stored chunk, or
  // whose shape holds more than 2^64 elements, is passed over, its entry left as it was (an
  // array has statistics once it holds a chunk; compact() follows the same rule). Changes
  // nothing in the file.
  StatsFile compute_stats_for(std::span<const std::string> names) const;

  // Rewrites the file into a new base holding exactly what it reads now, and removes its
  // sidecars. Requires no pending changes (Error::Io otherwise, nothing done).
  //
  // The new base lists the live arrays in list_arrays() order, each with its newest entry
  // (its attributes included) and, in the order that get_chunked_schema() lists them, the
  // chunks that it reads now, their stored bytes unchanged and packed afresh into blocks of
  // block_size() raw bytes, compressed with codec(), ids 0, 1, 2 ... back to back from offset
  // 0; chunks hidden by a tombstone are left behind. Its attribute tables hold, in the order
  // of the union of every layer's tables (the newest layer's, in a file written here), only
  // the keys and values its arrays' attributes name, and those attributes are renumbered to
  // match. Its footer has as sequence the highest
  // sidecar number the file has had as a layer (highest_sidecar()), and an empty base path.
  // The statistics of every live array are recomputed as compute_stats_for() computes them.
  //
  // Order of the stored changes, so that no stop or failure loses or changes what the file
  // reads: (1) the new base is uploaded in one multipart upload over the old one, only while
  // the old one is still the version the file read (Storage::write_multipart_if_version, so
  // that no copy of an earlier upload that lands late replaces a newer base), and read
  // back; (2) in memory it replaces every layer, with a fresh cache identity (it folds them
  // all, so the file reads as before), and the new statistics replace the old ones; (3) the
  // sidecars it folded are deleted, each by its own object path (an object already gone counts
  // as deleted), each leaving folded_sidecars() once deleted; those a failure or a stop leaves
  // are numbered at or below the new base's sequence, so every open ignores them, and the next
  // flush removes them; the sidecar numbers do not restart, the next commit still takes the
  // number above the highest the file has had; (4) the statistics object is rewritten.
  //
  // The new base holds 16 random bytes of its upload between its blocks and its footer, where
  // no reader looks. When the upload is refused or fails and the base there is then not the
  // version the file read, a base holding this upload's bytes is taken as stored (its answer
  // was lost); one holding those of an earlier upload of this file not answered since (a copy
  // that landed late; the next compaction looks for one first too) was made of layers the file
  // holds, and becomes its base beneath them in memory, and the compaction is made again over
  // it, once.
  //
  // Failures end the call with their error, and the file reads as before whatever failed:
  // before (1) succeeds the file and its objects are unchanged, unless the upload was refused
  // or failed and the base is then another writer's: the file's objects are then opened
  // again, which leaves the file unusable when that fails too (see the class comment). The new
  // base as a layer, its statistics and the list of sidecars it folds are made before the
  // upload, and take the place of the layers without allocating once it is stored. That layer
  // reads only the version of the base that holds this upload's mark (MarkedUpload): the read
  // back is its first look, and when it fails (memory or a request) the file goes on over the
  // layer, each read looking again, and the next flush or compaction reads the stored base back
  // and takes it only when it holds this upload's mark. A base of another writer there is
  // Error::Storage "object {base} was replaced since it was opened; open it again", at the
  // read and at that flush or compaction. After a failed deletion or statistics write
  // the next flush removes the sidecars left and writes the statistics object. An unusable
  // file is opened again first. `sole_writer` as for flush(): a statistics object of another
  // version than the file knows is then written over.
  // Holds one block being filled and one chunk beyond the block cache; the stored blocks wait
  // in a temporary file until the upload.
  void compact(bool sole_writer = false);

  // Committed layers may hold chunks of the live array `name` from this index up; layers
  // below it are hidden by a tombstone. layers().size() when only the pending delta may.
  size_t first_chunk_layer(std::string_view name) const;
  // Tombstones to commit beneath the pending delta (see the class comment), in the order
  // their names were redefined.
  const std::vector<ArrayMeta>& tombstones_beneath() const { return tombstones_beneath_; }

  // Takes the pending changes out of the file, which has none afterwards; nothing when it
  // had none.
  std::optional<PendingCommit> take_pending();

  // The highest sidecar number the file has had as a layer, or was opened with as committed
  // (0 for none): what its owner records as committed once the layers are durable.
  uint32_t highest_sidecar() const { return highest_sidecar_; }
  // Checks with one head request each that the sidecars numbered above `committed` among the
  // layers are still the objects this file read back (Storage::check_unchanged): for an
  // owner about to record them as committed.
  void check_sidecars_above(uint32_t committed) const;
  // The object paths of the sidecars found above the committed number at open and not yet
  // removed, in number order.
  const std::vector<std::string>& stale_sidecars() const { return stale_sidecars_; }
  // The object paths of the sidecars found at open numbered at or below the base's sequence
  // (folded into it, or landed after its compaction) and not yet removed. No layer of the
  // file; the next flush or compaction removes them.
  const std::vector<std::string>& folded_sidecars() const { return folded_sidecars_; }
  // The object paths of the sidecars known to lie among the layers without being one, not yet
  // removed: those the opening passed over (see the class comment), those a flush passed over
  // as leftovers (see flush()), and those collect_leftovers() found.
  const std::vector<std::string>& passed_over() const { return passed_over_; }
  // Lists the file's sidecars and keeps every one that is no layer for remove_passed_over();
  // its number is never given again, and never becomes highest_sidecar(), which only layers
  // raise (no owner records another's failed upload as committed). For an owner that holds the
  // location's writers' lock and has found its record of committed sidecars unchanged under it:
  // every such sidecar is then a leftover. A failed listing is Error::Storage.
  void collect_leftovers();
  // Removes the sidecars of passed_over(), each leaving the list once removed (one already gone
  // counts as removed); Error::Storage otherwise. For an owner that holds the location's
  // writers' lock and has stored its record of committed sidecars under it: a writer that
  // stored one of them is then behind that record, and refused before it can record it. Their
  // numbers are never given again.
  void remove_passed_over();
  // The number of the next sidecar: one above the highest. Error::Storage when the highest is
  // the largest u32.
  uint32_t next_sidecar_number() const;
  // Records that sidecar `n` holds this file's own changes, stored and read back (by flush(),
  // or by an owner that stored what take_pending() gave): a layer its owner records as
  // committed. highest_sidecar() rises to it, and no later sidecar takes its number. Never for a
  // number only found or tried (a leftover, a failed upload, this file's or another writer's, a
  // sidecar a base folded): such a number is only never given again (see collect_leftovers()),
  // and is never recorded as committed.
  void record_sidecar_number(uint32_t n);
  // The number of the newest committed layer: a sidecar's number, or the base's sequence.
  uint32_t newest_layer_number() const;

  // Whether a flush of the file has anything to do: a pending delta, tombstones to commit
  // beneath one, statistics still to be stored, or objects to open again after a failed
  // read-back. Leftover sidecars alone do not count: they are ignored by every open, and
  // only a flush with work of its own removes them.
  bool has_changes() const {
    return pending_.has_value() || !tombstones_beneath_.empty() || !stats_due_.empty() ||
           (stats_object_due_ && !stats_due_at_open_) || unusable_.has_value();
  }

  const std::vector<Layer>& layers() const { return layers_; }
  const Pending* pending() const { return pending_ ? &*pending_ : nullptr; }
  const std::shared_ptr<const codec::CompressionCodec>& codec() const { return codec_; }
  uint64_t block_size() const { return block_size_; }
  const std::shared_ptr<delta::DeltaCache>& cache() const { return cache_; }
  const StoreDir& location() const { return location_; }
  // The statistics in memory, as the statistics object would hold them now, unproven ones
  // left out (see stats_unproven()); a copy.
  std::optional<StatsFile> stats() const;

 private:
  // pending_mut() without the copy of the attribute tables when it creates the delta: until
  // it interns, the delta's tables are the newest committed layer's (pending_attr_keys()).
  // Deletions and definitions intern nothing, so the first after a flush copies nothing.
  Pending& pending_lazy();
  // The attribute tables the pending delta commits: its own once it has them, else the
  // newest committed layer's.
  const std::vector<std::string>& pending_attr_keys() const;
  const std::vector<AttributeValue>& pending_attr_values() const;
  ArrayFile(std::vector<Layer> layers, std::shared_ptr<const codec::CompressionCodec> codec,
            uint64_t block_size, uint64_t held_capacity, std::shared_ptr<delta::DeltaCache> cache,
            StoreDir location, std::optional<StatsFile> stats, uint32_t highest_sidecar,
            std::vector<std::string> stale_sidecars);

  // The record of the layers the statistics in memory describe: every layer, base first.
  std::vector<StatsLayer> layer_record() const;
  // At open, with the statistics object read (`stored`; `record` its record of layers, none
  // when it has none): unless the record names exactly the layers opened, statistics are
  // unproven (unproven_) and the statistics object falls due (stats_due_at_open_). Only the
  // names that the layers differing from the record hold are unproven, each with its entry
  // dropped, when the record shares the base with the layers and each layer it names above
  // them is one of `stale` (found by its number, opened, and of its stamp); otherwise every
  // live array's. Reads no chunk. Storage failures are thrown.
  void settle_opened_stats(bool stored, const std::optional<std::vector<StatsLayer>>& record,
                           const std::vector<SidecarObject>& stale);
  // Whether the statistics object is another version than the one this file last read or
  // wrote (one head request); when it is, the next write settles its version first.
  bool stats_object_replaced();
  // Replaces the statistics in memory; memory running out leaves them as they were.
  void set_stats(std::optional<StatsFile> stats);
  // The look-up of a statistics file's entries that the statistics in memory keep beside it.
  struct StatsIndex {
    NameMap<size_t> at;
    std::vector<bool> dropped;
  };
  static StatsIndex index_stats(const StatsFile& stats);
  // Replaces the statistics in memory by `stats`, indexed by `index` (index_stats() of it);
  // allocates nothing.
  void install_stats(std::optional<StatsFile> stats, StatsIndex index) noexcept;
  // Removes the object at `path`; an object already gone counts as removed. Error::Storage
  // otherwise.
  static void remove_object(object_store::ObjectStore& store, const std::string& path);
  // Writes the statistics object of the committed layers, then removes the stale sidecars, each
  // leaving the list once removed, then the folded ones. `sole_writer` as for flush().
  void remove_stale_sidecars(bool sole_writer);
  // Removes the folded sidecars, each leaving the list once removed. A number at or below the
  // base's sequence is never given to a sidecar again, so a removal landing late meets nothing
  // newer.
  void remove_folded_sidecars();
  // Opens the objects of an unusable file again, keeping the records of its writes not yet
  // answered (they may still land); nothing for a usable one.
  void recover();
  // Makes the file unusable for `why`, its layers and statistics dropped, then tries to open
  // its objects again at once (recover()); when that fails too the file stays unusable until
  // the next flush or compaction.
  void reopen_objects(std::string why);
  // Whether the base object is still the version `known` names (false for an empty tag, and
  // when the store cannot be asked).
  bool base_unchanged(const std::string& known) const;
  // kMarkSize random bytes that a write puts into an object where no reader looks, so that
  // the writer can tell the object for its own: no other writer's object holds them.
  static constexpr size_t kMarkSize = 16;
  static ByteVec new_mark();
  // Writes `body` (a serialized StatsFile) as the statistics object, after a mark of this
  // write (new_mark(); readers read the object from its end) and the record of the layers the
  // file holds (layer_record(), encode_stats_layers()), replacing only the version this
  // file last read or wrote (creating it only where there is none; see
  // Storage::write_if_version). A write that fails or is refused succeeds still when the
  // object there then holds its mark (the request took effect and its answer was lost, or a
  // retry met the first copy). When it holds the mark of an earlier write of this file not
  // answered (one that landed late), that version is taken as known and the write is made
  // again on it, once. Otherwise the outcome is in doubt, and the next write first settles it
  // (settle_stats_version()), refusing with Error::Storage "object {path} was replaced since
  // it was opened; open it again" when the object there is another writer's. With
  // `sole_writer` (see flush()) such an object is a leftover: its version is taken as known and
  // the write made on it, once.
  void write_stats_object(Bytes body, bool sole_writer = false);
  // Whether the statistics object is now the version last known or one that holds the mark
  // of a write of this file not answered since (stats_marks_); it is then the version known.
  // With `take_other`, any version there (or none) is taken as known. Failures of the look
  // other than a missing object are Error::Storage.
  bool settle_stats_version(bool take_other = false);
  // The index in `marks` of the mark the version `version` of the statistics object begins
  // with; none when it begins with none of them, or is gone or replaced meanwhile.
  std::optional<size_t> stats_mark_held(const object_store::ObjectVersion& version,
                                        std::span<const ByteVec> marks) const;

  static error::Error chunk_size_error(std::string_view name, std::span<const uint32_t> coords,
                                       uint64_t bytes, uint64_t elements, uint64_t region);
  static error::Error fill_size_error(std::string_view name, std::span<const uint32_t> coords,
                                      uint64_t region);
  // Uploads the blocks of `blocks` (when given), then 16 random bytes of this upload's own (a
  // mark no reader looks at), then `footer`, as sidecar `number`, only where no object is
  // (Error::Storage "sidecar {path} exists already: another writer stored it since this file
  // was opened; open it again" otherwise, unless that object holds the very bytes of this
  // upload, its mark included: a retried request whose first answer was lost), and opens it;
  // the layer is not yet appended. The object of an earlier upload of this file that failed
  // or was not read back (own_unread_sidecar_, under a lower number) is removed first when it
  // holds what that upload sent. The version opened must hold this upload's mark, read with
  // its footer: one without it is another writer's, stored since (the same refusal), and is
  // left as it is. With `sole_writer` (see flush()) another object found at the number is a
  // leftover instead: none is given, and the object is left as it is.
  std::optional<Layer> commit_sidecar(uint32_t number, const delta::DeltaAllocator* blocks,
                                      Footer footer, bool sole_writer);
  // commit_sidecar() under next_sidecar_number() of the footer `footer` makes for it, tried
  // again under the next number for as long as a leftover is passed over; gives the number
  // and the layer.
  std::pair<uint32_t, Layer> commit_next_sidecar(const delta::DeltaAllocator* blocks,
                                                 const std::function<Footer(uint32_t)>& footer,
                                                 bool sole_writer);
  // commit_pending(); with `due`, the names it gives join `due` (each once) and the
  // statistics object falls due, together with the commit and only with it. `sole_writer` as
  // for flush().
  std::vector<std::string> commit_pending_into(std::vector<std::string>* due, bool sole_writer);
  // Removes the object at `path`, the number of an upload of this file not answered
  // (own_unread_sidecar_), when it holds the bytes of one of those uploads; another object, or
  // one whose uploads' bytes are not known, is left as it is (the number is never taken again).
  void remove_own_sidecar(const std::string& path);

  // Appends to `blocks` the stored blocks of the cache that chunks `coords` of `name` resolve
  // to and `seen` does not hold yet, as warm_chunks() picks them; `seen` maps (layer, block
  // id) to the block's position in `blocks` (none for the pending delta's block being
  // filled). Appends to `positions`, when given, the positions of the blocks of `coords`,
  // each once, in the order of `coords`.
  void blocks_to_warm(std::string_view name, std::span<const nd::Coord> coords,
                      std::map<std::pair<size_t, uint32_t>, std::optional<size_t>>& seen,
                      std::vector<delta::BlockToWarm>& blocks,
                      std::vector<size_t>* positions) const;
  // Throws the error of an unusable file; nothing otherwise.
  void check_usable() const;
  // Gives every layer the attribute tables of the union of all layers' tables (see
  // compaction), translating the ids of each layer whose tables are not a prefix of the
  // newest layer's, so that an id means the same in every layer and in the pending delta.
  // Nothing changes in a file whose layers all chain.
  void unify_attribute_ids();

  // The entry of `name` in the newest committed layer that holds one, or null.
  const ArrayMeta* newest_committed(std::string_view name) const;
  // The first committed layer that may hold chunks of `name`: the one above the newest
  // committed tombstone of the name (0 without one).
  size_t first_committed_chunk_layer(std::string_view name) const;
  // The coordinates of the chunks of `live` that the committed layers from `first` up and
  // `pending` (when not null) hold, as get_chunked_schema() lists them.
  ChunkedSchema chunked_schema_of(const ArrayMeta& live, size_t first,
                                  const ArrayMeta* pending) const;
  // The stored bytes of chunk `coords` of `name` in the committed layers, searched from the
  // newest down to `first`, as resolve_raw_chunk() searches them.
  std::optional<Bytes> resolve_committed_chunk(std::string_view name,
                                               std::span<const uint32_t> coords,
                                               size_t first) const;
  // The statistics of each of `names` from the committed layers (none for a name that is no
  // live array there or holds no stored chunk), computed in parallel runs.
  std::vector<std::optional<ArrayStats>> compute_committed_stats(
      std::span<const std::string> names) const;
  // The pending entry of `name`, brought in as a copy of its live entry without chunks when
  // the pending delta holds none. `live` is the name's newest live entry.
  ArrayMeta& pending_entry(std::string_view name, const ArrayMeta& live);
  // The base object as stored now, opened under a fresh cache identity, with the mark of its
  // upload (the 16 bytes before its footer, read with it) in `*lead`. Errors as Layer::open.
  Layer open_base(ByteVec* lead) const;
  // Whether `lead` is the mark of one of this file's base uploads still unanswered.
  bool is_own_base_mark(const ByteVec& lead) const;
  // Makes `base` the file's only layer, with `stats` (indexed by `index`) its statistics and
  // `folded` the sidecars left to remove: a compaction's new base once it is stored. It folds
  // every layer the file holds, so the file reads as before. Allocates nothing.
  void take_compacted_base(Layer base, StatsFile stats, StatsIndex index,
                           std::vector<std::string> folded) noexcept;
  // Takes `base`, a base one of this file's compactions uploaded, for layer 0: it folded only
  // layers this file holds, which read the same over it. The unanswered uploads are settled.
  void adopt_own_base(Layer base);
  // When the base is no longer the version the file read and the one there holds the mark of
  // a base upload of this file not read back (a copy that landed late, or an upload whose
  // read back failed), adopts it; when it holds
  // none, on a storage that tells versions apart, none of those uploads can land any more.
  // Failures of the look are Error::Storage.
  void settle_own_base();

  std::vector<Layer> layers_;
  std::optional<Pending> pending_;
  std::vector<ArrayMeta> tombstones_beneath_;
  std::shared_ptr<const codec::CompressionCodec> codec_;
  uint64_t block_size_;
  uint64_t held_capacity_;
  std::shared_ptr<delta::DeltaCache> cache_;
  TaskRunner runner_;
  StoreDir location_;
  // The statistics in memory are stats_ less the entries of the names whose first entry is
  // marked in stats_dropped_: a deletion marks its entry instead of moving the entries behind.
  // stats_at_ gives the position of each name's first entry in stats_.
  std::optional<StatsFile> stats_;
  NameMap<size_t> stats_at_;
  std::vector<bool> stats_dropped_;
  size_t stats_dropped_count_ = 0;
  uint32_t highest_sidecar_;
  // The highest sidecar number this file has found, committed or tried to upload: the next
  // sidecar is numbered above it, so that no request for an older object of a number, a copy
  // or a removal landing late, ever meets a newer one.
  uint32_t used_sidecar_ = 0;
  // A sidecar number whose upload by this object failed or was not read back: an object there
  // may be this object's own, and the next upload removes it.
  std::optional<uint32_t> own_unread_sidecar_;
  // What this object sent as that sidecar, one entry for each such upload whose outcome is
  // still unknown (any may land late), until an upload of the number is read back: the
  // digests of its blocks and of what follows them (the upload's mark and the footer), each
  // with its length. Uploads whose bytes could not be worked out have none.
  struct SentSidecar {
    ContentDigest blocks;
    ContentDigest footer;
  };
  std::vector<SentSidecar> own_unread_sent_;
  std::vector<std::string> stale_sidecars_;
  std::vector<std::string> folded_sidecars_;
  std::vector<std::string> passed_over_;
  // The names whose statistics are unproven (see stats_unproven()): left out of stats_.
  std::set<std::string, std::less<>> unproven_;
  // Whether the statistics object fell due at open because it did not describe the committed
  // layers: written before the stale sidecars are removed. While it is set, the statistics
  // object being due is no change of the file's own (has_changes()): the next flush that
  // writes the file stores it.
  bool stats_due_at_open_ = false;
  // Arrays whose statistics a flush could not recompute or write, and whether the statistics
  // object lags behind the statistics in memory.
  std::vector<std::string> stats_due_;
  bool stats_object_due_ = false;
  // The version of the statistics object this file last read or wrote (none: there was none),
  // while stats_tag_known_; see write_stats_object().
  std::optional<std::string> stats_tag_;
  bool stats_tag_known_ = true;
  // The marks of the writes of the statistics object this file made and has not seen
  // answered, oldest first: kept until one of them is found stored or a write is answered.
  std::vector<ByteVec> stats_marks_;
  // Why the file is unusable; none while it is usable.
  std::optional<std::string> unusable_;
  // The marks of this file's base uploads not answered, or answered and not read back, since
  // the base was last known, each made over the base version layer 0 holds: one of them may be
  // the base stored (a late copy may land over it, and an upload whose read back failed is
  // there).
  std::vector<ByteVec> base_marks_;
  // Whether layer 0 is a compacted base this file stored and made from what it uploaded, not
  // yet read back: the next flush or compaction reads it back and takes it only when it holds
  // the mark of one of this file's uploads (base_marks_).
  bool base_unread_ = false;
};

template <array::Element T>
std::vector<T> ArrayFile::read_chunk(std::string_view name,
                                     std::span<const uint32_t> coords) const {
  std::optional<Bytes> bytes = resolve_raw_chunk(name, coords);
  const ArrayMeta& meta = get_array(name);
  const uint64_t count = chunk_region_size(meta.layout.shape, meta.layout.chunk_shape, coords);
  const std::optional<uint64_t> size = encoded_size<T>(count);
  if (bytes) {
    std::vector<T> values = array::ArrayElement<T>::decode_chunk(bytes->span());
    const bool whole =
        std::is_same_v<T, std::string> ? values.size() == count : size && bytes->size() == *size;
    if (!whole) throw chunk_size_error(name, coords, bytes->size(), values.size(), count);
    return values;
  }
  if (!size || *size > kMaxChunkBytes) throw fill_size_error(name, coords, count);
  return std::vector<T>(count, fill_element<T>(meta.fill_value));
}

template <array::Element T>
requires std::is_trivially_copyable_v<T> std::optional<Bytes> ArrayFile::read_chunk_stored(
    std::string_view name, std::span<const uint32_t> coords)
const {
  std::optional<Bytes> bytes = resolve_raw_chunk(name, coords);
  const ArrayMeta& meta = get_array(name);
  const uint64_t count = chunk_region_size(meta.layout.shape, meta.layout.chunk_shape, coords);
  const std::optional<uint64_t> size = encoded_size<T>(count);
  if (bytes) {
    if (!size || bytes->size() != *size) {
      throw chunk_size_error(name, coords, bytes->size(), bytes->size() / sizeof(T), count);
    }
    return bytes;
  }
  if (!size || *size > kMaxChunkBytes) throw fill_size_error(name, coords, count);
  return std::nullopt;
}

}  // namespace tavrin

#include "tavrin/slice.hpp"

namespace tavrin {

template <array::Element T>
NdArray<T> ArrayFile::read_array(std::string_view name, std::vector<uint64_t> start,
                                 std::vector<uint64_t> shape) const {
  return slice::read_array<T>(*this, name, std::move(start), std::move(shape));
}

}  // namespace tavrin
