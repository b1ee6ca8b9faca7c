/*
 * Sends file_length bytes, read from the temporary file's current position, then an in-memory
 * tail, through one multipart writer. The upload is completed only once every chunk is written.
 */
#include "tavrin/delta/upload.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace tavrin::delta {

void write_file_then_bytes(const Storage& storage, TempFile file, uint64_t file_length,
                           std::vector<uint8_t> tail) {
  write_file_then_bytes(storage.write_multipart(), std::move(file), file_length, std::move(tail));
}

void write_file_then_bytes(std::unique_ptr<MultipartWriter> writer, TempFile file,
                           uint64_t file_length, std::vector<uint8_t> tail) {
  for (uint64_t remaining = file_length; remaining > 0;) {
    // Each piece is a full kUploadPieceSize except the last, which takes what remains.
    const auto piece = static_cast<size_t>(std::min(remaining, kUploadPieceSize));
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(piece);
    file.read_exact(std::span<uint8_t>(buffer.get(), piece));
    writer->write_chunk(Bytes(std::move(buffer), piece));
    remaining -= piece;
  }
  // An empty tail adds no zero-length chunk.
  if (!tail.empty()) writer->write_chunk(Bytes(std::move(tail)));
  writer->complete();
}

}  // namespace tavrin::delta
