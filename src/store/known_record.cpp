/*
 * Keeps a record as a zstd-compressed copy plus its uncompressed length, so that later bytes can
 * be compared with it without holding the whole record. Builder streams pieces through one
 * compression context into a growing buffer, and finish() ends the frame and hands the buffer to a
 * KnownRecord. Both equals overloads first compare lengths. They then decompress and compare,
 * streaming against plain bytes and in one call for another record. zstd failures become
 * Error::Io, and allocation failures become std::bad_alloc.
 */
#include "zerlo/store/known_record.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "zerlo/error.hpp"

namespace zerlo::store {
namespace {

using error::Error;

// The fastest level: the record is compressed at every opening and stored flush.
constexpr int kLevel = 1;

// Memory that could not be had: std::bad_alloc, for the caller to name what it was for.
[[noreturn]] void out_of_memory() { throw std::bad_alloc(); }

// zstd's failure as Error::Io with its text; memory it could not have is out_of_memory().
[[noreturn]] void fail(size_t code) {
  const ZSTD_ErrorCode kind = ZSTD_getErrorCode(code);
  if (kind == ZSTD_error_memory_allocation) out_of_memory();
  throw Error::io(error::IoKind::Other, ZSTD_getErrorString(kind));
}

// Deleter that lets equals() free its decompression context on every return and throw.
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

KnownRecord::Builder::Builder() : ctx_(ZSTD_createCCtx(), [](ZSTD_CCtx* c) { ZSTD_freeCCtx(c); }) {
  if (!ctx_) out_of_memory();
  const size_t rc = ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_compressionLevel, kLevel);
  if (ZSTD_isError(rc)) fail(rc);
}

KnownRecord::Builder::~Builder() = default;

// Each round appends one output step to compressed_, lets zstd write into it, then trims it back
// to the bytes written. size_ grows only after the whole piece is taken in.
void KnownRecord::Builder::run(std::span<const uint8_t> piece, bool last) {
  try {
    // Grown as the output comes rather than sized for the worst case, which is larger than
    // the record itself.
    const size_t step = ZSTD_CStreamOutSize();
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    for (;;) {
      const size_t used = compressed_.size();
      compressed_.resize(used + step);
      ZSTD_outBuffer out{compressed_.data() + used, step, 0};
      const size_t left =
          ZSTD_compressStream2(ctx_.get(), &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) fail(left);
      compressed_.resize(used + out.pos);
      // When ending, loop until zstd reports nothing left to flush; otherwise stop once all input
      // is consumed, since buffered output may stay inside the context.
      if (last ? left == 0 : in.pos == in.size) break;
    }
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (const std::length_error&) {
    out_of_memory();
  }
  size_ += piece.size();
}

void KnownRecord::Builder::add(std::span<const uint8_t> piece) { run(piece, false); }

KnownRecord KnownRecord::Builder::finish() {
  run({}, true);
  KnownRecord record;
  try {
    // A failed shrink leaves the larger capacity but the same contents.
    compressed_.shrink_to_fit();
  } catch (const std::bad_alloc&) {
    // Kept as it is.
  }
  record.compressed_ = std::move(compressed_);
  record.size_ = size_;
  return record;
}

KnownRecord::KnownRecord(std::span<const uint8_t> record) {
  Builder builder;
  builder.add(record);
  *this = builder.finish();
}

bool KnownRecord::equals(std::span<const uint8_t> bytes) const {
  if (bytes.size() != size_) return false;
  // An empty record matches empty bytes without decompressing anything.
  if (size_ == 0) return true;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) out_of_memory();
  std::vector<uint8_t> piece;
  try {
    piece.resize(ZSTD_DStreamOutSize());
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  ZSTD_inBuffer in{compressed_.data(), compressed_.size(), 0};
  uint64_t compared = 0;
  for (;;) {
    ZSTD_outBuffer out{piece.data(), piece.size(), 0};
    const size_t left = ZSTD_decompressStream(ctx.get(), &out, &in);
    if (ZSTD_isError(left)) fail(left);
    // Checked before memcmp so that output longer than the expected length returns false instead
    // of reading past bytes.
    if (out.pos > size_ - compared ||
        std::memcmp(piece.data(), bytes.data() + compared, out.pos) != 0) {
      return false;
    }
    compared += out.pos;
    if (left == 0) return compared == size_;
    // No input left while output still had room means zstd cannot progress: the frame is
    // truncated.
    if (in.pos == in.size && out.pos < out.size) {
      throw Error::io(error::IoKind::Other, "incomplete frame");
    }
  }
}

bool KnownRecord::equals(const KnownRecord& other) const {
  if (size_ != other.size_) return false;
  // Equal compressed bytes prove equal records. Unequal ones may still decode alike, so the other
  // is decompressed into exactly size_ bytes and compared through the streaming overload.
  if (compressed_ == other.compressed_) return true;
  std::vector<uint8_t> record;
  try {
    record.resize(size_);
  } catch (const std::length_error&) {
    out_of_memory();
  }
  const size_t got = ZSTD_decompress(record.data(), record.size(), other.compressed_.data(),
                                     other.compressed_.size());
  if (ZSTD_isError(got)) fail(got);
  return got == record.size() && equals(record);
}

}  // namespace zerlo::store
