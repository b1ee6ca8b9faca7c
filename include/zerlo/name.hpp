#pragma once

#include <cstddef>
#include <string_view>

namespace zerlo {

// The array name under which a dataset's own attributes are stored. validate_name refuses it
// (and every other name beginning with '_'), so no caller-defined array can take it.
inline constexpr std::string_view kGlobalArrayName = "_global";

// Accepts every name except the empty one, one beginning with '_', one containing '/', and
// exactly "." or "..". Throws Error::InvalidName carrying the whole name otherwise.
void validate_name(std::string_view name);

// The longest array name, in bytes of UTF-8: an array's objects live under a directory of its
// name, and file systems take no longer file names.
inline constexpr size_t kMaxArrayNameBytes = 255;

// An array name names the directory of its array file beside the store's own root objects, so
// beyond validate_name's rule it refuses: a name longer than kMaxArrayNameBytes, one holding a
// control character (U+0000 to U+001F or U+007F), one beginning with ".tavrin-tmp-" (local
// stores' temporary files), and the name of a root object of any store: "zerlo.json",
// "zerlo.json.zst", "zerlo.json.lz4", "zerlo.msgpack", "zerlo.msgpack.zst",
// "zerlo.msgpack.lz4" and "pruning.idx". Throws Error::InvalidName carrying the whole name.
void validate_array_name(std::string_view name);

}  // namespace zerlo
