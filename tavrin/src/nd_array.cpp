/*
 * Helpers behind N-d array buffers and views. They produce text for shapes and count errors, and
 * an element count that refuses shapes whose byte size overflows or exceeds ptrdiff_t. They also
 * give huge-page advice for large buffers on Linux, row-major strides, and the layout of a strided
 * slice view. slice_layout checks each axis's slice against the shape and fills the caller's
 * extents and view strides. It returns the element offset of the view's first element, or 0 for an
 * empty view. Invalid shapes and slices throw ShapeError.
 */
#include "tavrin/nd_array.hpp"

#include <cstddef>
#include <limits>

#include "chunk_text.hpp"
#include "tavrin/checked.hpp"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace tavrin::nd_detail {

std::string shape_text(std::span<const size_t> shape) { return "[" + joined_text(shape) + "]"; }

std::string count_mismatch_text(std::span<const size_t> shape, size_t n, size_t got) {
  return "shape " + shape_text(shape) + " holds " + std::to_string(n) + " elements, got " +
         std::to_string(got);
}

size_t element_count(std::span<const size_t> shape, size_t element_size) {
  const std::optional<uint64_t> n = checked_product(shape);
  const std::optional<uint64_t> bytes = n ? checked_mul(*n, element_size) : std::nullopt;
  // The byte size must fit in ptrdiff_t as well as in 64 bits.
  if (!bytes || *bytes > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    throw ShapeError("shape " + shape_text(shape) + " holds too many elements of " +
                     std::to_string(element_size) + " bytes to allocate");
  }
  return static_cast<size_t>(*n);
}

void advise_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] size_t bytes) {
#ifdef __linux__
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  constexpr size_t kMinBytes = size_t{4} << 20;
  if (data == nullptr || bytes < kMinBytes) return;
  // Start is rounded up and end rounded down to 2 MiB, so only whole huge pages inside the buffer
  // are advised. For example, 5 MiB at 0x1ff000 advises 0x200000 to 0x600000.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  // Advice only: a kernel without transparent huge pages refuses it, and nothing changes.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

std::vector<size_t> row_major_strides(std::span<const size_t> shape) {
  std::vector<size_t> strides(shape.size(), 1);
  // The last axis has stride 1, and each earlier stride is the next stride times the next extent:
  // shape {3, 4, 5} gives {20, 5, 1}. Overflow saturates.
  for (size_t d = shape.size(); d-- > 1;) {
    strides[d - 1] = checked_mul(strides[d], shape[d]).value_or(UINT64_MAX);
  }
  return strides;
}

size_t slice_layout(std::span<const size_t> shape, std::span<const size_t> strides,
                    std::span<const nd::SliceInfo> slices, std::vector<size_t>& extents,
                    std::vector<size_t>& view_strides) {
  if (slices.size() != shape.size()) {
    throw ShapeError("slice of " + std::to_string(slices.size()) + " axes of an array of " +
                     std::to_string(shape.size()));
  }
  extents.clear();
  view_strides.clear();
  extents.reserve(shape.size());
  view_strides.reserve(shape.size());
  size_t offset = 0;
  bool empty = false;
  for (size_t d = 0; d < shape.size(); ++d) {
    const nd::SliceInfo& s = slices[d];
    // A start above the end, an end past the axis, or a zero step is refused.
    if (s.step == 0 || s.start > s.end || s.end > shape[d]) {
      throw ShapeError("slice " + std::to_string(s.start) + ".." + std::to_string(s.end) +
                       " step " + std::to_string(s.step) + " outside axis " + std::to_string(d) +
                       " of extent " + std::to_string(shape[d]));
    }
    const size_t span = s.end - s.start;
    // Rounds up span / step: 2..9 step 3 has span 7 and gives (7 - 1) / 3 + 1 = 3 elements, at 2,
    // 5 and 8.
    const size_t n = span == 0 ? 0 : (span - 1) / s.step + 1;
    extents.push_back(n);
    empty = empty || n == 0;
    // In range whenever the view is not empty: every start lies below its extent then.
    view_strides.push_back(checked_mul(strides[d], s.step).value_or(UINT64_MAX));
    // The offset grows only while no axis so far is empty, so an empty view never uses a start at
    // its extent.
    if (!empty) offset += s.start * strides[d];
  }
  return empty ? 0 : offset;
}

}  // namespace tavrin::nd_detail
