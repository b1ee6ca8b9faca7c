/*
 * Lays out and parses the pruning index file. The file holds a magic and a header version, then
 * one compressed block per column, then the encoded footer, then the footer's length as a
 * little-endian u64, then the magic again. The writer turns each StatColumn into a dense block:
 * two bitmaps plus arrays whose k-th value belongs to the k-th set bit. It records each block's
 * offset and length in the footer. Readers parse the footer from a suffix of the file, which may
 * ask for a longer suffix, then decode single blocks back into StatColumns cut to a row limit.
 */
#include "zerlo/pruning/format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "tavrin/checked.hpp"
#include "tavrin/endian.hpp"
#include "zerlo/codec.hpp"
#include "zerlo/error.hpp"
#include "zerlo/pruning/mod.hpp"
#include "zerlo/pruning/records.hpp"
#include "zerlo/wire/error.hpp"

namespace zerlo::pruning {
namespace {

using error::Error;

// Rounds up without adding 7 first, so a bit count near 2^64 cannot overflow; 9 bits give 1 + 1 =
// 2 bytes.
uint64_t bytes_for(uint64_t bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0); }

// The dense form of `column`. Bits past the index's `rows` lie outside the index and are not
// written, so that every bitmap fits the footer's row count; bits past the column's own rows
// have no entries to go with them and are written as 0.
ColumnBlock make_block(const StatColumn& column, uint64_t rows) {
  // Rows past either limit are dropped. A column of 10 rows written into a 6-row index keeps rows
  // 0 to 5.
  const uint64_t n = std::min(column.rows(), rows);
  ColumnBlock block;
  block.present = Bitmap::zeros(std::min(column.present_len(), rows));
  block.stats_valid = Bitmap::zeros(std::min(column.stats_valid_len(), rows));
  const auto& entries = column.entries();
  // The entry of row r, for rows asked in increasing order.
  auto entry_of = [&entries](auto& cursor, uint64_t r) -> const StatColumn::Entry* {
    while (cursor != entries.end() && cursor->row < r) ++cursor;
    return cursor != entries.end() && cursor->row == r ? &*cursor : nullptr;
  };
  // Each pass has its own cursor, and entry_of only moves it forward. An entry is found only if
  // entries are in row order and rows are asked in increasing order.
  auto counts = entries.begin();
  for (uint64_t r : column.present_rows()) {
    if (r >= n) break;
    // A row below n but past the present bitmap's own length gets no bit and no counts, which
    // keeps the arrays in step with the set bits.
    if (r >= block.present.len) continue;
    block.present.set(r, true);
    const StatColumn::Entry* e = entry_of(counts, r);
    // A present row without an entry is written with counts of 0, so row_count and null_count hold
    // exactly one value per set present bit.
    block.row_count.push_back(e != nullptr ? e->row_count : 0);
    block.null_count.push_back(e != nullptr ? e->null_count : 0);
  }
  auto bounds = entries.begin();
  for (uint64_t r : column.stats_valid_rows()) {
    if (r >= n) break;
    const StatColumn::Entry* e = entry_of(bounds, r);
    // A row without both bounds holds no statistics: never invent a value for it.
    if (r >= block.stats_valid.len || e == nullptr || !e->min || !e->max) continue;
    // min and max gain a value only where a bit is set, so their k-th value belongs to the k-th
    // set bit of stats_valid. column_of reads them back in that same order.
    block.stats_valid.set(r, true);
    block.min.push_back(*e->min);
    block.max.push_back(*e->max);
  }
  return block;
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  tavrin::store_le<uint32_t>(b, v);
  append(out, b);
}

void append_u64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  tavrin::store_le<uint64_t>(b, v);
  append(out, b);
}

void append_magic(std::vector<uint8_t>& out) {
  // Copies the first 4 bytes of kMagic as they stand, with no byte-order change.
  append(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kMagic), 4));
}

