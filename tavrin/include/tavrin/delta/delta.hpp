#pragma once

namespace tavrin::delta {

// The layers of an array file: Delta<DeltaMutable> is the pending delta, held in memory until
// a flush commits it; Delta<DeltaImmutable> is a committed layer (the base or a sidecar).
struct DeltaMutable {};
struct DeltaImmutable {};

template <typename State>
class Delta;

}  // namespace tavrin::delta
