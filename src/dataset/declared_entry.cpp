/*
 * Rebuilds an array's metadata from its catalogue declaration when the array file no longer has
 * the entry. declared_entry turns the schema into metadata, and restore_declared_entry defines the
 * entry in the file again. read_declared_fill reads a slice from a chunkless file object, so every
 * element comes back as fill. Array-file errors are rethrown as array-format errors.
 */
#include "zerlo/dataset/declared_entry.hpp"

#include <limits>
#include <string>

#include "tavrin/error.hpp"
#include "tavrin/timestamp.hpp"
#include "zerlo/error.hpp"

namespace zerlo::dataset {
namespace {

// Refuses any extent above 4294967295 rather than truncating it, and names the value and the
// dataset; for example, 5000000000 throws while 4294967295 passes.
std::vector<uint32_t> narrow(const std::vector<uint64_t>& extents, std::string_view dataset) {
  std::vector<uint32_t> out;
  out.reserve(extents.size());
  for (uint64_t extent : extents) {
    if (extent > std::numeric_limits<uint32_t>::max()) {
      throw error::Error::array_format(tavrin::error::Error::serialization(
          "declared extent " + std::to_string(extent) + " of array \"" + std::string(dataset) +
          "\" does not fit in u32"));
    }
    out.push_back(static_cast<uint32_t>(extent));
  }
  return out;
}

// An array file holding only the declared entry, without chunks, as the slice read asks of
// one.
class DeclaredOnly {
 public:
  explicit DeclaredOnly(tavrin::ArrayMeta meta) : meta_(std::move(meta)) {}

  // Returns its one entry whatever name is asked, so the slice read finds it under the dataset
  // name it is given.
  const tavrin::ArrayMeta& get_array(std::string_view) const { return meta_; }
  tavrin::ChunkedSchema get_chunked_schema(std::string_view) const {
    return tavrin::ChunkedSchema{meta_.layout.shape, meta_.layout.chunk_shape, {}, meta_.dtype};
  }
  // Never asked: the entry has no chunk.
  template <tavrin::array::Element T>
  std::vector<T> read_chunk(std::string_view, std::span<const uint32_t>) const {
    return {};
  }

 private:
  tavrin::ArrayMeta meta_;
};

}  // namespace

// Returns true only when the name has neither a resolved entry nor one among the file's pending
// changes; a file with no pending set counts as having none.
bool lost_from_file(const tavrin::ArrayFile& file, std::string_view dataset) {
  if (file.resolve_array_meta(dataset) != nullptr) return false;
  const tavrin::ArrayMeta* pending = file.pending() ? file.pending()->arrays().find(dataset)
                                                    : nullptr;
  return pending == nullptr;
}

tavrin::ArrayMeta declared_entry(std::string_view dataset, const meta::ArraySchema& declared) {
  tavrin::ArrayMeta meta;
  meta.name = std::string(dataset);
  meta.dtype = declared.dtype;
  meta.layout.shape = narrow(declared.shape, dataset);
  meta.layout.chunk_shape = narrow(declared.chunk_shape, dataset);
  meta.layout.dims = declared.dimension_names;
  // When the declared dimension names do not match the axis count (including when none are
  // declared), names are made up instead; for example, shape [4, 5] with no names gives dim0 and
  // dim1.
  if (meta.layout.dims.size() != meta.layout.shape.size()) {
    meta.layout.dims.clear();
    for (size_t axis = 0; axis < meta.layout.shape.size(); ++axis) {
      meta.layout.dims.push_back("dim" + std::to_string(axis));
    }
  }
  return meta;
}

void restore_declared_entry(tavrin::ArrayFile& file, std::string_view dataset,
                            const meta::ArraySchema& declared) {
  try {
    // Passes the declared u64 extents and names as they are, unlike declared_entry, which narrows
    // them, and passes no fill value.
    file.define_array_of(declared.dtype, dataset, declared.dimension_names, declared.shape,
                         declared.chunk_shape, std::nullopt);
  } catch (const tavrin::error::Error& e) {
    throw error::Error::array_format(e);
  }
}

template <tavrin::array::Element T>
tavrin::NdArray<T> read_declared_fill(std::string_view dataset,
                                      const meta::ArraySchema& declared,
                                      std::vector<uint64_t> start, std::vector<uint64_t> shape) {
  // The metadata is rebuilt on each call. A narrowing error from declared_entry is raised before
  // the try block and is already an array-format error.
  const DeclaredOnly file(declared_entry(dataset, declared));
  try {
    return tavrin::slice::read_array<T>(file, dataset, std::move(start), std::move(shape));
  } catch (const tavrin::error::Error& e) {
    throw error::Error::array_format(e);
  }
}

// Explicit instantiations for each supported element type let the template's definition stay in
// this file.
#define ZERLO_DECLARED_FILL_FOR(T)                                                         \
  template tavrin::NdArray<T> read_declared_fill<T>(std::string_view,                     \
                                                    const meta::ArraySchema&,             \
                                                    std::vector<uint64_t>, std::vector<uint64_t>);

ZERLO_DECLARED_FILL_FOR(int8_t)
ZERLO_DECLARED_FILL_FOR(uint8_t)
ZERLO_DECLARED_FILL_FOR(int16_t)
ZERLO_DECLARED_FILL_FOR(uint16_t)
ZERLO_DECLARED_FILL_FOR(int32_t)
ZERLO_DECLARED_FILL_FOR(uint32_t)
ZERLO_DECLARED_FILL_FOR(int64_t)
ZERLO_DECLARED_FILL_FOR(uint64_t)
ZERLO_DECLARED_FILL_FOR(float)
ZERLO_DECLARED_FILL_FOR(double)
ZERLO_DECLARED_FILL_FOR(tavrin::TimestampNs)
ZERLO_DECLARED_FILL_FOR(std::string)

#undef ZERLO_DECLARED_FILL_FOR

}  // namespace zerlo::dataset