// A linear scan: when a key is listed twice, the first entry in footer order wins.
const ColumnDirEntry* find_entry(const IndexFooter& footer, const ColumnKey& key) {
  for (const auto& e : footer.columns) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

[[noreturn]] void out_of_bounds() {
  throw Error::corrupt_pruning_index("pruning index column range out of bounds");
}

// The end of an entry's block; an end past 64 bits is refused.
uint64_t block_end(const ColumnDirEntry& e) {
  const auto end = tavrin::checked_add(e.offset, e.compressed_len);
  if (!end) out_of_bounds();
  return *end;
}

StatColumn decode_entry(const IndexFooter& footer, const ColumnDirEntry& e,
                        std::span<const uint8_t> file, uint64_t keep, Decompressor& decompressor) {
  // The range is checked against the bytes actually given, so an entry pointing past the file is
  // refused before subspan is taken.
  if (block_end(e) > file.size()) out_of_bounds();
  // footer.row_count bounds the bitmaps' lengths, while keep cuts the rows that are returned.
  return decode_block(file.subspan(e.offset, e.compressed_len), decompressor, footer.row_count,
                      keep);
}

// Refuses a decoded bitmap that claims more bits than its bytes hold or than the index has
// rows.
void check_bitmap(const Bitmap& b, const char* field, uint64_t rows) {
  // Checked before any bit is read, so byte_of below never indexes past bits.
  if (bytes_for(b.len) > b.bits.size()) {
    throw Error::corrupt_pruning_index("pruning index column: bitmap `" + std::string(field) +
                                       "` of " + std::to_string(b.len) + " bits holds only " +
                                       std::to_string(b.bits.size()) + " bytes");
  }
  if (b.len > rows) {
    throw Error::corrupt_pruning_index(
        "pruning index column: bitmap `" + std::string(field) + "` of " + std::to_string(b.len) +
        " bits exceeds the index's " + std::to_string(rows) + " rows");
  }
}

// The column a decoded block holds, cut to its first `keep` rows. Only the set bits are
// visited, a byte of bits at a time.
StatColumn column_of(ColumnBlock& block, uint64_t rows, uint64_t keep) {
  check_bitmap(block.present, "present", rows);
  check_bitmap(block.stats_valid, "stats_valid", rows);

  // The column is as long as the longer bitmap, cut to keep. With present at 10 bits, stats_valid
  // at 12 and keep at 8, it has 8 rows and both lengths become 8.
  StatColumn column(std::min(std::max(block.present.len, block.stats_valid.len), keep));
  const uint64_t n = column.rows();
  const uint64_t present_len = std::min(block.present.len, n);
  const uint64_t valid_len = std::min(block.stats_valid.len, n);
  column.set_bitmap_lengths(present_len, valid_len);
  const auto byte_of = [](const Bitmap& b, uint64_t len, uint64_t i) -> unsigned {
    // Bytes past a bitmap's cut length read as 0, so a shorter bitmap simply adds no rows there.
    return i < bytes_for(len) ? b.bits[i] : 0u;
  };
  size_t counts = 0;
  size_t bounds = 0;
  for (uint64_t i = 0; i < bytes_for(n); ++i) {
    const unsigned p = byte_of(block.present, present_len, i);
    const unsigned v = byte_of(block.stats_valid, valid_len, i);
    // A byte with no bit set in either bitmap covers eight rows with nothing to add, so it is
    // skipped whole.
    if ((p | v) == 0) continue;
    for (unsigned bit = 0; bit < 8; ++bit) {
      const uint64_t r = i * 8 + bit;
      // The length tests ignore bits of the last byte that lie past the cut length.
      const bool is_present = ((p >> bit) & 1u) != 0 && r < present_len;
      const bool is_valid = ((v >> bit) & 1u) != 0 && r < valid_len;
      if (!is_present && !is_valid) continue;
      uint64_t row_count = 0;
      uint64_t null_count = 0;
      std::optional<StatVal> lo;
      std::optional<StatVal> hi;
      if (is_present) {
        // counts walks the set present bits in row order, mirroring make_block. A short array
        // leaves the remaining rows at 0 instead of failing.
        if (counts < block.row_count.size()) row_count = block.row_count[counts];
        if (counts < block.null_count.size()) null_count = block.null_count[counts];
        ++counts;
      }
      if (is_valid) {
        // A valid row whose min or max array has run out gets no value for that bound.
        if (bounds < block.min.size()) lo = std::move(block.min[bounds]);
        if (bounds < block.max.size()) hi = std::move(block.max[bounds]);
        ++bounds;
      }
      column.append_row(r, is_present, is_valid, row_count, null_count, std::move(lo),
                        std::move(hi));
    }
  }
  return column;
}

// Whether `e` is the codec's report of memory it could not have.
bool memory_failure(const Error& e) {
  // footer_out_of_memory and out_of_memory below build exactly this kind of error, so this test
  // recognizes them too.
  return e.kind() == Error::Kind::Io && e.os_errno() == ENOMEM;
}

}  // namespace

std::vector<std::pair<ColumnKey, FileRange>> IndexFooter::ranges_for(
    std::span<const ColumnKey> keys) const {
  std::vector<std::pair<ColumnKey, FileRange>> out;
  for (const ColumnKey& key : keys) {
    if (const ColumnDirEntry* e = find_entry(*this, key)) {
      // Keys with no entry are left out, so the result can be shorter than keys. An entry whose
      // end overflows 64 bits throws.
      out.emplace_back(key, FileRange{e->offset, block_end(*e)});
    }
  }
  return out;
}

