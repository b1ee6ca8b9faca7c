#pragma once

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
// key) pair. Entries exist from the first declaration added under their key until the last
// one is forgotten. Beside each entry the index counts the declarations it holds per type
// (and, for an array, per codec), so that forgetting one is cheap. Not locked.
class TypeIndex {
 public:
  // Each adds one declaration of a name, creating its entry when absent. A new array entry
  // takes `codec`; an existing one keeps its own.
  void record_array(std::string_view name, const tavrin::DType& dtype, Codec codec);
  void record_global_attr(std::string_view key, const tavrin::DType& dtype);
  void record_array_attr(std::string_view array, std::string_view key, const tavrin::DType& dtype);

  // Each forgets one declaration added before. The last one of a name drops its entry. When
  // the name's remaining declarations share one type (and, for an array, one codec), the
  // entry becomes what adding them afresh gives and the result is true; otherwise the entry
  // is left for the caller to replace (set_*) with the fold of the remaining declarations,
  // and the result is false. Forgetting what was never added: nothing, true.
  bool forget_array(std::string_view name, const tavrin::DType& dtype, Codec codec);
  bool forget_global_attr(std::string_view key, const tavrin::DType& dtype);
  bool forget_array_attr(std::string_view array, std::string_view key, const tavrin::DType& dtype);

  // Replace the merged type (and codec) of an existing entry; nothing without one.
  void set_array(std::string_view name, ArrayEntry entry);
  void set_global_attr(std::string_view key, MergedType merged);
  void set_array_attr(std::string_view array, std::string_view key, MergedType merged);

  // None when the index has no entry for the name; Unconstrained when the only declaration
  // is the asker's own (`self_declares` tells whether the asker declares the name) or no
  // type is known; Conflict once a declaration failed to widen; else Fixed with the merged
  // type, which includes the asker's own declaration when it has one.
  std::optional<TypeConstraint> array_constraint(std::string_view name, bool self_declares) const;
  std::optional<TypeConstraint> global_attr_constraint(std::string_view key,
                                                       bool self_declares) const;
  std::optional<TypeConstraint> array_attr_constraint(std::string_view array, std::string_view key,
                                                      bool self_declares) const;

  // The entries themselves; null when absent.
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
  // Distinct values with the number of declarations holding each.
  template <typename V>
  using Tally = std::vector<std::pair<V, uint64_t>>;

  struct ArraySlot {
    ArrayEntry entry;
    Tally<tavrin::DType> types;
    Tally<Codec> codecs;
  };
  struct AttrSlot {
    MergedType entry;
    Tally<tavrin::DType> types;
  };

  Map<ArraySlot> arrays_;
  Map<AttrSlot> global_attrs_;
  // The (array, key) pairs, grouped by array name.
  Map<Map<AttrSlot>> array_attrs_;
};

}  // namespace zerlo::meta
