/*
 * Encodes and decodes the footer records (block metadata, array metadata and attribute values) in
 * the format used by archive::Writer and archive::Reader. Writing goes through write_records: each
 * element's out-of-line parts, such as strings, vectors and dtype chains, are written first. One
 * reserved block of fixed-size records is then filled with offsets to those parts. Reading has two
 * steps: the check_* functions validate one record against a Window that bounds where its
 * out-of-line parts may lie. The read_* functions then decode without further checks, so they must
 * only see fields that passed the matching check.
 */
#include "record_archive.hpp"

#include <array>
#include <bit>
#include <type_traits>
#include <utility>

namespace tavrin::records {

using archive::Extent;
using archive::Reader;
using archive::Window;
using archive::Writer;

namespace {

constexpr uint64_t kVectorSize = archive::kVectorSize;
// A dtype record is 24 bytes: tag at 0, child offset at 8 and fixed list size at 16.
constexpr uint64_t kDTypeSize = 24;
// A chunk entry holds its coordinate vector at 0, then block_id at 16, offset at 20 and len at 24.
constexpr uint64_t kChunkEntrySize = 32;

constexpr uint8_t kFixedSizeListTag = static_cast<uint8_t>(DType::Kind::FixedSizeList);
constexpr uint8_t kListTag = static_cast<uint8_t>(DType::Kind::List);

bool is_list_tag(uint8_t tag) { return tag == kFixedSizeListTag || tag == kListTag; }

// Out-of-line parts of each element, padding to 8, then the fixed parts in order.
template <typename R, typename Ool, typename Fixed>
uint64_t write_records(Writer& w, const std::vector<R>& records, uint64_t size, Ool&& ool,
                       Fixed&& fixed) {
  using Parts = decltype(ool(w, records.front()));
  // Holds the positions of each element's out-of-line parts until the fixed part can point at
  // them.
  std::vector<Parts> parts;
  parts.reserve(records.size());
  for (const R& r : records) parts.push_back(ool(w, r));
  // Reserving only after all out-of-line parts keeps the fixed records contiguous. Element i then
  // sits at start + i * size, and a vector field needs only the first position and the count.
  const uint64_t start = w.reserve(size * records.size());
  for (size_t i = 0; i < records.size(); ++i) fixed(w, start + i * size, records[i], parts[i]);
  return start;
}

template <typename R, typename Read>
std::vector<R> read_records(const Reader& r, uint64_t field, uint64_t size, Read&& read) {
  // Decodes count records of size bytes each, passing every element's position to read.
  const Extent e = r.read_extent(field);
  std::vector<R> out;
  out.reserve(e.count);
  for (uint64_t i = 0; i < e.count; ++i) out.push_back(read(r, e.pos + i * size));
  return out;
}

template <typename T>
std::vector<T> read_values(const Reader& r, uint64_t field) {
  const Extent e = r.read_extent(field);
  std::vector<T> out(e.count);
  // On a little-endian host the stored values are copied in one block, and an empty vector skips
  // the copy. Otherwise each element is decoded through get<T>.
  if constexpr (std::endian::native == std::endian::little) {
    if (e.count != 0) std::memcpy(out.data(), r.at(e.pos), e.count * sizeof(T));
  } else {
    for (uint64_t i = 0; i < e.count; ++i) out[i] = r.get<T>(e.pos + i * sizeof(T));
  }
  return out;
}

// ---- DType ----------------------------------------------------------------------------
// A list type's children form a chain; the innermost child is written first, each parent
// after the child it points at. Every pass over the chain is a loop, never a recursion.

uint64_t write_dtype_children(Writer& w, const DType& d) {
  // Returns 0 when d has no child; the value then goes unused.
  if (!d.child()) return 0;
  std::vector<const DType*> chain;
  for (const DType* c = d.child(); c; c = c->child()) chain.push_back(c);
  uint64_t inner = 0;
  // Walks the chain from innermost to outermost so each parent can store its child's already known
  // position. For list<fixed_size_list<T, 4>> the chain is [fixed_size_list, T]. T is written at A
  // and the fixed list at B with child A and size 4. B is returned for the outer list, which
  // put_dtype writes inline.
  for (size_t i = chain.size(); i-- > 0;) {
    const DType& c = *chain[i];
    const uint64_t at = w.reserve(kDTypeSize);
    w.put<uint8_t>(at, c.tag());
    if (c.is_list()) w.put_offset(at + 8, inner);
    if (c.kind() == DType::Kind::FixedSizeList) w.put<uint32_t>(at + 16, c.size());
    inner = at;
  }
  return inner;
}

// Writes the outermost dtype in place inside the array record; child is the position returned by
// write_dtype_children.
void put_dtype(Writer& w, uint64_t at, const DType& d, uint64_t child) {
  w.put<uint8_t>(at, d.tag());
  if (d.is_list()) w.put_offset(at + 8, child);
  if (d.kind() == DType::Kind::FixedSizeList) w.put<uint32_t>(at + 16, d.size());
}

// Checks the tag at at and, for a list type, follows the chain of child offsets. Each child must
// be a whole 24-byte record, 8-aligned, inside the window.
void check_dtype(const Reader& r, Window& w, uint64_t at) {
  uint8_t tag = r.check_tag(at, DType::kMaxTag);
  if (!is_list_tag(tag)) return;
  // Each child lies before its parent, inside the window left of it.
  Window inner = w;
  uint64_t first_end = 0;
  bool first = true;
  uint64_t pos = at;
  while (is_list_tag(tag)) {
    const uint64_t child = r.target(pos + 8);
    Reader::check_part(inner, child, kDTypeSize, 8);
    if (first) {
      first_end = child + kDTypeSize;
      first = false;
    }
    // Lowering the upper bound to this child confines the next child to the space before it,
    // matching the innermost-first write order.
    inner.hi = child;
    pos = child;
    tag = r.check_tag(pos, DType::kMaxTag);
  }
  // Parts checked after the dtype must lie past the first child, which the writer placed last in
  // the chain.
  w.lo = first_end;
}

// Expects a chain that passed check_dtype. Records each list level outermost first and stops at
// the scalar tag. It then wraps the scalar from the innermost level outward; the size is read for
// plain lists too but only used for fixed-size ones.
DType read_dtype(const Reader& r, uint64_t at) {
  std::vector<std::pair<uint8_t, uint32_t>> lists;
  uint64_t pos = at;
  uint8_t tag = r.get<uint8_t>(pos);
  while (is_list_tag(tag)) {
    lists.emplace_back(tag, r.get<uint32_t>(pos + 16));
    pos = r.target(pos + 8);
    tag = r.get<uint8_t>(pos);
  }
  DType d(static_cast<DType::Kind>(tag));
  for (auto it = lists.rbegin(); it != lists.rend(); ++it) {
    d = it->first == kFixedSizeListTag ? DType::fixed_size_list(std::move(d), it->second)
                                       : DType::list(std::move(d));
  }
  return d;
}

// ---- FillValue (24 bytes: tag at 0, bool at 1, other payloads at 8) ------------------

uint64_t write_fill_text(Writer& w, const FillValue& f) {
  // Only a string fill value has an out-of-line part; 0 stands for none.
  if (f.kind() == FillValue::Kind::String) return w.text(std::get<std::string>(f.value));
  return 0;
}

void put_fill(Writer& w, uint64_t at, const FillValue& f, uint64_t text) {
  w.put<uint8_t>(at, f.tag());
  switch (f.kind()) {
    case FillValue::Kind::Bool:
      w.put<uint8_t>(at + 1, std::get<bool>(f.value) ? 1 : 0);
      break;
    case FillValue::Kind::Int:
      w.put<int64_t>(at + 8, std::get<int64_t>(f.value));
      break;
    case FillValue::Kind::UInt:
      w.put<uint64_t>(at + 8, std::get<uint64_t>(f.value));
      break;
    case FillValue::Kind::Float:
      w.put<double>(at + 8, std::get<double>(f.value));
      break;
    case FillValue::Kind::String:
      w.put_string(at + 8, std::get<std::string>(f.value), text);
      break;
    case FillValue::Kind::TimestampNs:
      w.put<int64_t>(at + 8, std::get<TimestampNs>(f.value).ns);
      break;
  }
}

void check_fill(const Reader& r, Window& w, uint64_t at) {
  // Only the bool byte and a string's text can be malformed; the other payloads accept any bits.
  const uint8_t tag = r.check_tag(at, 5);
  if (tag == static_cast<uint8_t>(FillValue::Kind::Bool)) r.check_flag(at + 1);
  if (tag == static_cast<uint8_t>(FillValue::Kind::String)) r.check_string(w, at + 8);
}

FillValue read_fill(const Reader& r, uint64_t at) {
  switch (static_cast<FillValue::Kind>(r.get<uint8_t>(at))) {
    case FillValue::Kind::Bool:
      return FillValue{r.get<uint8_t>(at + 1) != 0};
    case FillValue::Kind::Int:
      return FillValue{r.get<int64_t>(at + 8)};
    case FillValue::Kind::UInt:
      return FillValue{r.get<uint64_t>(at + 8)};
    case FillValue::Kind::Float:
      return FillValue{r.get<double>(at + 8)};
    case FillValue::Kind::String:
      return FillValue{r.read_string(at + 8)};
    case FillValue::Kind::TimestampNs:
      // TimestampNs leaves the switch and is built by the final return.
      break;
  }
  return FillValue{TimestampNs{r.get<int64_t>(at + 8)}};
}

// ---- Attributes (pairs of the form's width, key id first) -----------------------------

uint64_t write_pairs(Writer& w, const Attributes& a) {
  // Pairs are stored flat as key, then value, at the width of the form in use and aligned to that
  // width. With 32-bit pairs, three pairs take 24 bytes and pair i starts at at + 8 * i. Only the
  // start is returned; put_array writes the count from attributes.size().
  return std::visit(
      [&w](const auto& pairs) {
        using T = typename std::decay_t<decltype(pairs)>::value_type::first_type;
        const uint64_t at = w.reserve(pairs.size() * 2 * sizeof(T), sizeof(T));
        for (size_t i = 0; i < pairs.size(); ++i) {
          w.put<T>(at + i * 2 * sizeof(T), pairs[i].first);
          w.put<T>(at + i * 2 * sizeof(T) + sizeof(T), pairs[i].second);
        }
        return at;
      },
      a.pairs);
}

template <typename T>
Attributes::Pairs<T> read_pairs(const Reader& r, uint64_t field) {
  // T must be the width the pairs were written with; read_array picks it from the stored form tag.
  const Extent e = r.read_extent(field);
  Attributes::Pairs<T> out;
  out.reserve(e.count);
  for (uint64_t i = 0; i < e.count; ++i) {
    const uint64_t at = e.pos + i * 2 * sizeof(T);
    out.emplace_back(r.get<T>(at), r.get<T>(at + sizeof(T)));
  }
  return out;
}

// ---- ChunkEntry (32 bytes) -------------------------------------------------------------

uint64_t write_chunks(Writer& w, const std::vector<ChunkEntry>& chunks) {
  // The coordinate vectors are u32 values back to back after one padding to 4, so each
  // one's position follows from the previous one's and needs no table.
  w.pad(4);
  const uint64_t first = w.pos();
  for (const ChunkEntry& c : chunks) w.scalars<uint32_t>(c.coords);
  const uint64_t start = w.reserve(kChunkEntrySize * chunks.size());
  // Running position of the current entry's coordinates. With coordinate counts 3 and 2, the first
  // vector starts at first and the second at first + 12.
  uint64_t coords = first;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ChunkEntry& c = chunks[i];
    const uint64_t at = start + i * kChunkEntrySize;
    w.put_vector(at, coords, c.coords.size());
    w.put<uint32_t>(at + 16, c.block_id);
    w.put<uint32_t>(at + 20, c.offset);
    w.put<uint32_t>(at + 24, c.len);
    coords += c.coords.size() * sizeof(uint32_t);
  }
  return start;
}

ChunkEntry read_chunk(const Reader& r, uint64_t at) {
  ChunkEntry c;
  // The coordinate vector field is at offset 0 of the entry, so at is itself the field position.
  c.coords = read_values<uint32_t>(r, at);
  c.block_id = r.get<uint32_t>(at + 16);
  c.offset = r.get<uint32_t>(at + 20);
  c.len = r.get<uint32_t>(at + 24);
  return c;
}

// ---- AttributeValue (24 bytes: tag at 0, payload at its own alignment) ----------------
// The payload's layout follows from its C++ type alone; Binary and UInt8List share one.

template <typename T>
uint64_t write_payload_ool(Writer& w, const T& v) {
  // Scalars live in the fixed record and need no out-of-line part.
  if constexpr (std::is_arithmetic_v<T>) {
    return 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return w.text(v);
  } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
    return w.bools(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return w.strings(v);
  } else if constexpr (std::is_same_v<T, std::vector<ByteVec>>) {
    // A list of byte strings is a vector of vector fields. Each byte string is written out, then
    // one kVectorSize record per string points at it, and the start of those records becomes the
    // payload.
    return write_records(
        w, v, kVectorSize, [](Writer& w, const ByteVec& b) { return w.bytes(b.data(), b.size()); },
        [](Writer& w, uint64_t at, const ByteVec& b, uint64_t pos) {
          w.put_vector(at, pos, b.size());
        });
  } else {
    // The remaining alternatives are vectors of numbers, written as one run of values.
    return w.scalars<typename T::value_type>(v);
  }
}

template <typename T>
void put_payload(Writer& w, uint64_t at, const T& v, uint64_t pos) {
  if constexpr (std::is_same_v<T, bool>) {
    w.put<uint8_t>(at + 1, v ? 1 : 0);
  } else if constexpr (std::is_arithmetic_v<T>) {
    // A numeric payload's offset equals its width, which also keeps it aligned within the record:
    // a 4-byte value sits at 4 and an 8-byte one at 8.
    w.put<T>(at + sizeof(T), v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.put_string(at + 8, v, pos);
  } else {
    w.put_vector(at + 8, pos, v.size());
  }
}

template <typename T>
void check_payload(const Reader& r, Window& w, uint64_t at) {
  if constexpr (std::is_same_v<T, bool>) {
    r.check_flag(at + 1);
  } else if constexpr (std::is_arithmetic_v<T>) {
    // Every bit pattern is a value.
  } else if constexpr (std::is_same_v<T, std::string>) {
    r.check_string(w, at + 8);
  } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
    // Each bool takes one byte, and every one must be a valid flag.
    const Extent e = r.check_scalars(w, at + 8, 1, 1);
    for (uint64_t i = 0; i < e.count; ++i) r.check_flag(e.pos + i);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    r.check_strings(w, at + 8);
  } else if constexpr (std::is_same_v<T, std::vector<ByteVec>>) {
    r.check_vector(w, at + 8, kVectorSize,
                   [&r](Window& in, uint64_t v) { r.check_scalars(in, v, 1, 1); });
  } else {
    using E = typename T::value_type;
    // Numeric vectors must be aligned to their element size.
    r.check_scalars(w, at + 8, sizeof(E), sizeof(E));
  }
}

template <typename T>
T read_payload(const Reader& r, uint64_t at) {
  if constexpr (std::is_same_v<T, bool>) {
    return r.get<uint8_t>(at + 1) != 0;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return r.get<T>(at + sizeof(T));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string(at + 8);
  } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
    const Extent e = r.read_extent(at + 8);
    std::vector<bool> out(e.count);
    for (uint64_t i = 0; i < e.count; ++i) out[i] = r.get<uint8_t>(e.pos + i) != 0;
    return out;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return r.read_strings(at + 8);
  } else if constexpr (std::is_same_v<T, std::vector<ByteVec>>) {
    return read_records<ByteVec>(r, at + 8, kVectorSize, [](const Reader& r, uint64_t v) {
      return read_values<uint8_t>(r, v);
    });
  } else {
    return read_values<typename T::value_type>(r, at + 8);
  }
}

