#pragma once

#include <cstdint>
#include <vector>

#include "tavrin/endian.hpp"
#include "zerlo/codec.hpp"
#include "zerlo/pruning/format.hpp"
#include "zerlo/pruning/records.hpp"

namespace zerlo::testing {

// An index file written with the store's own record writers whose footer claims `rows` rows
// at `epoch`, with one zstd-framed column `key` whose `present` bitmap has every one of
// those bits set: a few kilobytes that decode to a bitmap of rows / 8 bytes and, left
// unbounded, to a column of about 96 bytes per row.
inline std::vector<uint8_t> forged_index_file(uint64_t rows, uint64_t epoch,
                                              const pruning::ColumnKey& key) {
  pruning::ColumnBlock block;
  block.present = pruning::Bitmap{std::vector<uint8_t>(rows / 8, 0xff), rows};
  const std::vector<uint8_t> stored = compress(Codec::Zstd, pruning::records::encode(block));
  pruning::IndexFooter footer;
  footer.meta_epoch = epoch;
  footer.row_count = rows;
  footer.codec = Codec::Zstd;
  footer.columns.push_back({key, pruning::kHeaderLen, stored.size(), {}});
  const std::vector<uint8_t> encoded = pruning::records::encode(footer);

  std::vector<uint8_t> file{'Z', 'P', 'R', 'N', 1, 0, 0, 0};
  file.insert(file.end(), stored.begin(), stored.end());
  file.insert(file.end(), encoded.begin(), encoded.end());
  uint8_t len[8];
  tavrin::store_le<uint64_t>(len, encoded.size());
  file.insert(file.end(), len, len + 8);
  file.insert(file.end(), {'Z', 'P', 'R', 'N'});
  return file;
}

}  // namespace zerlo::testing
