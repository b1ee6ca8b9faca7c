#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zerlo/config.hpp"
#include "zerlo/wire/emitter.hpp"
#include "zerlo/wire/record.hpp"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace zerlo {

// Frames a whole buffer for storage: Zstd as a zstd stream at the library's default level,
// Lz4 as the length (u32 little-endian) followed by one LZ4 block, Uncompressed as the
// buffer itself (no copy). Throws Error::Io when zstd fails, or for an Lz4 buffer too large
// for the block format (over LZ4_MAX_INPUT_SIZE, about 2 GiB); memory that cannot be had,
// zstd's own included, is std::bad_alloc, for the caller to name.
std::vector<uint8_t> compress(Codec codec, std::vector<uint8_t> input);

// Frames many buffers in a row as compress(codec, ...) does, byte for byte, keeping the zstd
// state from one buffer to the next instead of setting it up for each.
class Compressor {
 public:
  explicit Compressor(Codec codec);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  std::vector<uint8_t> compress(std::vector<uint8_t> input);

 private:
  Codec codec_;
  std::unique_ptr<ZSTD_CCtx_s, void (*)(ZSTD_CCtx_s*)> zstd_;
};

// Removes the framing of compress. Zstd decodes every frame of the input in turn; an empty
// input or one ending inside a frame is Error::Io "incomplete frame", any other zstd failure
// Error::Io with the library's text. Lz4 failures are Error::MetaLz4 with the block decoder's
// text; a block producing fewer bytes than declared gives the bytes produced. The allocation
// never exceeds what the input can produce; when it fails all the same, or zstd cannot have
// the memory it needs, the error is std::bad_alloc, for the caller to name.
std::vector<uint8_t> decompress(Codec codec, std::span<const uint8_t> input);

// Removes the framing of many buffers in a row as decompress(codec, ...) does, with the same
// results and errors, keeping the zstd state from one buffer to the next.
class Decompressor {
 public:
  explicit Decompressor(Codec codec);
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  std::vector<uint8_t> decompress(std::span<const uint8_t> input);

 private:
  Codec codec_;
  std::unique_ptr<ZSTD_DCtx_s, void (*)(ZSTD_DCtx_s*)> zstd_;
};

// decompress, giving up without an error as soon as the output would exceed `max_output`
// bytes (an Lz4 block whose declared length exceeds it is not decoded at all): none then.
// The allocation never exceeds max_output plus one decoding step's buffer.
std::optional<std::vector<uint8_t>> decompress_at_most(Codec codec, std::span<const uint8_t> input,
                                                       uint64_t max_output);

// Writes a codec inside a record: its name as a string.
void write_codec(wire::Emitter& out, Codec codec);

// Reads a codec inside a record: the name (exact), or a map of one entry whose key is the
// name and whose value is null; in MessagePack also the name as bin, the variant number 0-2,
// and the number as the one key. Throws wire::DecodeError otherwise.
Codec read_codec(const wire::ReadContext& ctx, const wire::Value& v);

}  // namespace zerlo
