/*
 * Serializes per-array statistics into an archive followed by a length-and-magic trailer: a name,
 * an optional min and max, and null and row counts. It reads them back only after validating the
 * whole archive. serialize writes all out-of-line parts first, then the 96-byte entries, then the
 * root. deserialize finds the root, checks every entry and only then decodes. The file also
 * encodes a separate fixed-width little-endian table of stats layers and merges entries by name.
 */
#include "tavrin/stats.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/archive.hpp"
#include "tavrin/endian.hpp"
#include "tavrin/error.hpp"

namespace tavrin {

namespace {

constexpr uint64_t kRootSize = 24;
// Entry layout: name at 0, minimum at 16, maximum at 48, null_count at 80, row_count at 88.
constexpr uint64_t kEntrySize = 96;
// Offsets of the optional minimum and maximum inside an entry: presence byte, then the
// value's tag 8 bytes on, its payload 16 on and a byte string's length 24 on.
constexpr uint64_t kMinAt = 16;
constexpr uint64_t kMaxAt = 48;
constexpr uint8_t kBytesTag = static_cast<uint8_t>(StatValue::Kind::Bytes);

// Positions of an entry's name and byte-string bounds, gathered before the entries are reserved.
struct EntryParts {
  uint64_t name;
  uint64_t min;
  uint64_t max;
};

uint64_t write_value_bytes(archive::Writer& w, const std::optional<StatValue>& v) {
  // Only byte-string values have an out-of-line part; 0 stands for none.
  if (!v || v->kind() != StatValue::Kind::Bytes) return 0;
  const ByteVec& b = std::get<ByteVec>(v->value);
  return w.bytes(b.data(), b.size());
}

void put_value(archive::Writer& w, uint64_t at, const std::optional<StatValue>& v, uint64_t bytes) {
  // An absent value writes nothing into its slot.
  if (!v) return;
  w.put<uint8_t>(at, 1);
  w.put<uint8_t>(at + 8, v->tag());
  switch (v->kind()) {
    case StatValue::Kind::Int:
      w.put<int64_t>(at + 16, std::get<int64_t>(v->value));
      break;
    case StatValue::Kind::UInt:
      w.put<uint64_t>(at + 16, std::get<uint64_t>(v->value));
      break;
    case StatValue::Kind::Float:
      w.put<double>(at + 16, std::get<double>(v->value));
      break;
    case StatValue::Kind::Bytes:
      w.put_vector(at + 16, bytes, std::get<ByteVec>(v->value).size());
      break;
    case StatValue::Kind::TimestampNs:
      w.put<int64_t>(at + 16, std::get<TimestampNs>(v->value).ns);
      break;
  }
}

void check_value(const archive::Reader& r, archive::Window& w, uint64_t at) {
  if (!r.check_flag(at)) return;
  // Numeric payloads accept any bits; a byte string's data must fit in the window.
  if (r.check_tag(at + 8, 4) == kBytesTag) r.check_scalars(w, at + 16, 1, 1);
}

std::optional<StatValue> read_value(const archive::Reader& r, uint64_t at) {
  if (r.get<uint8_t>(at) == 0) return std::nullopt;
  const uint64_t payload = at + 16;
  switch (static_cast<StatValue::Kind>(r.get<uint8_t>(at + 8))) {
    case StatValue::Kind::Int:
      return StatValue{r.get<int64_t>(payload)};
    case StatValue::Kind::UInt:
      return StatValue{r.get<uint64_t>(payload)};
    case StatValue::Kind::Float:
      return StatValue{r.get<double>(payload)};
    case StatValue::Kind::Bytes: {
      const archive::Extent e = r.read_extent(payload);
      return StatValue{ByteVec(r.at(e.pos), r.at(e.pos) + e.count)};
    }
    case StatValue::Kind::TimestampNs:
      // TimestampNs leaves the switch and is built by the final return.
      break;
  }
  return StatValue{TimestampNs{r.get<int64_t>(payload)}};
}

}  // namespace

ByteVec StatsFile::serialize() const {
  archive::Writer w;
  std::vector<EntryParts> parts;
  parts.reserve(arrays.size());
  for (const ArrayStats& a : arrays) {
    EntryParts p;
    p.name = w.text(a.name);
    p.min = write_value_bytes(w, a.min);
    p.max = write_value_bytes(w, a.max);
    parts.push_back(p);
  }
  // Reserved after all names and byte strings, so entry i is at entries + i * 96.
  const uint64_t entries = w.reserve(kEntrySize * arrays.size());
  for (size_t i = 0; i < arrays.size(); ++i) {
    const ArrayStats& a = arrays[i];
    const uint64_t at = entries + i * kEntrySize;
    w.put_string(at, a.name, parts[i].name);
    put_value(w, at + kMinAt, a.min, parts[i].min);
    put_value(w, at + kMaxAt, a.max, parts[i].max);
    w.put<uint64_t>(at + 80, a.null_count);
    w.put<uint64_t>(at + 88, a.row_count);
  }
  const uint64_t root = w.reserve(kRootSize);
  w.put<uint32_t>(root, version);
  w.put_vector(root + 8, entries, arrays.size());
  // The archive's length before the trailer, which deserialize uses to find where the archive
  // starts.
  const uint64_t len = w.pos();
  // Trailer: the length as u64, then the four magic bytes at its end, with alignment 1.
  const uint64_t trailer = w.reserve(kTrailerSize, 1);
  w.put<uint64_t>(trailer, len);
  for (size_t i = 0; i < 4; ++i) w.put<char>(trailer + 8 + i, kMagic[i]);
  return std::move(w).finish();
}

StatsFile StatsFile::deserialize(std::span<const uint8_t> bytes) {
  using error::Error;
  const size_t n = bytes.size();
  if (n < kTrailerSize) throw Error::invalid_footer("stats data too short");
  if (!std::equal(bytes.end() - 4, bytes.end(), kMagic)) {
    throw Error::invalid_footer("invalid stats magic");
  }
  const uint64_t len = load_le<uint64_t>(bytes.data() + n - kTrailerSize);
  if (len > n - kTrailerSize) throw Error::invalid_footer("stats size exceeds data");

  // The archive is the len bytes right before the trailer; any bytes in front of it are ignored.
  const archive::Reader r(bytes.subspan(n - kTrailerSize - len, len));
  archive::Window w;
  const uint64_t root = r.root(kRootSize, w);
  // Every entry is validated before anything is decoded, so the reads below need no checks of
  // their own.
  r.check_vector(w, root + 8, kEntrySize, [&r](archive::Window& in, uint64_t at) {
    r.check_string(in, at);
    check_value(r, in, at + kMinAt);
    check_value(r, in, at + kMaxAt);
  });

  const uint32_t found = r.get<uint32_t>(root);
  if (found != kVersion) {
    throw Error::invalid_footer("unsupported stats version " + std::to_string(found) +
                                " (expected " + std::to_string(kVersion) + ")");
  }
  StatsFile f;
  f.version = found;
  const archive::Extent e = r.read_extent(root + 8);
  f.arrays.reserve(e.count);
  for (uint64_t i = 0; i < e.count; ++i) {
    const uint64_t at = e.pos + i * kEntrySize;
    ArrayStats a;
    a.name = r.read_string(at);
    a.min = read_value(r, at + kMinAt);
    a.max = read_value(r, at + kMaxAt);
    a.null_count = r.get<uint64_t>(at + 80);
    a.row_count = r.get<uint64_t>(at + 88);
    f.arrays.push_back(std::move(a));
  }
  return f;
}

namespace {

constexpr char kLayersMagic[4] = {'T', 'V', 'S', 'L'};
constexpr size_t kLayersHead = 8;
constexpr size_t kLayerSize = 40;

}  // namespace

// Layout: 4 magic bytes, a u32 layer count, then 40 bytes per layer. Each layer holds its number,
// the lead length, the lead bytes from offset 8, footer_length at 24 and footer_digest at 32, all
// little-endian.
ByteVec encode_stats_layers(std::span<const StatsLayer> layers) {
  ByteVec out(kLayersHead + kLayerSize * layers.size());
  std::copy(std::begin(kLayersMagic), std::end(kLayersMagic), out.begin());
  store_le<uint32_t>(&out[4], static_cast<uint32_t>(layers.size()));
  for (size_t i = 0; i < layers.size(); ++i) {
    uint8_t* at = &out[kLayersHead + kLayerSize * i];
    const LayerStamp& stamp = layers[i].stamp;
    // A lead longer than kLeadSize is cut to that length.
    const size_t lead = std::min(stamp.lead.size(), LayerStamp::kLeadSize);
    store_le<uint32_t>(at, layers[i].number);
    store_le<uint32_t>(at + 4, static_cast<uint32_t>(lead));
    std::copy_n(stamp.lead.begin(), lead, at + 8);
    store_le<uint64_t>(at + 24, stamp.footer_length);
    store_le<uint64_t>(at + 32, stamp.footer_digest);
  }
  return out;
}

// Returns nullopt instead of throwing on any mismatch, so malformed data reads as absent.
std::optional<std::vector<StatsLayer>> decode_stats_layers(std::span<const uint8_t> bytes) {
  if (bytes.size() < kLayersHead ||
      !std::equal(std::begin(kLayersMagic), std::end(kLayersMagic), bytes.begin())) {
    return std::nullopt;
  }
  const uint64_t count = load_le<uint32_t>(bytes.data() + 4);
  // The count must match the body exactly: 88 bytes give 80 / 40 = 2 layers with no remainder, so
  // only a count of 2 is accepted.
  if (count != (bytes.size() - kLayersHead) / kLayerSize ||
      (bytes.size() - kLayersHead) % kLayerSize != 0) {
    return std::nullopt;
  }
  std::vector<StatsLayer> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* at = bytes.data() + kLayersHead + kLayerSize * i;
    const uint32_t lead = load_le<uint32_t>(at + 4);
    // The lead length must stay within the bound encode_stats_layers applies.
    if (lead > LayerStamp::kLeadSize) return std::nullopt;
    StatsLayer layer;
    layer.number = load_le<uint32_t>(at);
    layer.stamp.lead.assign(at + 8, at + 8 + lead);
    layer.stamp.footer_length = load_le<uint64_t>(at + 24);
    layer.stamp.footer_digest = load_le<uint64_t>(at + 32);
    out.push_back(std::move(layer));
  }
  return out;
}

