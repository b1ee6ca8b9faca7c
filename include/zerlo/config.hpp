#pragma once

#include <cstdint>

namespace zerlo {

// Compression of a whole buffer: the default codec of a store's array files, the framing of
// the metadata file and of the pruning index's column blocks.
enum class Codec : uint8_t {
  Zstd = 0,
  Lz4 = 1,
  Uncompressed = 2,
};

// Encoding of the metadata file.
enum class MetaFormat : uint8_t {
  Json = 0,
  MsgPack = 1,
};

// What a dataset view does when a name gets a type that cannot widen with the type other live
// datasets give it: log a warning and go ahead, or fail with Error::TypeMismatch.
enum class TypeMismatchPolicy : uint8_t {
  Warn = 0,
  Error = 1,
};

// The printed name of a value ("Zstd", "MsgPack", "Warn", ...), the only textual form of these
// options inside the core.
const char* printed_name(Codec codec);
const char* printed_name(MetaFormat format);
const char* printed_name(TypeMismatchPolicy policy);

// Options of store creation and opening. The caller fills every field; opening takes
// meta_format, codec and meta_compression from the store found instead.
struct StoreConfig {
  TypeMismatchPolicy on_type_mismatch;
  MetaFormat meta_format;
  Codec codec;
  Codec meta_compression;
  Codec pruning_codec;

  friend bool operator==(const StoreConfig&, const StoreConfig&) = default;
};

}  // namespace zerlo
