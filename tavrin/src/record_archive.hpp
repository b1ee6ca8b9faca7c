#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/archive.hpp"
#include "tavrin/attribute_value.hpp"
#include "tavrin/block.hpp"
#include "tavrin/layout.hpp"

// Archived forms of the footer's records. Each vector is written as its elements' out-of-line
// parts, padding to 8 and the elements' fixed parts; the write_* calls return the position of
// the first element for the vector field that points at them.
namespace tavrin::records {

inline constexpr uint64_t kBlockMetaSize = 56;
inline constexpr uint64_t kArrayMetaSize = 168;
inline constexpr uint64_t kAttributeValueSize = 24;

uint64_t write_blocks(archive::Writer& w, const std::vector<BlockMeta>& blocks);
// A rough size of the arrays' archive, to size the writer's buffer up front.
uint64_t estimate_size(const std::vector<ArrayMeta>& arrays);
uint64_t write_arrays(archive::Writer& w, const std::vector<ArrayMeta>& arrays);
uint64_t write_attribute_values(archive::Writer& w, const std::vector<AttributeValue>& values);

// Validation of one element's fixed part at `pos` and its out-of-line parts in `window`.
void check_block(const archive::Reader& r, archive::Window& window, uint64_t pos);
void check_array(const archive::Reader& r, archive::Window& window, uint64_t pos);
void check_attribute_value(const archive::Reader& r, archive::Window& window, uint64_t pos);

// Decoding of validated vector fields.
std::vector<BlockMeta> read_blocks(const archive::Reader& r, uint64_t field);
std::vector<ArrayMeta> read_arrays(const archive::Reader& r, uint64_t field);
std::vector<AttributeValue> read_attribute_values(const archive::Reader& r, uint64_t field);

}  // namespace tavrin::records
