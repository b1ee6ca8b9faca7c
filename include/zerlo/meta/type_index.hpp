#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/dtype.hpp"
#include "zerlo/config.hpp"
#include "zerlo/meta/merged_type.hpp"
#include "zerlo/meta/row_set.hpp"

namespace zerlo::meta {

// What the type index imposes on a dataset about to declare a name.
struct TypeConstraint {
  enum class Kind : uint8_t {
    // Only the asking dataset declares the name, or no type is known.
    Unconstrained = 0,
    // `dtype` is the merged type of every declaration of the name.
    Fixed = 1,
    // Some declaration of the name failed to widen.
    Conflict = 2,
  };

  Kind kind = Kind::Unconstrained;
  // Present only for Fixed.
  std::optional<tavrin::DType> dtype;

  static TypeConstraint unconstrained() { return {Kind::Unconstrained, std::nullopt}; }
  static TypeConstraint fixed(tavrin::DType d) { return {Kind::Fixed, std::move(d)}; }
  static TypeConstraint conflict() { return {Kind::Conflict, std::nullopt}; }

  friend bool operator==(const TypeConstraint&, const TypeConstraint&) = default;
};

// The index's value for one array name.
struct ArrayEntry {
  MergedType merged;
  // Codec of the first declaration added; later declarations never change it.
  Codec codec = Codec::Zstd;

  friend bool operator==(const ArrayEntry&, const ArrayEntry&) = default;
};

// Merged types per array name, per dataset-level attribute key and per (array, attribute
// key) pair, over declarations each made by one dataset row. An entry exists from the first
// declaration added under its key until the last one is forgotten.
//
// An entry is either the fold of its declarations in row order (what adding them afresh, rows
// ascending, gives: the "row fold") or, after declarations were added to it since, that fold
// with them added in the order they came. Beside each entry the index keeps, per type (and
// for an array per codec), the rows declaring it, so that the row fold costs a few widenings
// whatever the number of rows: it follows only the first row of each type, since a type met
// again after its first row changes neither the merged type nor the conflict flag. Not
// locked.
class TypeIndex {
 public:
  // Each adds the declaration of a name by `row`, creating its entry when absent. A new
  // array entry takes `codec`; an existing one keeps its own. A row declares a name at most
  // once.
  void record_array(std::string_view name, uint64_t row, const tavrin::DType& dtype, Codec codec);
  void record_global_attr(std::string_view key, uint64_t row, const tavrin::DType& dtype);
  void record_array_attr(std::string_view array, std::string_view key, uint64_t row,
                         const tavrin::DType& dtype);

  // Each forgets the declaration of a name by `row` added before; the entry becomes the row
  // fold of the rest, and the last one drops it. Forgetting what was never added: nothing.
  void forget_array(std::string_view name, uint64_t row, const tavrin::DType& dtype, Codec codec);
  void forget_global_attr(std::string_view key, uint64_t row, const tavrin::DType& dtype);
  void forget_array_attr(std::string_view array, std::string_view key, uint64_t row,
                         const tavrin::DType& dtype);

  // Runs `forget` on a copy of the entries of array `name` (the array's own and those of its
  // attributes) and puts the copies in their place: memory running out inside leaves the index
  // as it was, and the copy costs what those entries hold, not what the index holds. `forget`
  // may only forget declarations of `name` and of its attributes.
  void forget_array_entries(std::string_view name,
                            const std::function<void(TypeIndex&)>& forget);
  // Moves the declaration of array `name` by `row` from `from` to `to` without touching
  // the entry's merged type or codec (they follow at the next row fold).
  void recodec_array(std::string_view name, uint64_t row, Codec from, Codec to);

  // Every entry becomes its row fold, as a rebuild from the rows would give; costs nothing
  // per entry now (each is folded when next used).
  void refold_all() { ++epoch_; }

  // None when the index has no entry for the name; Unconstrained when the only declaration
  // is the asker's own (`self_declares` tells whether the asker declares the name) or no
  // type is known; Conflict once a declaration failed to widen; else Fixed with the merged
  // type, which includes the asker's own declaration when it has one.
  std::optional<TypeConstraint> array_constraint(std::string_view name, bool self_declares) const;
  std::optional<TypeConstraint> global_attr_constraint(std::string_view key,
                                                       bool self_declares) const;
  std::optional<TypeConstraint> array_attr_constraint(std::string_view array, std::string_view key,
                                                      bool self_declares) const;

  // The widening fold, in row order, of the declarations of a name by every row but
  // `except` (a type that cannot widen is passed over); none when no other row declares it.
  std::optional<tavrin::DType> array_fold_except(std::string_view name, uint64_t except) const;
  std::optional<tavrin::DType> global_attr_fold_except(std::string_view key,
                                                       uint64_t except) const;
  std::optional<tavrin::DType> array_attr_fold_except(std::string_view array,
                                                      std::string_view key,
                                                      uint64_t except) const;

  // The entries themselves; null when absent. Valid until the index changes.
  const ArrayEntry* array_entry(std::string_view name) const;
  const MergedType* global_attr_entry(std::string_view key) const;
  const MergedType* array_attr_entry(std::string_view array, std::string_view key) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

 public:
  // The rows declaring one value (a type, or an array's codec), ascending.
  template <typename V>
  struct Rows {
    V value;
    RowSet rows;
  };

 private:
  struct AttrSlot {
    // The entry as of `epoch`; when the index's epoch has moved on, the row fold.
    mutable MergedType entry;
    mutable uint64_t epoch = 0;
    std::vector<Rows<tavrin::DType>> types;
  };
  struct ArraySlot {
    AttrSlot typed;
    // The codec as of `codec_epoch`; when the index's epoch has moved on, the first row's.
    mutable Codec codec = Codec::Zstd;
    mutable uint64_t codec_epoch = 0;
    std::vector<Rows<Codec>> codecs;
    // What array_entry() hands out.
    mutable ArrayEntry shown;
  };

  // Brings the slot's entry up to the index's epoch.
  const MergedType& current(const AttrSlot& slot) const;
  Codec current_codec(const ArraySlot& slot) const;

  const ArraySlot* array_slot(std::string_view name) const;
  const AttrSlot* global_slot(std::string_view key) const;
  const AttrSlot* array_attr_slot(std::string_view array, std::string_view key) const;
  void add_to(AttrSlot& slot, uint64_t row, const tavrin::DType& dtype);
  // Forgets from `slot`; true when it declares nothing any more.
  bool forget_in(AttrSlot& slot, uint64_t row, const tavrin::DType& dtype) noexcept;

  Map<ArraySlot> arrays_;
  Map<AttrSlot> global_attrs_;
  // The (array, key) pairs, grouped by array name.
  Map<Map<AttrSlot>> array_attrs_;
  uint64_t epoch_ = 0;
};

}  // namespace zerlo::meta
