#include "zerlo/dataset/view.hpp"

#include <utility>

#include "zerlo/error.hpp"
#include "zerlo/name.hpp"

namespace zerlo::dataset {

DatasetView::DatasetView(std::string name, StoreHandles handles)
    : name_(std::move(name)), handles_(std::move(handles)) {}

DatasetView& DatasetView::operator=(DatasetView&& other) noexcept {
  if (this != &other) {
    seal();
    name_ = std::move(other.name_);
    handles_ = std::move(other.handles_);
  }
  return *this;
}

DatasetView::~DatasetView() { seal(); }

void DatasetView::seal() noexcept {
  if (!handles_.catalogue) return;  // moved from
  try {
    handles_.catalogue->with([&](meta::StoreMeta& m) { m.seal_dataset(name_); });
  } catch (...) {
    // Sealing only lets equal schemas share one value; a failure to allocate the pool entry
    // leaves the schema unshared, which is still correct.
  }
}

std::optional<meta::ArraySchema> DatasetView::array_meta(std::string_view array) const {
  return handles_.catalogue->with([&](meta::StoreMeta& m) -> std::optional<meta::ArraySchema> {
    const meta::SchemaRef schema = m.live_schema(name_);
    if (!schema) return std::nullopt;
    const meta::ArraySchema* found = schema->arrays.find(array);
    if (found == nullptr) return std::nullopt;
    return *found;
  });
}

uint8_t DatasetView::array_codec(std::string_view array) const {
  return handles_.catalogue->with([&](meta::StoreMeta& m) -> uint8_t {
    const meta::SchemaRef schema = m.live_schema(name_);
    if (!schema) return kNoCodec;
    const meta::ArraySchema* found = schema->arrays.find(array);
    return found == nullptr ? kNoCodec : static_cast<uint8_t>(found->codec);
  });
}

Codec DatasetView::file_codec(std::string_view array) const {
  if (array == kGlobalArrayName) return handles_.codec;
  const uint8_t recorded = array_codec(array);
  return recorded == kNoCodec ? handles_.codec : static_cast<Codec>(recorded);
}

std::vector<std::string> DatasetView::list_arrays() const {
  return handles_.catalogue->with([&](meta::StoreMeta& m) {
    std::vector<std::string> names;
    if (const meta::SchemaRef schema = m.live_schema(name_)) {
      names.reserve(schema->arrays.size());
      for (const auto& [array, declared] : schema->arrays) names.push_back(array);
    }
    return names;
  });
}

meta::DatasetSchema DatasetView::schema() const {
  return handles_.catalogue->with([&](meta::StoreMeta& m) {
    const meta::SchemaRef schema = m.live_schema(name_);
    return schema ? *schema : meta::DatasetSchema{};
  });
}

DatasetView open_dataset_view(std::string_view name, StoreHandles handles) {
  const bool live = handles.catalogue->with([&](meta::StoreMeta& m) { return m.is_live(name); });
  if (!live) throw error::Error::dataset_not_found(std::string(name));
  return DatasetView(std::string(name), std::move(handles));
}

}  // namespace zerlo::dataset