void StatsFile::upsert(ArrayStats entry) {
  for (ArrayStats& a : arrays) {
    if (a.name == entry.name) {
      a = std::move(entry);
      return;
    }
  }
  arrays.push_back(std::move(entry));
}

void StatsFile::upsert(std::vector<ArrayStats> entries) {
  std::unordered_map<std::string, size_t> positions;
  positions.reserve(arrays.size() + entries.size());
  // try_emplace keeps the first index when names repeat in arrays, matching the single upsert's
  // first-match replace.
  for (size_t i = 0; i < arrays.size(); ++i) positions.try_emplace(arrays[i].name, i);
  for (ArrayStats& entry : entries) {
    // A name new to arrays maps to the index it is about to take, so a later entry with that name
    // in the batch replaces it. With arrays [a, b] and entries [c, a2, c2], c goes to index 2, a2
    // replaces index 0 and c2 replaces c, giving [a2, b, c2].
    auto [it, added] = positions.try_emplace(entry.name, arrays.size());
    if (added) {
      arrays.push_back(std::move(entry));
    } else {
      arrays[it->second] = std::move(entry);
    }
  }
}

void StatsFile::remove(std::string_view name) {
  // Removes every entry with that name, duplicates included.
  std::erase_if(arrays, [name](const ArrayStats& a) { return a.name == name; });
}

}  // namespace tavrin
