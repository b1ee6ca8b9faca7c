#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zerlo/codec.hpp"
#include "zerlo/config.hpp"
#include "zerlo/error.hpp"
#include "zerlo/pruning/column.hpp"
#include "zerlo/pruning/column_key.hpp"

// The object "pruning.idx" (all integers little-endian):
//   "ZPRN", u32 1                         header
//   column blocks, back to back           Codec framing of one MessagePack ColumnBlock each
//   footer                                MessagePack IndexFooter, not compressed
//   u64 footer length, "ZPRN"             trailer
namespace zerlo::pruning {

inline constexpr char kMagic[4] = {'Z', 'P', 'R', 'N'};
inline constexpr uint32_t kHeaderVersion = 1;
inline constexpr uint64_t kHeaderLen = 8;
inline constexpr uint64_t kTrailerLen = 12;
// The only footer version written and read.
inline constexpr uint32_t kFooterVersion = 1;
// The most rows a readable index may claim: a column of more rows cannot be written, since
// its dense vectors would exceed a MessagePack array's element count.
inline constexpr uint64_t kMaxRows = 0xffffffffull;

// The stored, dense form of one StatColumn: the two bitmaps whole, `min` and `max` one entry
// per set `stats_valid` bit, `row_count` and `null_count` one entry per set `present` bit,
// each in increasing row order.
struct ColumnBlock {
  Bitmap present;
  Bitmap stats_valid;
  std::vector<StatVal> min;
  std::vector<StatVal> max;
  std::vector<uint64_t> row_count;
  std::vector<uint64_t> null_count;

  friend bool operator==(const ColumnBlock&, const ColumnBlock&) = default;
};

// One column's entry in the footer's directory; `offset` is absolute in the file.
struct ColumnDirEntry {
  ColumnKey key;
  uint64_t offset = 0;
  uint64_t compressed_len = 0;
  ColumnSummary summary;

  friend bool operator==(const ColumnDirEntry&, const ColumnDirEntry&) = default;
};

// A byte range [start, end) of the index file.
struct FileRange {
  uint64_t start = 0;
  uint64_t end = 0;

  friend bool operator==(const FileRange&, const FileRange&) = default;
};

// The footer that closes the index file: what it covers and where each column lies.
struct IndexFooter {
  uint32_t version = kFooterVersion;
  uint64_t meta_epoch = 0;
  uint64_t row_count = 0;
  Codec codec = Codec::Zstd;
  std::vector<ColumnDirEntry> columns;

  // For each requested key, in request order, the block range of the first directory entry
  // of an equal key; keys without an entry are left out.
  std::vector<std::pair<ColumnKey, FileRange>> ranges_for(std::span<const ColumnKey> keys) const;
  // Decodes the fetched block of `key` (used as given), keeping at most its first `keep`
  // rows. Throws CorruptPruningIndex "no such pruning column: {key}" when the directory lacks
  // the key, else decode_block's errors.
  StatColumn decode_column(const ColumnKey& key, std::span<const uint8_t> block,
                           uint64_t keep) const;
  // Decodes the column of `key` out of the whole file's bytes, as decode_column; a block
  // range past their end is CorruptPruningIndex "pruning index column range out of bounds".
  StatColumn decode_column_at(std::span<const uint8_t> file, const ColumnKey& key,
                              uint64_t keep) const;
  // Every directory entry's key and summary, in footer order.
  std::vector<std::pair<ColumnKey, ColumnSummary>> summaries() const;
  std::vector<ColumnKey> keys() const;

  friend bool operator==(const IndexFooter&, const IndexFooter&) = default;
};

// The answer of footer_from_suffix: the footer, or the suffix length that would hold it.
struct FooterProbe {
  struct NeedMore {
    uint64_t bytes;  // footer length + 12
  };
  std::variant<IndexFooter, NeedMore> value;
};

// Parses the trailer and the footer from the last bytes of an index file of `file_len`
// bytes. Throws CorruptPruningIndex on a damaged trailer or footer, a footer version other
// than 1, or a footer that claims more than kMaxRows rows; footer_out_of_memory for a footer
// that memory cannot hold.
FooterProbe footer_from_suffix(std::span<const uint8_t> suffix, uint64_t file_len);

// Decodes one column block framed with `codec` of an index of `rows` rows (the footer's row
// count), keeping at most its first `keep` rows: the column has as many rows as its longer
// bitmap, or `keep` when fewer, and nothing is sized from more. A bitmap longer than `rows`,
// or longer than its bytes can hold, is refused. Decompression errors pass unchanged but for
// memory; a block that is no ColumnBlock is CorruptPruningIndex "pruning index column:
// {reader's text}". Memory that cannot be had, the decompressor's included, is std::bad_alloc,
// for the caller to say what it was reading.
StatColumn decode_block(std::span<const uint8_t> bytes, Codec codec, uint64_t rows, uint64_t keep);
// decode_block with the decompressor of the blocks' codec, for many blocks in a row.
StatColumn decode_block(std::span<const uint8_t> bytes, Decompressor& decompressor, uint64_t rows,
                        uint64_t keep);

// The error of an index that memory cannot hold: Error::Io of ENOMEM (MemoryError in Python)
// "out of memory {doing} the pruning index of {rows} rows x {columns} columns". Never taken
// for a damaged index.
error::Error out_of_memory(std::string_view doing, uint64_t rows, uint64_t columns);
// The same for a footer of `bytes` bytes: "out of memory reading the pruning index footer of
// {bytes} bytes".
error::Error footer_out_of_memory(uint64_t bytes);

namespace format {

// The whole index file for `columns` (in the order given) over `rows` rows, each column's
// summary computed over `live`. Each column is encoded and compressed on its own and only
// its compressed block is kept. A row marked stats-valid without both a minimum and a
// maximum is written as not stats-valid. Throws MetaEncode when encoding fails, the codec's
// error, or out_of_memory("writing", ...).
std::vector<uint8_t> write(std::span<const std::pair<const ColumnKey*, const StatColumn*>> columns,
                           uint64_t rows, uint64_t meta_epoch, Codec codec,
                           const std::vector<bool>& live);

}  // namespace format
}  // namespace zerlo::pruning
