// Writes the seed corpus of every fuzz target, produced by the project's own writers:
//   fuzz_seeds DIR   creates DIR/<target>/<n> for each target and seed.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/array.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/endian.hpp"
#include "tavrin/footer.hpp"
#include "tavrin/object_names.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/codec.hpp"
#include "zerlo/meta/persist.hpp"
#include "zerlo/meta/store_meta.hpp"
#include "zerlo/pruning/mod.hpp"
#include "zerlo/schema/rfc3339.hpp"
#include "zerlo/wire/json.hpp"
#include "zerlo/wire/msgpack.hpp"

namespace {

namespace fs = std::filesystem;
using tavrin::ArrayFile;
using tavrin::AttributeValue;
using tavrin::ByteVec;
using tavrin::DType;
using K = DType::Kind;

// The seeds of one target, numbered in the order added.
class Corpus {
 public:
  // Creates the target's directory with any missing parents; an existing one is kept, and
  // numbering restarts at 0 for each Corpus, so a rerun overwrites seeds of the same number.
  Corpus(const fs::path& root, std::string_view target) : dir_(root / target) {
    fs::create_directories(dir_);
  }

  // A seed whose leading parameter bytes are `params`.
  void add(std::span<const uint8_t> bytes, std::vector<uint8_t> params = {}) {
    // The file is named by the running count, post-incremented, so the first seed of a target is
    // "0".
    std::ofstream out(dir_ / std::to_string(next_++), std::ios::binary);
    // Parameters come first and the seed bytes follow, matching targets that read their parameter
    // bytes with Input::u8 before taking the rest.
    params.insert(params.end(), bytes.begin(), bytes.end());
    out.write(reinterpret_cast<const char*>(params.data()),
              static_cast<std::streamsize>(params.size()));
    // A failure to open or to write leaves the stream failed; the throw reaches main, which exits
    // with 1.
    if (!out) throw std::runtime_error("cannot write a seed in " + dir_.string());
  }
  void add(std::string_view text, std::vector<uint8_t> params = {}) {
    // The text's characters are taken as bytes, with no terminating NUL.
    add({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, std::move(params));
  }

 private:
  fs::path dir_;
  int next_ = 0;
};

// Eight bytes, least significant first: 300 gives 2C 01 followed by six zero bytes.
std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  tavrin::store_le<uint64_t>(b.data(), v);
  return b;
}

template <typename T>
ByteVec chunk(const std::vector<T>& values) {
  return tavrin::array::ArrayElement<T>::encode_chunk(values);
}

// Sidecars and statistics of an array file holding arrays of several element types, with
// attributes, fill values, several blocks and a tombstone.
struct ArrayFileObjects {
  std::vector<ByteVec> layers;
  ByteVec stats;
};

ArrayFileObjects array_file(std::shared_ptr<const tavrin::codec::CompressionCodec> codec) {
  auto store = std::make_shared<tavrin::object_store::MemoryStore>();
  tavrin::ArrayFileOptions options;
  // A 96-byte block is small enough that even these few values span several blocks.
  options.block_size = 96;
  options.codec = std::move(codec);
  ArrayFile file = ArrayFile::create(store, "a/data.tv", options);

  // "i" has six values in chunks of two, so chunk indices 0 to 2; chunk 1 is only written after
  // the first flush, so until then it reads as the fill value -1.
  file.define_array<int64_t>("i", {"t"}, {6}, std::vector<uint64_t>{2},
                             tavrin::FillValue{int64_t{-1}});
  file.write_chunk_raw("i", {0}, chunk<int64_t>({1, 2}));
  file.write_chunk_raw("i", {2}, chunk<int64_t>({5, -6}));
  // A 3 by 4 array in 2 by 2 chunks: chunk {1, 1} covers rows 2 and 3, one row past the shape; it
  // is written before {0, 0}.
  file.define_array<float>("f", {"y", "x"}, {3, 4}, std::vector<uint64_t>{2, 2}, std::nullopt);
  file.write_chunk_raw("f", {1, 1}, chunk<float>({1.5f, -0.0f, 2.0f, 3.0f}));
  file.write_chunk_raw("f", {0, 0}, chunk<float>({0.5f, 1.0f, 2.0f, 4.0f}));
  // Four strings in chunks of three: chunk 0 is full and holds an empty and a multibyte string,
  // chunk 1 covers the last index only, with one value.
  file.define_array<std::string>("s", {"n"}, {4}, std::vector<uint64_t>{3},
                                 tavrin::FillValue{std::string("-")});
  file.write_chunk_raw("s", {0}, chunk<std::string>({"", "ab", "\xc3\xa9t\xc3\xa9"}));
  file.write_chunk_raw("s", {1}, chunk<std::string>({"z"}));
  file.define_array<tavrin::TimestampNs>("t", {"t"}, {2}, std::nullopt, std::nullopt);
  file.write_chunk_raw("t", {0}, chunk<tavrin::TimestampNs>({{-5}, {1'700'000'000'000'000'000}}));
  file.define_array<uint8_t>("u", {}, {0}, std::nullopt, std::nullopt);
  file.define_array<uint16_t>("gone", {"t"}, {2}, std::nullopt, std::nullopt);
  // One attribute of each value kind: string, double, boolean, int32 list and string list.
  file.set_attribute("i", "units", AttributeValue{std::string("m")});
  file.set_attribute("i", "scale", AttributeValue{2.5});
  file.set_attribute("f", "flag", AttributeValue{true});
  file.set_attribute("f", "ids", AttributeValue{std::vector<int32_t>{1, -2, 3}});
  file.set_attribute("s", "names", AttributeValue{std::vector<std::string>{"a", "bc"}});
  file.flush();
  file.delete_array("gone");
  // Written after the first flush, so the second flush writes it together with the deletion of
  // "gone", on top of what the first one committed.
  file.write_chunk_raw("i", {1}, chunk<int64_t>({3, 4}));
  file.flush();

  ArrayFileObjects out;
  // Copies every layer object out of the memory store, since it is dropped when the function
  // returns.
  for (const auto& layer : file.layers()) {
    const tavrin::Bytes bytes = store->get(layer.path());
    out.layers.emplace_back(bytes.begin(), bytes.end());
  }
  const tavrin::Bytes stats = store->get(tavrin::stats_path("a/data.tv"));
  out.stats.assign(stats.begin(), stats.end());
  return out;
}

void array_file_seeds(const fs::path& root) {
  Corpus footer(root, "footer"), layer(root, "layer"), stats(root, "stats");
  const std::shared_ptr<const tavrin::codec::CompressionCodec> codecs[] = {
      std::make_shared<tavrin::codec::NoCompression>(),
      std::make_shared<tavrin::codec::ZstdCodec>(3), std::make_shared<tavrin::codec::Lz4Codec>()};
  // The same file is built under each codec, so every layer and the statistics object appear once
  // per codec.
  for (const auto& codec : codecs) {
    const ArrayFileObjects objects = array_file(codec);
    for (const ByteVec& bytes : objects.layers) {
      footer.add(bytes);
      // Each layer goes in twice, with a leading parameter byte of 0 and of 1.
      layer.add(bytes, {0});
      layer.add(bytes, {1});
    }
    stats.add(objects.stats);
  }
}

void chunk_seeds(const fs::path& root) {
  Corpus c(root, "chunk");
  // The leading byte pairs each seed with its element type, 0 through 11 in this order; the three
  // string seeds all use 11, the last an empty list.
  c.add(chunk<int8_t>({-1, 2, 3}), {0});
  c.add(chunk<uint8_t>({1, 255}), {1});
  c.add(chunk<int16_t>({-300, 7}), {2});
  c.add(chunk<uint16_t>({65535}), {3});
  c.add(chunk<int32_t>({-70000, 1}), {4});
  c.add(chunk<uint32_t>({4000000000u}), {5});
  c.add(chunk<int64_t>({-1, 1}), {6});
  c.add(chunk<uint64_t>({1, 2}), {7});
  c.add(chunk<float>({1.5f, -2.0f}), {8});
  c.add(chunk<double>({0.1, -1e300}), {9});
  c.add(chunk<tavrin::TimestampNs>({{1}, {-1}}), {10});
  c.add(chunk<std::string>({"a", "", "bcd"}), {11});
  c.add(chunk<std::string>({"\xff\xfe", "\xe2\x82"}), {11});
  c.add(chunk<std::string>({}), {11});
}

void block_seeds(const fs::path& root) {
  Corpus c(root, "block");
  std::vector<uint8_t> raw(300);
  // A repeating 0 to 6 pattern, so both compressors have something to shrink.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i % 7);
  // Parameters are an id byte, a zero byte and the length as le64: with_len(1, 300) gives 1, 0,
  // 2C, 01 and six zero bytes.
  const auto with_len = [](uint8_t id, uint64_t len) {
    std::vector<uint8_t> p{id, 0};
    for (uint8_t b : le64(len)) p.push_back(b);
    return p;
  };
  c.add(raw, with_len(0, raw.size()));
  c.add(tavrin::codec::ZstdCodec(3).compress(raw), with_len(1, raw.size()));
  // Declares 301 bytes where the frame holds 300, so the target meets a declared length that
  // disagrees with the data.
  c.add(tavrin::codec::ZstdCodec(19).compress(raw), with_len(1, raw.size() + 1));
  c.add(tavrin::codec::Lz4Codec().compress(raw), with_len(2, raw.size()));
}

zerlo::meta::StoreMeta catalogue() {
  using zerlo::meta::StoreMeta;
  StoreMeta m(zerlo::Codec::Lz4);
  for (const char* d : {"a", "b", "c"}) m.add_dataset(d);
  const auto array = [](DType dtype, std::vector<uint64_t> shape) {
    zerlo::schema::ArraySchema a;
    a.dtype = std::move(dtype);
    // Copied before shape is moved from; in the other order chunk_shape would receive a moved-from
    // vector.
    a.chunk_shape = shape;
    a.shape = std::move(shape);
    // One name per dimension: shape {2, 3} gets "d0" and "d1".
    for (size_t i = 0; i < a.shape.size(); ++i) {
      a.dimension_names.push_back("d" + std::to_string(i));
    }
    return a;
  };
  m.record_array("a", "x", array(DType(K::Int8), {4}));
  m.record_array("a", "y", array(DType(K::Float64), {2, 3}));
  m.record_array("b", "x", array(DType(K::Int32), {4}));
  m.record_array("b", "s", array(DType(K::String), {1}));
  m.record_array("c", "t", array(DType(K::TimestampNs), {5}));
  m.record_global_attr("a", "site", DType(K::String));
  m.record_global_attr("b", "site", DType(K::String));
  m.record_array_attr("a", "x", "units", DType(K::String));
  m.record_array_attr("b", "x", "scale", DType::list(DType(K::Float32)));
  m.record_array_attr("c", "t", "ids", DType::fixed_size_list(DType(K::UInt16), 3));
  // Dataset "b" is unrecorded after its array and attributes were recorded.
  m.unrecord_dataset("b");
  m.set_meta_epoch(7);
  return m;
}

void meta_seeds(const fs::path& root) {
  using namespace zerlo::meta::persist;
  Corpus meta(root, "meta_file"), msgpack(root, "msgpack"), json(root, "json");
  const zerlo::meta::StoreMeta m = catalogue();
  const auto& candidates = META_FILE_CANDIDATES;
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto store = std::make_shared<tavrin::object_store::MemoryStore>();
    // Each candidate is saved in a fresh store and read back under its own file name.
    save_meta(*store, m, candidates[i].compression, candidates[i].format);
    const tavrin::Bytes file =
        store->get(std::string(meta_file_name(candidates[i].format, candidates[i].compression)));
    // The parameter byte is the candidate's index, so the meta_file target's u8() % size picks
    // this same candidate.
    meta.add(file.span(), {static_cast<uint8_t>(i)});
  }
  msgpack.add(encode(m, zerlo::MetaFormat::MsgPack));
  json.add(encode(m, zerlo::MetaFormat::Json));

