#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/attribute_value.hpp"
#include "tavrin/bytes.hpp"

namespace tavrin::codec {

// A block codec. Implementations keep no state between calls and may be shared by several
// threads at once. Memory that cannot be had, the library's own included, is std::bad_alloc
// (never the codec's error: the caller names what the memory was for); every other failure
// is thrown as Error::codec.
class CompressionCodec {
 public:
  virtual ~CompressionCodec() = default;

  // The id recorded beside each block this codec writes; none for raw blocks.
  virtual std::optional<std::string> id() const = 0;
  virtual ByteVec compress(std::span<const uint8_t> input) const = 0;
  // `raw_len` is the block's recorded raw length.
  virtual ByteVec decompress(std::span<const uint8_t> stored, uint64_t raw_len) const = 0;
};

// Blocks stored raw: both directions return a copy; `raw_len` is not consulted.
class NoCompression final : public CompressionCodec {
 public:
  std::optional<std::string> id() const override { return std::nullopt; }
  ByteVec compress(std::span<const uint8_t> input) const override;
  ByteVec decompress(std::span<const uint8_t> stored, uint64_t raw_len) const override;
};

// One standard zstd frame at `level` (content size recorded, no checksum, no dictionary).
// decompress yields exactly `raw_len` bytes or fails: content larger than `raw_len` fails
// with the library's "Destination buffer is too small", any other difference with a size
// mismatch; invalid data with the library's error name. Output memory grows with the data
// actually decoded unless the frame's recorded size agrees with `raw_len` and is plausible
// for the stored length.
class ZstdCodec final : public CompressionCodec {
 public:
  explicit ZstdCodec(int32_t level) : level_(level) {}
  int32_t level() const { return level_; }

  std::optional<std::string> id() const override { return "zstd"; }
  ByteVec compress(std::span<const uint8_t> input) const override;
  ByteVec decompress(std::span<const uint8_t> stored, uint64_t raw_len) const override;

 private:
  int32_t level_;
};

// The raw length as u32 little-endian, then one LZ4 block. decompress ignores `raw_len`; it
// refuses a prefix larger than 255 times the block (the most LZ4 can expand), yields exactly
// the prefix's size or fails, and never allocates more than the block can produce.
class Lz4Codec final : public CompressionCodec {
 public:
  std::optional<std::string> id() const override { return "lz4"; }
  // Fails only for inputs beyond what one LZ4 block can encode (about 2 GiB).
  ByteVec compress(std::span<const uint8_t> input) const override;
  ByteVec decompress(std::span<const uint8_t> stored, uint64_t raw_len) const override;
};

// What a zstd decompression context that memory could not hold is told as: Io of ENOMEM
// "cannot allocate {n} bytes ({size}) for a decompression context", {n} the size of one.
extern const char* const kDecompressionContext;

// Undoes a stored block knowing only its recorded codec id: none copies the bytes, "zstd" and
// "lz4" (exact, case-sensitive) decompress, any other id fails with "unknown codec: {id}".
// Memory that cannot be had for the output, and an output larger than a buffer can hold, is
// Error::cannot_allocate ("... for a decompressed block", Io of ENOMEM); a decoder that memory
// cannot hold is the kDecompressionContext error.
ByteVec decompress_by_id(std::optional<std::string_view> id, std::span<const uint8_t> stored,
                         uint64_t raw_len);

// decompress_by_id into a shared buffer, with the same results and errors; a zstd block whose
// frames record its raw length is decoded straight into memory that is not zeroed first.
Bytes decompress_by_id_to_bytes(std::optional<std::string_view> id, std::span<const uint8_t> stored,
                                uint64_t raw_len);

// Decodes a "zstd" block whose frames record exactly out.size() bytes into `out`, with
// decompress_by_id's result and errors (except that memory which cannot be had for the decoder
// is std::bad_alloc); false, leaving `out` untouched, for any other block
// (another codec, or frames that do not record that length), which the caller then decodes
// with decompress_by_id.
bool decompress_zstd_into(std::optional<std::string_view> id, std::span<const uint8_t> stored,
                          std::span<uint8_t> out);

}  // namespace tavrin::codec
