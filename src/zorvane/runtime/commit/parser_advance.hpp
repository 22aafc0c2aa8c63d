// Parser advance over the state map: the one place that advances parser
// stacks by a completed terminal (through the template parser's commit
// templates when the constraint has one, template_route.hpp; otherwise
// through the retained LR table and the GLR parser driver, control-closed
// when the table has control terminals), the variants with an admission
// pre-check (made only under the table's RowPresenceExact policy, never for
// a template parser) and with a profile (empty on the template road), the
// merge of advanced stacks
// into a pending map, and the final stacks of a map for reports.
// No advance changes its input GSS. A template parser without a program for
// the terminal is a broken invariant ("complete template program must
// contain this terminal"). Threads: caller's; constraint shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "zorvane/glr/parser/advance_profile.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"

namespace zorvane::runtime {
class Constraint;
}

namespace zorvane::runtime::commit {

ParserGss advance_parser_stacks(const Constraint& constraint, const ParserGss& gss, uint32_t terminal);
ParserGss advance_parser_stacks_owned(const Constraint& constraint, ParserGss gss, uint32_t terminal);
std::pair<ParserGss, glr::AdvanceProfile> advance_parser_stacks_profiled(const Constraint& constraint,
                                                                         const ParserGss& gss,
                                                                         uint32_t terminal);
// None when the pre-check refuses or no stack survives.
std::optional<ParserGss> advance_parser_stacks_if_possible(const Constraint& constraint,
                                                           const ParserGss& gss, uint32_t terminal);
struct ProfiledAdvance {
  ParserGss gss;
  glr::AdvanceProfile profile;
  uint64_t may_check_ns = 0;
  uint64_t core_ns = 0;
};
ProfiledAdvance advance_parser_stacks_profiled_if_possible(const Constraint& constraint,
                                                           const ParserGss& gss, uint32_t terminal);
std::optional<ParserGss> advance_parser_stacks_table_exact(const Constraint& constraint,
                                                           const ParserGss& gss, uint32_t terminal);

// Inserts, or unites with the present GSS (an empty side yields the other).
void merge_parser_state(std::map<uint32_t, ParserGss>& map, uint32_t key, ParserGss gss);

// Per tokenizer state (ascending) its stacks, bottom first, sorted and
// unique. Unwinds ("stack enumeration exceeded explicit limit") past 4096
// stacks per entry.
std::vector<std::pair<uint32_t, std::vector<std::vector<uint32_t>>>> final_stacks(
    const ParserStateMap& map);

// Composed constraints (which alone enable this normalisation) do not exist
// in this build: it leaves the map unchanged.
void maybe_normalize_lookahead_invariant_reductions(const Constraint& constraint, ParserStateMap& map);

}  // namespace zorvane::runtime::commit
