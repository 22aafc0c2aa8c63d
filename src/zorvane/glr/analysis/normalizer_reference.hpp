// The reference rule normaliser: a second, plain implementation of the
// ordered normaliser that rebuilds whole rule lists with ordered maps and
// sets at every step. It must produce exactly the rules, in exactly the
// order, of the ordered normaliser; with the validation switch on, the
// ordered normaliser runs it on a copy and compares.
//
// Errors and limits as for the ordered normaliser. Slow by design (clones
// whole lists, recursion bounded by a depth guard); runs only when
// validation is on or in tests. Calling thread only.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/glr/analysis/rule_symbols.hpp"

namespace zorvane::glr::normalization_reference {

using Graph = std::map<uint32_t, std::set<uint32_t>>;

[[nodiscard]] Result<void> normalize_grammar(std::vector<Rule>& rules, uint32_t start);

// Returns right_clean; fresh ids count up from `next_fresh`.
bool eliminate_right_recursion(std::vector<Rule>& rules, uint32_t& next_fresh);
std::vector<Rule> inline_right_end(const std::vector<Rule>& rules, uint32_t a, uint32_t b,
                                   const std::set<uint32_t>& nullable);
// Returns hidden_changed. With `profile`, prints one helper-counter line per
// sweep tagged with the normaliser's `iteration`.
bool eliminate_hidden_left_recursion(std::vector<Rule>& rules, bool profile = false,
                                     size_t iteration = 0);
std::vector<Rule> remove_unreachable_rules(const std::vector<Rule>& rules, uint32_t start);

Graph build_left_reachability_graph(const std::vector<Rule>& rules,
                                    const std::set<uint32_t>& nullable);
std::vector<std::vector<uint32_t>> find_nontrivial_sccs(const Graph& graph);

}  // namespace zorvane::glr::normalization_reference
