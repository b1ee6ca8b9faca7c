#include "tavrin/marked_upload.hpp"

#include <algorithm>
#include <utility>

namespace tavrin {

MarkedUpload::MarkedUpload(std::string path, std::shared_ptr<object_store::ObjectStore> store,
                           std::vector<uint8_t> mark, uint64_t mark_offset, uint64_t size)
    : inner_(std::move(path), std::move(store)),
      mark_(std::move(mark)),
      mark_offset_(mark_offset),
      size_(size) {}

bool MarkedUpload::holds_upload() const {
  if (const uint8_t found = found_.load(std::memory_order_acquire); found != kNotYet) {
    return found == kUpload;
  }
  // The first size() ties the inner storage to the version there now, and its reads answer
  // for that version only: the mark is read from the version whose length was compared.
  bool same = inner_.size() == size_;
  if (same) {
    const Bytes lead = inner_.read_range(mark_offset_, mark_offset_ + mark_.size());
    same = std::equal(lead.begin(), lead.end(), mark_.begin(), mark_.end());
  }
  found_.store(same ? kUpload : kOther, std::memory_order_release);
  return same;
}

void MarkedUpload::check() const {
  if (!holds_upload()) throw replaced_since_opened(inner_.path);
}

Bytes MarkedUpload::read_range(uint64_t start, uint64_t end) const {
  check();
  return inner_.read_range(start, end);
}

uint64_t MarkedUpload::size() const {
  check();
  return size_;
}

void MarkedUpload::check_unchanged() const {
  check();
  inner_.check_unchanged();
}

}  // namespace tavrin
