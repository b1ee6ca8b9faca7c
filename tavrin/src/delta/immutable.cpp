/*
 * Opens a committed, read-only layer from its object. It reads the fixed trailer at the end, then
 * the footer the trailer sizes together with some bytes before it. From the footer it builds a
 * name index and one ChunkIndex per array. Lookups go from an array name to its ArrayMeta, and
 * then through the ChunkIndex at the same position to a ChunkEntry. renumbering builds replacement
 * attribute tables and per-array attributes, which renumber installs without failing.
 */
#include "tavrin/delta/immutable.hpp"

#include <algorithm>
#include <cassert>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/endian.hpp"
#include "tavrin/error.hpp"

namespace tavrin::delta {

using tavrin::error::Error;

Delta<DeltaImmutable>::Delta(Footer footer, std::shared_ptr<const Storage> storage,
                             ObjectIdentity identity, std::shared_ptr<DeltaCache> cache,
                             NameIndex index, std::vector<ChunkIndex> chunks)
    : footer_(std::move(footer)),
      storage_(std::move(storage)),
      identity_(std::move(identity)),
      cache_(std::move(cache)),
      index_(std::move(index)),
      chunk_index_(std::move(chunks)) {}

Delta<DeltaImmutable> Delta<DeltaImmutable>::open(std::shared_ptr<const Storage> storage,
                                                  std::string path,
                                                  std::shared_ptr<DeltaCache> cache) {
  // Opens without returning any lead bytes.
  return open(std::move(storage), std::move(path), std::move(cache), 0, nullptr);
}

// When lead is given, it receives up to lead_size bytes from just before the footer, and the same
// read supplies the LayerStamp's lead.
Delta<DeltaImmutable> Delta<DeltaImmutable>::open(std::shared_ptr<const Storage> storage,
                                                  std::string path,
                                                  std::shared_ptr<DeltaCache> cache,
                                                  size_t lead_size, ByteVec* lead) {
  constexpr uint64_t kTrailer = Footer::kTrailerSize;
  const uint64_t size = storage->size();
  if (size < kTrailer) throw Error::invalid_footer("file too short for trailer");
  // The trailer's first 8 bytes hold the little-endian footer length, and the rest must equal
  // Footer::kMagic.
  const Bytes trailer = storage->read_range(size - kTrailer, size);
  if (trailer.size() != kTrailer ||
      !std::equal(trailer.begin() + 8, trailer.end(), Footer::kMagic)) {
    throw Error::invalid_footer("invalid magic bytes");
  }
  const uint64_t footer_len = load_le<uint64_t>(trailer.data());
  // Comparing against size - kTrailer avoids overflow, and a footer longer than what precedes the
  // trailer is refused.
  if (footer_len > size - kTrailer)
    throw Error::invalid_footer("footer_size exceeds available data");
  const uint64_t footer_start = size - kTrailer - footer_len;
  // One read covers the lead, the footer and the trailer. The lead is the larger of the caller's
  // request and LayerStamp::kLeadSize, cut to the bytes before the footer. For example, with the
  // footer at offset 10 and a wanted lead of 64, only 10 bytes are read before it.
  const uint64_t wanted = std::max<uint64_t>(lead ? lead_size : 0, LayerStamp::kLeadSize);
  const uint64_t lead_len = std::min<uint64_t>(wanted, footer_start);
  const Bytes tail = storage->read_range(footer_start - lead_len, size);
  // A store that returns fewer bytes than the lead leaves nothing to split at lead_bytes, so it is
  // refused.
  if (tail.size() < lead_len) throw Error::invalid_footer("footer_size exceeds available data");
  const auto lead_bytes = static_cast<size_t>(lead_len);
  // before(n) is the last n bytes of the lead, the ones directly before the footer.
  const auto before = [&](size_t n) { return tail.span().subspan(lead_bytes - n, n); };
  if (lead) {
    const std::span<const uint8_t> asked = before(std::min<size_t>(lead_size, lead_bytes));
    lead->assign(asked.begin(), asked.end());
  }
  // This span runs to the object's end, so it still holds the trailer after the footer.
  const std::span<const uint8_t> footer_bytes = tail.span().subspan(lead_bytes);
  LayerStamp stamp =
      LayerStamp::of(before(std::min<size_t>(LayerStamp::kLeadSize, lead_bytes)), footer_bytes);
  Footer footer = Footer::deserialize(footer_bytes);
  return of_footer(std::move(storage), std::move(path), std::move(cache), std::move(footer),
                   std::move(stamp));
}

Delta<DeltaImmutable> Delta<DeltaImmutable>::of_footer(std::shared_ptr<const Storage> storage,
                                                       std::string path,
                                                       std::shared_ptr<DeltaCache> cache,
                                                       Footer footer, LayerStamp stamp) {
  // A later array with the same name replaces an earlier one in the name index, so find returns
  // the last of them.
  NameIndex index;
  index.reserve(footer.arrays.size());
  for (size_t i = 0; i < footer.arrays.size(); ++i)
    index.insert_or_assign(footer.arrays[i].name, i);
  std::vector<ChunkIndex> chunks;
  chunks.reserve(footer.arrays.size());
  // One ChunkIndex per array, in footer order, so an array's position in footer_.arrays also
  // indexes chunk_index_.
  for (const ArrayMeta& meta : footer.arrays) chunks.emplace_back(meta.layout.chunks);
  Delta out(std::move(footer), std::move(storage), ObjectIdentity::fresh(std::move(path)),
            std::move(cache), std::move(index), std::move(chunks));
  out.stamp_ = std::move(stamp);
  return out;
}

const ArrayMeta* Delta<DeltaImmutable>::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &footer_.arrays[it->second];
}

const ChunkEntry* Delta<DeltaImmutable>::find_chunk(const ArrayMeta& meta,
                                                   std::span<const uint32_t> coords) const {
  // `meta` is an entry of footer_.arrays, so its position indexes chunk_index_.
  const auto at = static_cast<size_t>(&meta - footer_.arrays.data());
  const auto& chunks = meta.layout.chunks;
  const size_t position = chunk_index_[at].find(chunks, coords);
  return position == ChunkIndex::npos ? nullptr : &chunks[position];
}

Delta<DeltaImmutable>::Renumbering Delta<DeltaImmutable>::renumbering(
    std::vector<std::string> keys, std::vector<AttributeValue> values,
    const std::function<Attributes(const Attributes&)>& translate) const {
  // Leaves this layer unchanged. translate maps each array's attributes in footer order, so
  // renumber can later apply the result to the same arrays by position.
  Renumbering out{std::move(keys), std::move(values), {}};
  out.attributes.reserve(footer_.arrays.size());
  for (const ArrayMeta& meta : footer_.arrays) out.attributes.push_back(translate(meta.attributes));
  return out;
}

void Delta<DeltaImmutable>::renumber(Renumbering renumbering) noexcept {
  // A renumbering made by renumbering() of this layer: one entry per array, in their order.
  assert(renumbering.attributes.size() == footer_.arrays.size());
  // Only moves happen here, so nothing can throw, as noexcept requires.
  for (size_t i = 0; i < footer_.arrays.size(); ++i) {
    footer_.arrays[i].attributes = std::move(renumbering.attributes[i]);
  }
  footer_.attr_keys = std::move(renumbering.keys);
  footer_.attr_values = std::move(renumbering.values);
}

void write_empty_base(const Storage& storage) {
  const Footer empty;
  // The object holds a serialized empty Footer and nothing else.
  storage.write_if_absent(Bytes(empty.serialize()));
}

}  // namespace tavrin::delta
