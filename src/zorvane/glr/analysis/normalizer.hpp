// The ordered rule normaliser: brings a flat rule list into the form the
// static table build accepts (no null productions, no right recursion, no
// indirect or nullable-hidden left recursion, no duplicate rules, no rules
// unreachable from the start). Each iteration runs, on one Edit, null-
// production inlining, right-recursion elimination, hidden-left-recursion
// elimination and deduplication, then publishes; it stops when an iteration
// leaves no nullable nonterminal and removed all recursion it handles, or
// changes nothing (then a final inlining pass runs).
//
// With ZORVANE_VALIDATE_COMPILER_TEMPLATES or
// ZORVANE_VALIDATE_COMPILER_NORMALIZATION switched on (read per call), the
// result is checked rule for rule against the reference normaliser; a
// difference is a broken internal invariant. ZORVANE_PROFILE_COMPILE or
// ZORVANE_PROFILE_COMPILE_SUMMARY (presence) prints one
// "[zorvane-profile] normalize_grammar ..." line per stage.
//
// Errors: the refusal of null-production inlining (Compilation). Iterations
// are capped (kMaxNormalizeIterations); past the cap, or past the pool and
// sweep caps of the stages, the call unwinds as a compile resource limit.
// Runs on the calling thread.
#pragma once

#include <cstdint>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/glr/analysis/rule_symbols.hpp"
#include "zorvane/util/env.hpp"

namespace zorvane::glr::normalization {

inline constexpr size_t kMaxNormalizeIterations = 256;

[[nodiscard]] Result<void> normalize_grammar(std::vector<Rule>& rules, uint32_t start);
[[nodiscard]] Result<void> normalize_impl(std::vector<Rule>& rules, uint32_t start);

using util::env_enabled;

}  // namespace zorvane::glr::normalization
