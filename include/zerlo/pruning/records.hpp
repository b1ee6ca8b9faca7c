#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zerlo/pruning/format.hpp"

// The MessagePack forms of the index file's records. The writer puts every record as a map
// keyed by field name in field order, unions as one-entry maps {variant name: payload},
// integers in their shortest form, floats as float 64 and byte vectors as arrays of
// integers. The reader also takes records as arrays of their fields, map keys as byte
// strings or field positions, variants by index and byte vectors as byte strings; it skips
// keys it does not know and refuses more than 1023 nested levels.
namespace zerlo::pruning::records {

// Encoding throws wire::EncodeError (a sequence too long for MessagePack); decoding throws
// wire::DecodeError with the text of the first rule the input broke.

std::vector<uint8_t> encode(const IndexFooter& footer);
std::vector<uint8_t> encode(const ColumnDirEntry& entry);
std::vector<uint8_t> encode(const ColumnSummary& summary);
std::vector<uint8_t> encode(const ColumnBlock& block);
std::vector<uint8_t> encode(const Bitmap& bitmap);
std::vector<uint8_t> encode(const StatVal& value);
std::vector<uint8_t> encode(const ColumnKey& key);

// Each reads one value from the start of `bytes`; what follows it is not looked at.
IndexFooter decode_footer(std::span<const uint8_t> bytes);
ColumnDirEntry decode_dir_entry(std::span<const uint8_t> bytes);
ColumnSummary decode_summary(std::span<const uint8_t> bytes);
ColumnBlock decode_block(std::span<const uint8_t> bytes);
Bitmap decode_bitmap(std::span<const uint8_t> bytes);
StatVal decode_stat_val(std::span<const uint8_t> bytes);
ColumnKey decode_key(std::span<const uint8_t> bytes);

}  // namespace zerlo::pruning::records
