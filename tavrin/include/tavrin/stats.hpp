#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavrin/attribute_value.hpp"
#include "tavrin/endian.hpp"
#include "tavrin/error.hpp"
#include "tavrin/layer_stamp.hpp"
#include "tavrin/stat_value.hpp"

namespace tavrin {

// Statistics of one array of one array file.
struct ArrayStats {
  std::string name;              // the array's name in the file
  std::optional<StatValue> min;  // smallest non-null element; none when none was found
  std::optional<StatValue> max;  // largest non-null element; none when none was found
  uint64_t null_count = 0;       // elements counted as null
  uint64_t row_count = 0;        // elements counted in total
};

// Content of the statistics object beside an array file: the archive, then a 12-byte
// trailer (the archive's length as u64, then "TVST"). A plain value. A writer puts before it
// the random mark of its write (kStatsMarkSize bytes) and the record of the layers the
// statistics were computed over (StatsLayers); readers find the archive from the end.
struct StatsFile {
  static constexpr uint32_t kVersion = 1;
  static constexpr size_t kTrailerSize = 12;
  static constexpr char kMagic[4] = {'T', 'V', 'S', 'T'};

  uint32_t version = kVersion;
  std::vector<ArrayStats> arrays;  // order of first insertion

  // The complete object bytes. Throws Serialization when a name cannot be archived.
  ByteVec serialize() const;

  // Checks and decodes the object at the end of `bytes`; anything before the archive is
  // ignored. Throws InvalidFooter or Serialization.
  static StatsFile deserialize(std::span<const uint8_t> bytes);

  // Replaces the first entry of the same name in place, or appends.
  void upsert(ArrayStats entry);
  // upsert() of each entry in order, finding the names through one index of the entries.
  void upsert(std::vector<ArrayStats> entries);
  // Drops every entry of this name; the rest keep their order.
  void remove(std::string_view name);
};

// The bytes of a write's own at the start of a statistics object.
inline constexpr size_t kStatsMarkSize = 16;

// One layer a statistics object was computed over: its number (a sidecar's, or the base's
// sequence) and its stamp.
struct StatsLayer {
  uint32_t number = 0;
  LayerStamp stamp;
  friend bool operator==(const StatsLayer&, const StatsLayer&) = default;
};

// The record of the layers a statistics object was computed over, base first, which a writer
// puts between its mark and the archive (where readers of objects without it do not look):
// "TVSL", a u32 count, then per layer its number (u32), the length of its stamp's lead (u32, at
// most 16), the lead padded with zeros to 16 bytes, its footer's length and digest (u64 each).
ByteVec encode_stats_layers(std::span<const StatsLayer> layers);
// The record `bytes` hold, none when they hold none (empty) or anything but exactly one record.
std::optional<std::vector<StatsLayer>> decode_stats_layers(std::span<const uint8_t> bytes);

namespace detail {

// Bytes of a storage read result: a contiguous byte container, or a pointer to one.
template <typename R>
std::span<const uint8_t> result_bytes(const R& r) {
  if constexpr (requires {
                  r.data();
                  r.size();
                }) {
    return {reinterpret_cast<const uint8_t*>(r.data()), static_cast<size_t>(r.size())};
  } else {
    return result_bytes(*r);
  }
}

}  // namespace detail

// Reads a statistics object through `storage` (a Storage bound to it): one size query, the
// 12-byte trailer, then, in one ranged read, archive and trailer and the bytes between the
// write's mark and the archive, which go to `*before` (when given; empty when there are none).
// Storage errors pass through unchanged; a stored length larger than the object makes that
// last read start after its end, which the storage refuses.
template <typename Storage>
StatsFile read_stats_file(const Storage& storage, ByteVec* before = nullptr) {
  const uint64_t size = storage.size();
  if (size < StatsFile::kTrailerSize) throw error::Error::invalid_footer("stats file too short");
  const auto trailer = storage.read_range(size - StatsFile::kTrailerSize, size);
  const std::span<const uint8_t> t = detail::result_bytes(trailer);
  if (t.size() != StatsFile::kTrailerSize ||
      !std::equal(t.begin() + 8, t.end(), StatsFile::kMagic)) {
    throw error::Error::invalid_footer("invalid stats magic");
  }
  const uint64_t len = load_le<uint64_t>(t.data());
  const uint64_t end = size;
  const uint64_t available = size - StatsFile::kTrailerSize;
  // A length beyond the object asks for a range starting after its end.
  const uint64_t start = len > available ? end + 1 : available - len;
  // What lies between the mark and the archive comes in the same read.
  const uint64_t from =
      before != nullptr && start > kStatsMarkSize && start <= end ? kStatsMarkSize : start;
  const auto whole = storage.read_range(from, end);
  const std::span<const uint8_t> bytes = detail::result_bytes(whole);
  StatsFile out = StatsFile::deserialize(bytes);
  if (before != nullptr) {
    const uint64_t extra = start - from;
    if (bytes.size() < extra) throw error::Error::invalid_footer("stats size exceeds data");
    before->assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(extra));
  }
  return out;
}

}  // namespace tavrin