using Payload = AttributeValue::Payload;

// There is one instantiation per variant alternative, so a tag can select its checker through a
// table instead of a switch.
template <size_t I>
void check_value_at(const Reader& r, Window& w, uint64_t at) {
  check_payload<std::variant_alternative_t<I, Payload>>(r, w, at);
}

template <size_t I>
AttributeValue read_value_at(const Reader& r, uint64_t at) {
  // The variant is built by index, so a value's stored tag has to equal the index of its
  // alternative.
  return AttributeValue{
      Payload(std::in_place_index<I>, read_payload<std::variant_alternative_t<I, Payload>>(r, at))};
}

template <size_t... I>
constexpr auto value_checkers(std::index_sequence<I...>) {
  return std::array<void (*)(const Reader&, Window&, uint64_t), sizeof...(I)>{
      &check_value_at<I>...};
}

template <size_t... I>
constexpr auto value_readers(std::index_sequence<I...>) {
  return std::array<AttributeValue (*)(const Reader&, uint64_t), sizeof...(I)>{
      &read_value_at<I>...};
}

constexpr auto kValueCount = std::variant_size_v<Payload>;
constexpr auto kValueCheckers = value_checkers(std::make_index_sequence<kValueCount>());
constexpr auto kValueReaders = value_readers(std::make_index_sequence<kValueCount>());
// Ties both tables to the range check_tag accepts, so every tag that passes has an entry.
static_assert(kValueCount == AttributeValue::kMaxTag + 1);

