// Accumulators carried by the upper level of the leveled GSS. Every type
// offers the `Merge` interface (`merge`: the accumulator of a stack reached
// along both ways; `subsumes`: this one covers the other), equality, hashing
// and copying. `Unit` is the accumulator of stack-only graphs: one value.
#pragma once

#include <cstddef>

#include "zorvane/glr/gss/terminals_disallowed.hpp"

namespace zorvane::glr {

struct Unit {
  Unit merge(const Unit&) const { return {}; }
  bool subsumes(const Unit&) const { return true; }
  bool operator==(const Unit&) const { return true; }
  size_t hash() const { return 0; }
};

}  // namespace zorvane::glr
