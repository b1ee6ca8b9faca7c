#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tavrin/delta/temp_file.hpp"
#include "tavrin/storage.hpp"

namespace tavrin::delta {

// The size of the pieces in which write_file_then_bytes() streams the temporary file.
inline constexpr uint64_t kUploadPieceSize = 1024 * 1024;

// Uploads a delta file as one multipart upload of `storage`'s object: the first `file_length`
// bytes of `file` from its current position (the stored blocks, as StoredBlocks hands them
// over), in pieces of kUploadPieceSize, then `tail` (the serialized footer and trailer) as
// one further piece, then completes. The object is created or replaced only when every step
// succeeded: on any failure the upload is abandoned. Storage errors come back unchanged; a
// failed read of the file, or a file shorter than `file_length` ("early eof"), is Error::Io.
void write_file_then_bytes(const Storage& storage, TempFile file, uint64_t file_length,
                           std::vector<uint8_t> tail);
// As above, through `writer` (an upload of the object under the condition it was made with).
void write_file_then_bytes(std::unique_ptr<MultipartWriter> writer, TempFile file,
                           uint64_t file_length, std::vector<uint8_t> tail);

}  // namespace tavrin::delta
