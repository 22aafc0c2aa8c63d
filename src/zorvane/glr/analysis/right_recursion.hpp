// Right-recursion elimination. Indirect right recursion (a cycle through two
// or more nonterminals along right ends, looking through nullable suffixes)
// is broken by inlining one nonterminal into the right ends of another, at
// most 200 times; direct right recursion A -> alpha A becomes left recursion
// through one fresh nonterminal A' per affected nonterminal:
//   A -> beta | A' beta,  A' -> alpha | A' alpha.
// The language of every original nonterminal is unchanged.
//
// Cost: each inlining step recomputes nullable and the right boundary graph
// (linear); rule growth is capped by the edit's pool limit. Pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "zorvane/glr/analysis/normalizer_types.hpp"

namespace zorvane::glr::normalization {

inline constexpr size_t kMaxRightEndInlinings = 200;

// Supplies a fresh nonterminal id per directly right-recursive nonterminal,
// called in ascending order of those nonterminals.
using FreshId = std::function<uint32_t()>;

// Returns true when no indirect right-recursive cycle is left, false when the
// inlining limit was reached (direct recursion is resolved either way).
bool eliminate_right_recursion(std::vector<Rule>& rules, const FreshId& fresh);

// The indirect step on an edit; same result as above.
bool eliminate_indirect_right_recursion(Edit& edit);

// Replaces the rightmost reachable occurrence of B at the right end of each
// rule of A (looking past nullable nonterminals) by each right-hand side of B.
void inline_right_end(Edit& edit, uint32_t a, uint32_t b, const Nullable& nullable);

void resolve_direct_right_recursion(Edit& edit, const FreshId& fresh);

}  // namespace zorvane::glr::normalization
