// Small services of the static runtime around data a constraint keeps only
// in compact form: the terminal expressions behind its tokenizer, the
// restriction of late-grammar placeholder tokens out of the token space, the
// dense rows of acceptance parts, and the test whether the inverse of the
// tokenizer-state map may be left out of a saved constraint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/constraint/constraint_fwd.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::runtime {

// The terminal expressions the tokenizer carries, or none.
lexer::TerminalExprs retained_terminal_exprs(const Constraint& constraint);

// Unmaps the placeholder tokens of late grammar slots (tokens that stand
// only for slot terminals and have no bytes), rebuilds the token classes and
// drops every token-mask cache. True when something changed; the caller then
// finalises the runtime again.
bool sanitize_late_grammar_placeholder_token_domain(Constraint& constraint);

// Acceptance parts as dense rows, one per tokenizer state (TSID).
struct DenseAcceptanceRows {
  std::shared_ptr<const std::vector<uint64_t>> rows;      // words_per_row words per row
  std::shared_ptr<const std::vector<uint8_t>> row_kinds;  // 0 nothing, 1 the row's tokens, 2 every token
  std::shared_ptr<const std::vector<uint64_t>> full_dense;
  size_t words_per_row = 0;
};
// A full part makes every row kind 2; a run past the last row only touches
// the rows that exist. `cache` (keyed by token-set identity) is used before
// computing a set's words. "acceptance dense matrix size must fit usize".
std::shared_ptr<const DenseAcceptanceRows> materialize_acceptance_parts_dense(
    std::span<const weight::Weight> parts, size_t words_per_row, size_t rows,
    std::shared_ptr<const std::vector<uint64_t>> full_dense,
    const std::unordered_map<TokenSetKey, DenseWords, TokenSetKeyHash>& cache);

// The inverse of the tokenizer-state map is absent, or exactly the inverse
// of a total forward map.
bool can_defer_internal_tsid_inverse(const Constraint& constraint);

}  // namespace zorvane::runtime
