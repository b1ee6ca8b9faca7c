/*
 * Turns a Footer into bytes and back. serialize writes the blocks, arrays, attribute keys and
 * values, and base path through an archive Writer. It then writes a fixed root record that points
 * at them, and a trailer holding the archive's length and four magic bytes. deserialize works back
 * from the end: it checks the trailer, checks every vector and string the root names, rejects any
 * version but kVersion, and only then decodes. The optional beneath is stored plus one, so a
 * stored zero means none.
 */
#include "tavrin/footer.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "record_archive.hpp"
#include "tavrin/archive.hpp"
#include "tavrin/endian.hpp"
#include "tavrin/error.hpp"

namespace tavrin {

namespace {

// Byte size of the root record: version at 0, four vector slots 16 bytes apart from 8, sequence at
// 72, beneath at 76, base path from 80.
constexpr uint64_t kRootSize = 96;

}  // namespace

ByteVec Footer::serialize() const {
  archive::Writer w;
  // A capacity guess only: the arrays' estimate, plus the root and trailer, 64 bytes per block and
  // 32 per attribute key and value, summed with saturation so it cannot wrap.
  w.expect(saturating_add(records::estimate_size(arrays),
                          kRootSize + kTrailerSize + 64 * blocks.size() + 32 * attr_keys.size() +
                              32 * attr_values.size()));
  // The parts go first so that their positions are known when the root, reserved after them,
  // records them.
  const uint64_t blocks_at = records::write_blocks(w, blocks);
  const uint64_t arrays_at = records::write_arrays(w, arrays);
  const uint64_t keys_at = w.strings(attr_keys);
  const uint64_t values_at = records::write_attribute_values(w, attr_values);
  const uint64_t base_path_at = w.text(base_path);
  const uint64_t root = w.reserve(kRootSize);
  w.put<uint32_t>(root, version);
  w.put_vector(root + 8, blocks_at, blocks.size());
  w.put_vector(root + 24, arrays_at, arrays.size());
  w.put_vector(root + 40, keys_at, attr_keys.size());
  w.put_vector(root + 56, values_at, attr_values.size());
  w.put<uint32_t>(root + 72, sequence);
  // The number beneath, plus one (0: none), in the four bytes after the sequence that the root
  // record's layout leaves free. A layer beneath the largest number cannot be recorded; no
  // sidecar is numbered above it.
  if (beneath && *beneath < std::numeric_limits<uint32_t>::max()) {
    w.put<uint32_t>(root + 76, *beneath + 1);
  }
  w.put_string(root + 80, base_path, base_path_at);
  // The archive's length up to the end of the root, before the trailer; deserialize counts back
  // this far from the trailer to find the archive's first byte.
  const uint64_t len = w.pos();
  const uint64_t trailer = w.reserve(kTrailerSize, 1);
  w.put<uint64_t>(trailer, len);
  for (size_t i = 0; i < 4; ++i) w.put<char>(trailer + 8 + i, kMagic[i]);
  return std::move(w).finish();
}

Footer Footer::deserialize(std::span<const uint8_t> bytes) {
  using error::Error;
  const size_t n = bytes.size();
  // Guards the trailer reads and makes n - kTrailerSize below non-negative.
  if (n < kTrailerSize) throw Error::invalid_footer("data too short for trailer");
  if (!std::equal(bytes.end() - 4, bytes.end(), kMagic)) {
    throw Error::invalid_footer("invalid magic bytes");
  }
  const uint64_t len = load_le<uint64_t>(bytes.data() + n - kTrailerSize);
  // Bounds len by the bytes before the trailer, so the subspan below stays inside the input.
  if (len > n - kTrailerSize) throw Error::invalid_footer("footer_size exceeds available data");

  // Positions are taken relative to the archive's first byte and every read copies, so the
  // archive is checked and decoded where it lies.
  const archive::Reader r(bytes.subspan(n - kTrailerSize - len, len));
  archive::Window w;
  const uint64_t root = r.root(kRootSize, w);
  // Every vector and string is checked before anything is read, so the reads below need no checks
  // of their own.
  r.check_vector(w, root + 8, records::kBlockMetaSize,
                 [&r](archive::Window& in, uint64_t at) { records::check_block(r, in, at); });
  r.check_vector(w, root + 24, records::kArrayMetaSize,
                 [&r](archive::Window& in, uint64_t at) { records::check_array(r, in, at); });
  r.check_strings(w, root + 40);
  r.check_vector(
      w, root + 56, records::kAttributeValueSize,
      [&r](archive::Window& in, uint64_t at) { records::check_attribute_value(r, in, at); });
  r.check_string(w, root + 80);

  // The version is compared only after the structure checks pass.
  const uint32_t found = r.get<uint32_t>(root);
  if (found != kVersion) {
    throw Error::invalid_footer("unsupported footer version " + std::to_string(found) +
                                ", expected " + std::to_string(kVersion));
  }
  Footer f;
  f.version = found;
  f.blocks = records::read_blocks(r, root + 8);
  f.arrays = records::read_arrays(r, root + 24);
  f.attr_keys = r.read_strings(root + 40);
  f.attr_values = records::read_attribute_values(r, root + 56);
  f.sequence = r.get<uint32_t>(root + 72);
  // A stored 0 leaves beneath empty; a stored 5 gives beneath 4.
  if (const uint32_t beneath = r.get<uint32_t>(root + 76); beneath != 0) f.beneath = beneath - 1;
  f.base_path = r.read_string(root + 80);
  return f;
}

}  // namespace tavrin
