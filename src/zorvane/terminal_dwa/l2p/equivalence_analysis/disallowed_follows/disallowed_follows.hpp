// Disallowed follows: for each terminal group, the groups that may not
// directly follow it. The analyses index a dense table of these by group id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"

namespace zorvane::terminal_dwa::equivalence {

// Sparse form: group id -> the groups that may not follow it.
using DisallowedFollows = std::map<uint32_t, lexer::BitSet>;

// n sets of n bits; row t holds the members below n of the entry of t
// (empty without entry). Keys at or above n are ignored.
std::vector<lexer::BitSet> normalize_disallowed_follows(size_t n, const DisallowedFollows& map);

}  // namespace zorvane::terminal_dwa::equivalence
