#pragma once

#include <optional>

#include "zerlo/pruning/column.hpp"
#include "zerlo/pruning/value.hpp"

namespace zerlo::pruning {

// Which side of a row's values a bound stands on.
enum class BoundSide : uint8_t { Min = 0, Max = 1 };

// The kinds of the bounds a column holds, gathered one bound at a time, and the one kind in
// which they are all answered so that no row's bound is wrong for that row:
// - bounds of one kind keep it;
// - UInt beside Int values none of which is negative takes UInt;
// - Int, UInt and TimestampNs together otherwise take Int when every value fits a signed
//   64-bit integer, else UInt when none is negative, else Float;
// - any Float beside them takes them all to Float;
// - any Bytes beside another kind takes Bytes: the bounds of the other kinds have no common
//   order with it and are dropped.
class KindCensus {
 public:
  void add(const StatVal& v);
  // None while nothing was added.
  std::optional<StatVal::Kind> common() const;

 private:
  bool int_ = false;
  bool uint_ = false;
  bool float_ = false;
  bool bytes_ = false;
  bool timestamp_ = false;
  bool negative_ = false;     // an Int or TimestampNs below zero
  bool above_int64_ = false;  // a UInt above the largest signed 64-bit integer
};

// `v` as a bound of kind `kind` on `side` of its row's values: unchanged when of that kind;
// exact where the kind holds the value; for a Float made from a 64-bit integer or timestamp
// that it cannot hold exactly, the nearest double below the value for a minimum and above
// it for a maximum. None where `kind` cannot hold it (Bytes against any other kind, a
// negative value as UInt, a UInt above the signed range as Int, a Float as any integer).
std::optional<StatVal> bound_as(const StatVal& v, StatVal::Kind kind, BoundSide side);

// Rewrites every bound of `column` into the kind the census of all its bounds gives. A row
// one of whose bounds that kind cannot hold loses both bounds and its stats_valid bit. A
// column whose bounds are of one kind is left as it is.
void unify_bounds(DenseColumn& column);

}  // namespace zerlo::pruning