AttributeValue read_attribute_value(const Reader& r, uint64_t at) {
  // Indexes the table without a bound check; the tag must already have passed
  // check_attribute_value.
  return kValueReaders[r.get<uint8_t>(at)](r, at);
}

// ---- BlockMeta (56 bytes) --------------------------------------------------------------

BlockMeta read_block(const Reader& r, uint64_t at) {
  // Layout: block_id at 0, offset at 8, stored_len at 16, raw_len at 24, codec flag at 32 and
  // codec string at 40, 56 bytes in all.
  BlockMeta b;
  b.block_id = r.get<uint32_t>(at);
  b.offset = r.get<uint64_t>(at + 8);
  b.stored_len = r.get<uint64_t>(at + 16);
  b.raw_len = r.get<uint64_t>(at + 24);
  if (r.get<uint8_t>(at + 32) != 0) b.codec = r.read_string(at + 40);
  return b;
}

// ---- ArrayMeta (168 bytes) -------------------------------------------------------------

struct ArrayParts {
  uint64_t name;
  uint64_t dtype;
  uint64_t shape;
  uint64_t dims;
  uint64_t chunk_shape;
  uint64_t chunks;
  uint64_t fill;
  uint64_t attributes;
};

// check_array visits these parts in this same order with one window, and check_dtype moves its
// lower bound past the chain. The two orders therefore have to stay in step.
ArrayParts write_array_parts(Writer& w, const ArrayMeta& a) {
  ArrayParts p;
  p.name = w.text(a.name);
  p.dtype = write_dtype_children(w, a.dtype);
  p.shape = w.scalars<uint32_t>(a.layout.shape);
  p.dims = w.strings(a.layout.dims);
  p.chunk_shape = w.scalars<uint32_t>(a.layout.chunk_shape);
  p.chunks = write_chunks(w, a.layout.chunks);
  // 0 when there is no fill value or it has no text.
  p.fill = a.fill_value ? write_fill_text(w, *a.fill_value) : 0;
  p.attributes = write_pairs(w, a.attributes);
  return p;
}

