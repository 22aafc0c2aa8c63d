// Null-production inlining: removes every empty production from a flat rule
// list and compensates, so each nonterminal derives the same non-empty
// strings as before and none derives the empty string any more.
//
// Two stages. First, each run of two or more adjacent nullable nonterminals
// in a right-hand side is replaced by one fresh optional nonterminal whose
// non-empty alternative is a binary tree of fresh nonterminals deriving every
// non-empty combination of the run (linear in the run instead of a power
// set). Second, the classic power-set expansion over the remaining isolated
// nullable positions; a production with more than 20 of them is refused.
// Fresh ids count up from the largest nonterminal id of the input plus one.
//
// Cost: linear in the rules for stage 1; stage 2 emits up to 2^k variants of
// a production with k nullable positions, and the whole expansion is capped
// (kMaxPowerSetVariants), past which it unwinds as a compile resource limit.
// Pure; any thread. Prints "[zorvane-profile] inline_null_productions ..."
// lines when ZORVANE_PROFILE_COMPILE or ZORVANE_PROFILE_COMPILE_SUMMARY is
// present.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/glr/analysis/rule_symbols.hpp"

namespace zorvane::glr {

// Most nullable positions one production may have in the power-set stage.
inline constexpr size_t kMaxNullablePositions = 20;
// Most rule variants the power-set stage enumerates over all productions.
inline constexpr uint64_t kMaxPowerSetVariants = uint64_t{1} << 22;
// Deepest nesting of non-nullable counterparts built during stage 1.
inline constexpr size_t kMaxCounterpartDepth = 1000;

// Errors: Compilation("production for NT {} has {} nullable positions;
// refusing power-set") when a production keeps more than 20 nullable
// positions after run compression. The input is never changed.
[[nodiscard]] Result<std::vector<Rule>> inline_null_productions(std::span<const Rule> rules,
                                                                uint32_t n);

// Runs (first, last; inclusive) of at least two adjacent nullable
// nonterminals, ascending.
std::vector<std::pair<size_t, size_t>> find_nullable_runs(std::span<const Symbol> rhs,
                                                          const std::set<uint32_t>& nullable);

// Nonterminals below n that derive at least one non-empty string.
std::set<uint32_t> compute_nonempty_productive(std::span<const Rule> rules, uint32_t n);

}  // namespace zorvane::glr
