#include "tavrin/stats.hpp"

#include <algorithm>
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
constexpr uint64_t kEntrySize = 96;
// Offsets of the optional minimum and maximum inside an entry: presence byte, then the
// value's tag 8 bytes on, its payload 16 on and a byte string's length 24 on.
constexpr uint64_t kMinAt = 16;
constexpr uint64_t kMaxAt = 48;
constexpr uint8_t kBytesTag = static_cast<uint8_t>(StatValue::Kind::Bytes);

struct EntryParts {
  uint64_t name;
  uint64_t min;
  uint64_t max;
};

uint64_t write_value_bytes(archive::Writer& w, const std::optional<StatValue>& v) {
  if (!v || v->kind() != StatValue::Kind::Bytes) return 0;
  const ByteVec& b = std::get<ByteVec>(v->value);
  return w.bytes(b.data(), b.size());
}

void put_value(archive::Writer& w, uint64_t at, const std::optional<StatValue>& v, uint64_t bytes) {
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
  const uint64_t len = w.pos();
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

  const archive::Reader r(bytes.subspan(n - kTrailerSize - len, len));
  archive::Window w;
  const uint64_t root = r.root(kRootSize, w);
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
  for (size_t i = 0; i < arrays.size(); ++i) positions.try_emplace(arrays[i].name, i);
  for (ArrayStats& entry : entries) {
    auto [it, added] = positions.try_emplace(entry.name, arrays.size());
    if (added) {
      arrays.push_back(std::move(entry));
    } else {
      arrays[it->second] = std::move(entry);
    }
  }
}

void StatsFile::remove(std::string_view name) {
  std::erase_if(arrays, [name](const ArrayStats& a) { return a.name == name; });
}

}  // namespace tavrin
