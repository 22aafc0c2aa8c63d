// The parser-DWA queries of a constraint that the static mask strategies ask
// once per stack top and per DWA step:
//   runtime_parser_top_accept        the weight a parser state accepts when
//                                    it stands on top of a stack;
//   runtime_parser_top_accept_parts  the same acceptance as parts;
//   runtime_parser_dwa_transition    one step of the parser DWA, which reads
//                                    a stack from the top down, one parser
//                                    state (label) at a time;
//   runtime_parser_final_weight      a DWA state's final weight, with the
//                                    start-state override applied;
//   table_has_ambiguity              whether the parser may split.
//
// Reserved keys: label / parser state 2147483646 is the default entry of the
// top-accept maps and of every DWA row (it serves every state without an
// entry of its own); 2147483647 in `parser_state_domain_labels` means "no
// domain label". A transition is tried under the symbol, then its domain
// label, then the default label.
//
// All queries are pure reads of the constraint: no lock, no allocation
// beyond the small result. Weights leave as borrowed views that live no
// longer than the constraint. Missing tables, missing entries and
// out-of-range states answer none; only `table_has_ambiguity` can fail (the
// LR guard, on a parser that keeps no LR table and is no template parser).
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "zorvane/error/error.hpp"
#include "zorvane/runtime/static_mask/static_weight_ref.hpp"

namespace zorvane::runtime {
class Constraint;
}

namespace zorvane::runtime::static_mask {

inline constexpr uint32_t kDefaultLabel = 2147483646u;
inline constexpr int32_t kNoDomainLabel = 2147483647;

using TopAcceptParts = absl::InlinedVector<StaticWeightRef, 4>;

std::optional<StaticWeightRef> runtime_parser_top_accept(const Constraint& c, uint32_t state);
TopAcceptParts runtime_parser_top_accept_parts(const Constraint& c, uint32_t state);
std::optional<std::pair<uint32_t, StaticWeightRef>> runtime_parser_dwa_transition(
    const Constraint& c, uint32_t dwa_state, uint32_t symbol);
// The number of parser-DWA states (0: the static road has no automaton).
size_t runtime_parser_dwa_state_count(const Constraint& c);
uint32_t runtime_parser_dwa_start_state(const Constraint& c);
// The final weight of a DWA state; for the start state an override, when
// present, replaces it (an empty override means none).
std::optional<StaticWeightRef> runtime_parser_final_weight(const Constraint& c, uint32_t dwa_state);
[[nodiscard]] Result<bool> table_has_ambiguity(const Constraint& c);

// Direct-regular L1 acceptances: the L1-complete weight of one terminal
// (the tokens that complete it within one token), and, for a parser state,
// the visitor called with the weight of every terminal the state can
// advance on (template parser `possible` rows, else the LR table's
// `advance` rows), ascending; answers whether the visitor was called.
std::optional<StaticWeightRef> runtime_direct_regular_l1_complete(const Constraint& c, uint32_t terminal);
template <class F>
bool for_each_direct_regular_l1_acceptance(const Constraint& c, uint32_t parser_state, F&& visit);

namespace l1_detail {
// The terminal row of a parser state (null: none), after the LR guard.
const void* direct_regular_terminal_row(const Constraint& c, uint32_t parser_state);
bool row_has_terminal(const void* row, uint32_t terminal);
size_t row_terminal_limit(const void* row);
bool has_l1_complete_weights(const Constraint& c);
}  // namespace l1_detail

template <class F>
bool for_each_direct_regular_l1_acceptance(const Constraint& c, uint32_t parser_state, F&& visit) {
  if (!l1_detail::has_l1_complete_weights(c)) return false;
  const void* row = l1_detail::direct_regular_terminal_row(c, parser_state);
  if (row == nullptr) return false;
  bool found = false;
  const size_t limit = l1_detail::row_terminal_limit(row);
  for (uint32_t t = 0; t < limit; ++t) {
    if (!l1_detail::row_has_terminal(row, t)) continue;
    if (std::optional<StaticWeightRef> w = runtime_direct_regular_l1_complete(c, t)) {
      found = true;
      visit(*w);
    }
  }
  return found;
}

}  // namespace zorvane::runtime::static_mask
