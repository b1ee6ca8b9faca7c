#include "zerlo/dataset/view.hpp"

#include <utility>

#include "tavrin/object_store/object_store.hpp"
#include "zerlo/error.hpp"

namespace zerlo::dataset {

DatasetView::DatasetView(std::string name, std::shared_ptr<tavrin::object_store::ObjectStore> store,
                         std::shared_ptr<meta::Catalogue> catalogue,
                         TypeMismatchPolicy on_type_mismatch, Codec codec)
    : name_(std::move(name)),
      store_(std::move(store)),
      catalogue_(std::move(catalogue)),
      on_type_mismatch_(on_type_mismatch),
      codec_(codec) {}

DatasetView& DatasetView::operator=(DatasetView&& other) noexcept {
  if (this != &other) {
    seal();
    name_ = std::move(other.name_);
    store_ = std::move(other.store_);
    catalogue_ = std::move(other.catalogue_);
    on_type_mismatch_ = other.on_type_mismatch_;
    codec_ = other.codec_;
  }
  return *this;
}

DatasetView::~DatasetView() { seal(); }

void DatasetView::seal() noexcept {
  if (!catalogue_) return;  // moved from
  try {
    catalogue_->with([&](meta::StoreMeta& m) { m.seal_dataset(name_); });
  } catch (...) {
    // Sealing only lets equal schemas share one value; a failure to allocate the pool entry
    // leaves the schema unshared, which is still correct.
  }
}

DatasetView open_dataset_view(std::shared_ptr<tavrin::object_store::ObjectStore> store,
                              std::string_view name, std::shared_ptr<meta::Catalogue> catalogue,
                              Codec codec, TypeMismatchPolicy on_type_mismatch) {
  bool live = catalogue->with([&](meta::StoreMeta& m) { return m.is_live(name); });
  if (!live) throw error::Error::dataset_not_found(std::string(name));
  return DatasetView(std::string(name), std::move(store), std::move(catalogue), on_type_mismatch,
                     codec);
}

}  // namespace zerlo::dataset