// Field offsets: name 0, dtype 16, shape 40, dims 56, chunk_shape 72, chunks 88, fill flag 104,
// fill value 112, deleted 136, attribute form tag 144 and attribute pairs 152, 168 bytes in all.
void put_array(Writer& w, uint64_t at, const ArrayMeta& a, const ArrayParts& p) {
  w.put_string(at, a.name, p.name);
  put_dtype(w, at + 16, a.dtype, p.dtype);
  w.put_vector(at + 40, p.shape, a.layout.shape.size());
  w.put_vector(at + 56, p.dims, a.layout.dims.size());
  w.put_vector(at + 72, p.chunk_shape, a.layout.chunk_shape.size());
  w.put_vector(at + 88, p.chunks, a.layout.chunks.size());
  if (a.fill_value) {
    w.put<uint8_t>(at + 104, 1);
    put_fill(w, at + 112, *a.fill_value, p.fill);
  }
  w.put<uint8_t>(at + 136, a.deleted ? 1 : 0);
  w.put<uint8_t>(at + 144, a.attributes.tag());
  w.put_vector(at + 152, p.attributes, a.attributes.size());
}

ArrayMeta read_array(const Reader& r, uint64_t at) {
  ArrayMeta a;
  a.name = r.read_string(at);
  a.dtype = read_dtype(r, at + 16);
  a.layout.shape = read_values<uint32_t>(r, at + 40);
  a.layout.dims = r.read_strings(at + 56);
  a.layout.chunk_shape = read_values<uint32_t>(r, at + 72);
  a.layout.chunks = read_records<ChunkEntry>(r, at + 88, kChunkEntrySize, read_chunk);
  if (r.get<uint8_t>(at + 104) != 0) a.fill_value = read_fill(r, at + 112);
  a.deleted = r.get<uint8_t>(at + 136) != 0;
  // The form tag picks the pair width: 0 is 16-bit, 1 is 32-bit, and anything else, which
  // check_array limits to 2, is 64-bit.
  switch (r.get<uint8_t>(at + 144)) {
    case 0:
      a.attributes.pairs = read_pairs<uint16_t>(r, at + 152);
      break;
    case 1:
      a.attributes.pairs = read_pairs<uint32_t>(r, at + 152);
      break;
    default:
      a.attributes.pairs = read_pairs<uint64_t>(r, at + 152);
      break;
  }
  return a;
}

}  // namespace