StatColumn IndexFooter::decode_column(const ColumnKey& key, std::span<const uint8_t> block,
                                      uint64_t keep) const {
  if (find_entry(*this, key) == nullptr) {
    throw Error::corrupt_pruning_index("no such pruning column: " + key.debug());
  }
  // The key only has to exist. The given block is decoded with the footer's codec and a
  // decompressor made for this call.
  return decode_block(block, codec, row_count, keep);
}

StatColumn IndexFooter::decode_column_at(std::span<const uint8_t> file, const ColumnKey& key,
                                         uint64_t keep) const {
  const ColumnDirEntry* e = find_entry(*this, key);
  if (e == nullptr) throw Error::corrupt_pruning_index("no such pruning column: " + key.debug());
  Decompressor decompressor(codec);
  return decode_entry(*this, *e, file, keep, decompressor);
}

std::vector<std::pair<ColumnKey, ColumnSummary>> IndexFooter::summaries() const {
  std::vector<std::pair<ColumnKey, ColumnSummary>> out;
  out.reserve(columns.size());
  // Keeps footer order, duplicate keys included.
  for (const auto& e : columns) out.emplace_back(e.key, e.summary);
  return out;
}

std::vector<ColumnKey> IndexFooter::keys() const {
  std::vector<ColumnKey> out;
  out.reserve(columns.size());
  for (const auto& e : columns) out.push_back(e.key);
  return out;
}

FooterProbe footer_from_suffix(std::span<const uint8_t> suffix, uint64_t file_len) {
  if (suffix.size() < kTrailerLen) {
    throw Error::corrupt_pruning_index("pruning index suffix shorter than its trailer");
  }
  // The magic is the last 4 bytes. The footer length sits just before it, at the start of the
  // trailer.
  if (std::memcmp(suffix.data() + suffix.size() - 4, kMagic, 4) != 0) {
    throw Error::corrupt_pruning_index("pruning index magic mismatch");
  }
  const auto footer_len = tavrin::load_le<uint64_t>(suffix.data() + suffix.size() - kTrailerLen);
  const auto needed = tavrin::checked_add(footer_len, kTrailerLen);
  // Either the sum overflowed or the suffix is too short. If the file could hold the footer, the
  // caller is told how many bytes from the end to fetch; a 100-byte footer behind a shorter suffix
  // asks for 100 + kTrailerLen bytes.
  if (!needed || *needed > suffix.size()) {
    if (!needed || *needed > file_len) {
      throw Error::corrupt_pruning_index("pruning index footer length exceeds file");
    }
    return {FooterProbe::NeedMore{*needed}};
  }
  // The footer ends where the trailer begins, so it starts needed bytes before the suffix's end.
  const auto footer_bytes = suffix.subspan(suffix.size() - *needed, footer_len);
  IndexFooter footer;
  try {
    footer = records::decode_footer(footer_bytes);
  } catch (const wire::DecodeError& e) {
    throw Error::corrupt_pruning_index("pruning index footer: " + e.message());
  } catch (const std::bad_alloc&) {
    throw footer_out_of_memory(footer_len);
  } catch (const std::length_error&) {
    throw footer_out_of_memory(footer_len);
  }
  if (footer.version != kFooterVersion) {
    throw Error::corrupt_pruning_index("unsupported pruning index version " +
                                       std::to_string(footer.version) + " (expected " +
                                       std::to_string(kFooterVersion) + ")");
  }
  if (footer.row_count > kMaxRows) {
    throw Error::corrupt_pruning_index("pruning index row count " +
                                       std::to_string(footer.row_count) + " exceeds the limit of " +
                                       std::to_string(kMaxRows));
  }
  return {std::move(footer)};
}

StatColumn decode_block(std::span<const uint8_t> bytes, Codec codec, uint64_t rows,
                        uint64_t keep) {
  Decompressor decompressor(codec);
  return decode_block(bytes, decompressor, rows, keep);
}

StatColumn decode_block(std::span<const uint8_t> bytes, Decompressor& decompressor,
                        uint64_t rows, uint64_t keep) {
  std::vector<uint8_t> raw;
  try {
    raw = decompressor.decompress(bytes);
  } catch (const Error& e) {
    // Codec memory failures and length_error both become std::bad_alloc, so callers that map
    // memory errors catch one type. Any other codec error is rethrown unchanged.
    if (memory_failure(e)) throw std::bad_alloc();
    throw;
  } catch (const std::length_error&) {
    throw std::bad_alloc();
  }
  try {
    ColumnBlock block = records::decode_block(raw);
    // Bitmap checks in column_of already throw corruption errors, which pass through; only wire
    // decode errors are rewrapped here.
    return column_of(block, rows, keep);
  } catch (const wire::DecodeError& e) {
    throw Error::corrupt_pruning_index("pruning index column: " + e.message());
  } catch (const std::length_error&) {
    throw std::bad_alloc();
  }
}