  // Every scalar form of both readers.
  zerlo::wire::msgpack::Writer mw;
  zerlo::wire::json::Writer jw;
  // The counts are 5 shared values plus 6 MessagePack-only (11) and plus 3 JSON-only (8).
  mw.begin_array(11);
  jw.begin_array(8);
  // The same five values go through the Emitter interface into both writers.
  for (zerlo::wire::Emitter* w : {static_cast<zerlo::wire::Emitter*>(&mw),
                                  static_cast<zerlo::wire::Emitter*>(&jw)}) {
    w->null();
    w->uint(300);
    // Needs more than 32 bits.
    w->uint(uint64_t{1} << 40);
    // Holds a quote, a backslash and a newline, which a JSON writer has to escape.
    w->str("t\xc3\xa9xt \"q\" \\ \n");
    w->begin_map(1);
    w->key("k");
    w->begin_array(0);
    w->end_array();
    w->end_map();
  }
  mw.boolean(true);
  mw.sint(-40000);
  mw.f32(1.5f);
  mw.f64(-2.25);
  const std::vector<uint8_t> bin{0, 1, 2};
  mw.bin(bin);
  mw.begin_map(0);
  mw.end_map();
  mw.end_array();
  jw.boolean(false);
  jw.sint(-9'000'000'000);
  jw.str("\xf0\x9f\x98\x80");
  jw.end_array();
  msgpack.add(mw.bytes());
  json.add(jw.text());
  json.add("[1.5e300, -0.0, 1E-5, \"\\u00e9\\ud83d\\ude00\", {\"a\": [true, null]}]");
}

void rfc3339_seeds(const fs::path& root) {
  Corpus c(root, "rfc3339");
  // Includes both int64 extremes, so the formatter's output at its range ends is seeded.
  for (int64_t ns : {int64_t{0}, int64_t{-1}, int64_t{1'700'000'000'123'000'000},
                     INT64_MIN, INT64_MAX}) {
    c.add(zerlo::schema::format_rfc3339(ns));
  }
  // A space separator, a leap day, second 60, a fraction and a non-zero offset.
  c.add("2024-02-29 23:59:60.5+05:30");
  // Lowercase separator and zone letter, with twelve fraction digits, more than nanoseconds hold.
  c.add("1999-12-31t00:00:00.123456789123z");
  // A multibyte sequence stands where the offset's sign goes.
  c.add("2000-01-01T00:00:00\xe2\x88\x92" "01:00");
}

zerlo::pruning::PruningIndex pruning_index() {
  using namespace zerlo::pruning;
  // Four rows, with one key of each kind: array, global attribute and array attribute.
  PruningIndex idx = PruningIndex::with_rows(4);
  const ColumnKey keys[] = {ColumnKey::Array("temp"), ColumnKey::GlobalAttr("site"),
                            ColumnKey::ArrayAttr("temp", "units")};
  for (const ColumnKey& k : keys) idx.ensure_column(k);
  idx.set_present(keys[1], 2);
  idx.set_present(keys[2], 0);
  const tavrin::StatValue lo{int64_t{-3}}, hi{int64_t{9}};
  idx.set_stats(keys[0], 0, lo, hi, 10, 1);
  idx.set_stats(keys[0], 3, tavrin::StatValue{-1.5}, tavrin::StatValue{2.5}, 4, 0);
  idx.set_stats(keys[1], 1, tavrin::StatValue{ByteVec{'a'}}, tavrin::StatValue{ByteVec{'z', 'z'}},
                1, 0);
  // This entry pairs a timestamp minimum with an unsigned maximum.
  idx.set_stats(keys[2], 2, tavrin::StatValue{tavrin::TimestampNs{5}},
                tavrin::StatValue{uint64_t{7}}, 2, 2);
  return idx;
}

void pruning_seeds(const fs::path& root) {
  Corpus c(root, "pruning");
  const zerlo::pruning::PruningIndex idx = pruning_index();
  for (zerlo::Codec codec : {zerlo::Codec::Zstd, zerlo::Codec::Lz4, zerlo::Codec::Uncompressed}) {
    const std::vector<uint8_t> file = idx.encode(3, codec, {true, false, true, true});
    // Parameters are the pruning target's suffix length then row bound: 255 and the index's own 4
    // rows, then a 16-byte first fetch that probe() may have to extend and a bound of 2, below the
    // 4 rows encoded.
    c.add(file, {255, 4});
    c.add(file, {16, 2});
  }
  // An empty index with zero rows.
  c.add(zerlo::pruning::PruningIndex().encode(0, zerlo::Codec::Uncompressed, {}), {12, 0});
}

}  // namespace

// Exits 2 on wrong usage, 1 when any seed set throws (the sets before it stay written), 0
// otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds DIR\n";
    return 2;
  }
  const fs::path root(argv[1]);
  try {
    array_file_seeds(root);
    chunk_seeds(root);
    block_seeds(root);
    meta_seeds(root);
    rfc3339_seeds(root);
    pruning_seeds(root);
  } catch (const std::exception& e) {
    std::cerr << "fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