// Writes each codec name out of line, then the 56-byte records. A block without a codec writes
// neither its flag byte nor its string field.
uint64_t write_blocks(Writer& w, const std::vector<BlockMeta>& blocks) {
  return write_records(
      w, blocks, kBlockMetaSize,
      [](Writer& w, const BlockMeta& b) { return b.codec ? w.text(*b.codec) : uint64_t{0}; },
      [](Writer& w, uint64_t at, const BlockMeta& b, uint64_t codec) {
        w.put<uint32_t>(at, b.block_id);
        w.put<uint64_t>(at + 8, b.offset);
        w.put<uint64_t>(at + 16, b.stored_len);
        w.put<uint64_t>(at + 24, b.raw_len);
        if (b.codec) {
          w.put<uint8_t>(at + 32, 1);
          w.put_string(at + 40, *b.codec, codec);
        }
      });
}

// Per array, sums the fixed record, 64 extra bytes, the name and 24 bytes per dimension name. It
// adds one chunk entry plus one u32 coordinate per shape dimension for each chunk, and 16 bytes
// per attribute, the widest pair. One array with a 5-byte name, two dimensions, 10 chunks and 3
// attributes gives 168 + 64 + 5 + 48 + 10 * 40 + 48 = 733.
uint64_t estimate_size(const std::vector<ArrayMeta>& arrays) {
  uint64_t n = 0;
  for (const ArrayMeta& a : arrays) {
    const uint64_t entry = kChunkEntrySize + 4 * a.layout.shape.size();
    n = saturating_add(n, kArrayMetaSize + 64 + a.name.size() + 24 * a.layout.dims.size());
    n = saturating_add(n, a.layout.chunks.size() * entry + 16 * a.attributes.size());
  }
  return n;
}

