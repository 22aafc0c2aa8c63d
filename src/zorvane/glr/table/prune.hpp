// Unreachable-state pruning: drops every state that no parse can reach from
// state 0 (following action targets, then goto targets; forwarded shifts and
// wide-frontier descriptors are not edges) and renumbers the rest densely in
// ascending order of their old ids, so state 0 stays 0.
//
// Cost: one linear walk; a table without unreachable states is detected after
// the walk and not copied. Exclusive access to the table; calling thread.
// A reachable state past the row lists, or a forwarded shift / descriptor
// naming a state past `num_states`, is a broken invariant and unwinds.
#pragma once

#include <optional>

#include "zorvane/glr/table/pass_helpers.hpp"

namespace zorvane::glr {

// Kept state -> new id, dropped -> 0xFFFFFFFF (only with want_map; the
// identity when nothing was dropped, empty for an empty table).
std::optional<StateMap> prune_unreachable_states_impl(GLRTable& table, bool want_map);

inline constexpr uint32_t kDroppedState = 0xFFFFFFFFu;

}  // namespace zorvane::glr