namespace format {

std::vector<uint8_t> write(std::span<const std::pair<const ColumnKey*, const StatColumn*>> columns,
                           uint64_t rows, uint64_t meta_epoch, Codec codec,
                           const std::vector<bool>& live) {
  try {
    std::vector<uint8_t> out;
    append_magic(out);
    append_u32(out, kHeaderVersion);
    IndexFooter footer;
    footer.meta_epoch = meta_epoch;
    footer.row_count = rows;
    footer.codec = codec;
    footer.columns.reserve(columns.size());
    Compressor compressor(codec);
    for (const auto& [key, column] : columns) {
      // Each column becomes its dense block, which is then encoded and compressed.
      std::vector<uint8_t> stored = compressor.compress(records::encode(make_block(*column, rows)));
      ColumnDirEntry entry;
      entry.key = *key;
      // The offset is taken before appending, so offsets count from the file's first byte, magic
      // and header included.
      entry.offset = out.size();
      entry.compressed_len = stored.size();
      // The summary is computed from the whole column and live, not from the cut block.
      entry.summary = column->summarize(live);
      append(out, stored);
      footer.columns.push_back(std::move(entry));
    }
    // The footer is encoded only after every block, since it carries their offsets and lengths.
    const std::vector<uint8_t> encoded = records::encode(footer);
    append(out, encoded);
    // The trailer is the footer's byte length followed by the magic, which footer_from_suffix
    // reads from the end.
    append_u64(out, encoded.size());
    append_magic(out);
    return out;
  } catch (const wire::EncodeError& e) {
    throw Error::meta_encode(e.message());
  } catch (const std::bad_alloc&) {
    // Any allocation failure while writing becomes one Io error naming the row and column counts.
    throw out_of_memory("writing", rows, columns.size());
  } catch (const std::length_error&) {
    throw out_of_memory("writing", rows, columns.size());
  }
}

}  // namespace format

Error footer_out_of_memory(uint64_t bytes) {
  return Error::io(
      error::IoKind::Other,
      "out of memory reading the pruning index footer of " + std::to_string(bytes) + " bytes",
      ENOMEM);
}

Error out_of_memory(std::string_view doing, uint64_t rows, uint64_t columns) {
  // For example, "loading" with 1000 rows and 4 columns gives "out of memory loading the pruning
  // index of 1000 rows x 4 columns". ENOMEM lets memory_failure recognise it.
  return Error::io(error::IoKind::Other,
                   "out of memory " + std::string(doing) + " the pruning index of " +
                       std::to_string(rows) + " rows x " + std::to_string(columns) + " columns",
                   ENOMEM);
}

std::vector<uint8_t> PruningIndex::encode(uint64_t epoch, Codec codec,
                                          const std::vector<bool>& live_rows) const {
  const auto cols = iter_columns();
  return format::write(cols, rows, epoch, codec, live_rows);
}

PruningIndex PruningIndex::decode(std::span<const uint8_t> bytes, uint64_t max_rows) {
  // The whole buffer serves as both the suffix and the file.
  const FooterProbe probe = footer_from_suffix(bytes, bytes.size());
  // The whole file is its own suffix, so the footer is either in it or reported too long.
  const auto* footer = std::get_if<IndexFooter>(&probe.value);
  if (footer == nullptr) {
    throw Error::corrupt_pruning_index("pruning index footer length exceeds file");
  }
  // Rows past max_rows are dropped from every decoded column.
  const uint64_t rows = std::min(footer->row_count, max_rows);
  try {
    PruningIndex index = with_rows(rows);
    index.meta_epoch = footer->meta_epoch;
    // A key listed twice is decoded once, from its first entry.
    Decompressor decompressor(footer->codec);
    for (const ColumnDirEntry& e : footer->columns) {
      if (index.columns.contains(e.key)) continue;
      // One decompressor serves every block. index.rows is the keep limit, and the footer's
      // row_count bounds the bitmaps.
      index.insert_column(e.key, decode_entry(*footer, e, bytes, index.rows, decompressor));
    }
    return index;
  } catch (const Error& e) {
    // Only memory errors are rewrapped to name the load's size; corruption and other errors pass
    // through.
    if (!memory_failure(e)) throw;
    throw out_of_memory("loading", rows, footer->columns.size());
  } catch (const std::bad_alloc&) {
    throw out_of_memory("loading", rows, footer->columns.size());
  } catch (const std::length_error&) {
    throw out_of_memory("loading", rows, footer->columns.size());
  }
}

}  // namespace zerlo::pruning