uint64_t write_arrays(Writer& w, const std::vector<ArrayMeta>& arrays) {
  return write_records(w, arrays, kArrayMetaSize, write_array_parts, put_array);
}

uint64_t write_attribute_values(Writer& w, const std::vector<AttributeValue>& values) {
  return write_records(
      w, values, kAttributeValueSize,
      [](Writer& w, const AttributeValue& v) {
        // The visit picks write_payload_ool for the alternative held, so each value writes only
        // the parts its type needs.
        return std::visit([&w](const auto& p) { return write_payload_ool(w, p); }, v.value);
      },
      [](Writer& w, uint64_t at, const AttributeValue& v, uint64_t pos) {
        // The tag goes at 0, and put_payload places the payload at the offset its type implies.
        w.put<uint8_t>(at, v.tag());
        std::visit([&](const auto& p) { put_payload(w, at, p, pos); }, v.value);
      });
}

void check_block(const Reader& r, Window& w, uint64_t at) {
  // Only the codec string can be malformed; the numeric fields accept any bits.
  if (r.check_flag(at + 32)) r.check_string(w, at + 40);
}

void check_array(const Reader& r, Window& w, uint64_t at) {
  r.check_string(w, at);
  check_dtype(r, w, at + 16);
  r.check_scalars(w, at + 40, 4, 4);
  r.check_strings(w, at + 56);
  r.check_scalars(w, at + 72, 4, 4);
  // Each chunk entry is 32 bytes, and its coordinates must be u32-aligned.
  r.check_vector(w, at + 88, kChunkEntrySize,
                 [&r](Window& in, uint64_t c) { r.check_scalars(in, c, 4, 4); });
  if (r.check_flag(at + 104)) check_fill(r, w, at + 112);
  r.check_flag(at + 136);
  // Form tag 0, 1 or 2 gives a width of 2, 4 or 8 bytes. With tag 1, each pair is 8 bytes aligned
  // to 4.
  const uint64_t width = uint64_t{2} << r.check_tag(at + 144, 2);
  r.check_scalars(w, at + 152, 2 * width, width);
}

void check_attribute_value(const Reader& r, Window& w, uint64_t at) {
  // check_tag rejects tags above kMaxTag, which keeps the table index in range.
  kValueCheckers[r.check_tag(at, AttributeValue::kMaxTag)](r, w, at);
}

// Expects a field whose elements each passed check_block.
std::vector<BlockMeta> read_blocks(const Reader& r, uint64_t field) {
  return read_records<BlockMeta>(r, field, kBlockMetaSize, read_block);
}

std::vector<ArrayMeta> read_arrays(const Reader& r, uint64_t field) {
  return read_records<ArrayMeta>(r, field, kArrayMetaSize, read_array);
}

std::vector<AttributeValue> read_attribute_values(const Reader& r, uint64_t field) {
  return read_records<AttributeValue>(r, field, kAttributeValueSize, read_attribute_value);
}

}  // namespace tavrin::records
