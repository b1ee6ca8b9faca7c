// Writes of N-d blocks into an array file, stored all or nothing.

#include <string>
#include <utility>

#include "tavrin/array_file.hpp"
#include "tavrin/nd_write.hpp"

namespace tavrin {

using tavrin::error::Error;

// Throws array_not_found for an unknown array even when `chunks` is empty. An empty list then
// returns before any pending delta is created.
void ArrayFile::write_chunks_raw(std::string_view array, std::vector<nd::EncodedChunk> chunks) {
  const ArrayMeta* live = resolve_array_meta(array);
  if (live == nullptr) throw Error::array_not_found(std::string(array));
  if (chunks.empty()) return;

  // The pending delta and its entry of the array, when this call brings them in, go again
  // if a chunk fails; the delta puts back the rest itself.
  const bool had_pending = pending_.has_value();
  const bool had_entry = had_pending && pending_->arrays().find(array) != nullptr;
  // After pending_entry returns, pending_ is dereferenced directly, so that call must leave a
  // pending delta holding an entry for the array.
  try {
    pending_entry(array, *live);
    pending_->write_chunks(array, chunks);
  } catch (...) {
    // Rolls back only what this call added. A delta that predates the call is kept, and so is an
    // entry that predates it.
    if (!had_pending) {
      pending_.reset();
    } else if (!had_entry) {
      pending_->erase_array(array);
    }
    // The original exception propagates unchanged after the rollback.
    throw;
  }
}

// Writes an N-d block at `start` by handing this file to nd::write_nd. The explicit instantiations
// below provide exactly twelve element types, the only ones other translation units can link
// against.
template <array::Element T>
void ArrayFile::write_array(std::string_view name, std::vector<uint64_t> start,
                            const nd::Block<T>& block) {
  nd::write_nd<T>(*this, name, start, block);
}

template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<int8_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<uint8_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<int16_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<uint16_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<int32_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<uint32_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<int64_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<uint64_t>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<float>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<double>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<TimestampNs>&);
template void ArrayFile::write_array(std::string_view, std::vector<uint64_t>,
                                     const nd::Block<std::string>&);

}  // namespace tavrin
