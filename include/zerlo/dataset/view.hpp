#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zerlo/config.hpp"
#include "zerlo/meta/catalogue.hpp"

namespace tavrin::object_store {
class ObjectStore;
}  // namespace tavrin::object_store

namespace zerlo::dataset {

// The handle on one dataset of a store: its name and the store's shared handles, with
// copies of the store's codec and type-mismatch policy. It holds no row number: every
// operation finds the dataset by name in the catalogue, so a view outlives a delete of its
// dataset and then finds nothing. Dropping a view seals its dataset's schema into the
// catalogue's schema pool. Move-only.
class DatasetView {
 public:
  DatasetView(std::string name, std::shared_ptr<tavrin::object_store::ObjectStore> store,
              std::shared_ptr<meta::Catalogue> catalogue, TypeMismatchPolicy on_type_mismatch,
              Codec codec);
  DatasetView(DatasetView&& other) noexcept = default;
  DatasetView& operator=(DatasetView&& other) noexcept;
  DatasetView(const DatasetView&) = delete;
  DatasetView& operator=(const DatasetView&) = delete;
  ~DatasetView();

  const std::string& name() const { return name_; }
  const std::shared_ptr<tavrin::object_store::ObjectStore>& store() const { return store_; }
  const std::shared_ptr<meta::Catalogue>& catalogue() const { return catalogue_; }
  TypeMismatchPolicy on_type_mismatch() const { return on_type_mismatch_; }
  Codec codec() const { return codec_; }

 private:
  void seal() noexcept;

  std::string name_;
  std::shared_ptr<tavrin::object_store::ObjectStore> store_;
  // The store's ArrayCache and PendingAttrs handles join these with the array and
  // attribute operations.
  std::shared_ptr<meta::Catalogue> catalogue_;
  TypeMismatchPolicy on_type_mismatch_;
  Codec codec_;
};

// The view of the live dataset `name`, checked under the catalogue lock; Error::
// DatasetNotFound when the catalogue does not hold the name or holds it as a tombstone.
// The name is not validated.
DatasetView open_dataset_view(std::shared_ptr<tavrin::object_store::ObjectStore> store,
                              std::string_view name, std::shared_ptr<meta::Catalogue> catalogue,
                              Codec codec, TypeMismatchPolicy on_type_mismatch);

}  // namespace zerlo::dataset
