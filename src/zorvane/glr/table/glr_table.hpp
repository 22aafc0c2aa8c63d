// GLRTable: the compiled parse table of one grammar: an action row and a goto
// row per state (state 0 is the start state), the augmented rules (rule 0 is
// the start rule) and nonterminal names, the construction that made it and
// the derived indexes that make decode-time queries fast.
//
// Invariants: `action` and `goto_rows` hold `num_states` rows; every target
// named by an action, goto entry or forwarded shift is below `num_states`;
// `advance`, `unconditional_advance` and `guarded_shift_index` are each empty
// or hold one entry per state. Advance rows have `num_terminals` + 1 bits
// (bit `num_terminals` = end of input); unconditional rows `num_terminals`.
//
// Lifecycle: a builder fills it, the passes rewrite it in place under
// exclusive ownership, then it is published immutable and shared; concurrent
// readers need no locks. The rebuild operations run over rows in parallel on
// the caller's task arena from 128 rows, results in row order either way.
//
// Broken structure found by `validate_structure` unwinds as an internal
// invariant violation (invariant/invariant.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/glr/analysis/grammar_sets.hpp"
#include "zorvane/glr/table/action.hpp"
#include "zorvane/glr/table/row.hpp"

namespace zorvane::glr {

// Stored index = declaration order.
enum class GlrTableConstruction : uint8_t { LegacyRowBisim = 0, Lalr = 1, ExperimentalCoreMerged = 2 };
enum class AdmissionPolicy : uint8_t { RowPresenceExact = 0, ExactSimulation = 1 };

const char* construction_name(GlrTableConstruction c);
const char* admission_policy_name(AdmissionPolicy p);

// Index of one cell holding GuardedStackShifts (shifts numbered in order).
struct GuardedShiftCellIndex {
  std::vector<uint32_t> guard_pops;                                  // ascending
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> by_guard_key;  // (depth, state)
  std::vector<uint16_t> guard_counts;
  std::vector<uint32_t> unguarded_indices;
  bool operator==(const GuardedShiftCellIndex&) const = default;
};

struct DirectRegularWideFrontierDescriptor {
  uint32_t source_state = 0;
  uint32_t terminal = 0;
  std::vector<uint32_t> target_states;  // ascending, no duplicates
  bool operator==(const DirectRegularWideFrontierDescriptor&) const = default;
};

enum class AmbiguityKind : uint8_t { Split, StackShifts, GuardedStackShifts };
struct Ambiguity {
  AmbiguityKind kind;
  size_t alternatives;
  bool operator==(const Ambiguity&) const = default;
};

struct GLRTable {
  std::vector<ActionRow> action;
  std::vector<GotoRow> goto_rows;
  uint32_t num_states = 0;
  uint32_t num_terminals = 0;
  uint32_t num_rules = 0;
  std::vector<Rule> rules;
  std::vector<std::string> nonterminal_display_names;
  GlrTableConstruction construction = GlrTableConstruction::LegacyRowBisim;
  AdmissionPolicy admission_policy = AdmissionPolicy::RowPresenceExact;
  std::vector<BitSet> advance;
  std::vector<BitSet> unconditional_advance;
  std::set<std::pair<uint32_t, uint32_t>> forwarded_shifts;
  std::set<uint32_t> control_terminals;
  std::set<uint32_t> skip_terminals;
  std::vector<std::map<uint32_t, GuardedShiftCellIndex>> guarded_shift_index;
  std::vector<DirectRegularWideFrontierDescriptor> direct_regular_wide_frontiers;

  bool advance_row_intersects(uint32_t state, const BitSet& terminals) const;
  bool has_ambiguity() const;
  bool has_guarded_stack_shifts() const;
  void rebuild_advance_rows_from_actions();
  void extend_advance_rows_from_actions();
  void rebuild_unconditional_advance_rows();
  void rebuild_guarded_shift_index();
  // Unwinds (internal invariant) with the first violation found.
  void validate_structure(std::string_view label) const;

  bool embedded_start_nullable() const;
  void set_embedded_start_nullable(bool flag);
  std::vector<uint32_t> embedded_end_token_ids() const;

  // Same rows (by content), counts, rules, names, metadata and derived data.
  bool operator==(const GLRTable& o) const;
  // Multi-line rendering of the rows, for test failures.
  std::string debug_rows() const;
  // "GLRTable { action: [...], goto: [...], num_states: n, ... }": the
  // sixteen fields in declaration order.
  std::string debug() const;
};

// The 32-byte markers stored at the end of the start nonterminal's name.
inline constexpr std::string_view kEmbeddedNullableMarker{"\0zorvane:embedded-nullable-start", 32};
inline constexpr std::string_view kEmbeddedEndTokenMarker{"\0zorvane:embedded-end-token-ids=", 32};

BitSet action_presence_row(const ActionRow& row, uint32_t num_terminals);
std::vector<BitSet> action_presence_rows(const std::vector<ActionRow>& rows, uint32_t num_terminals);
std::optional<Ambiguity> action_ambiguity(const Action& action);
// Nothing when the guards cannot all hold; else depth -> admissible states.
std::optional<std::map<uint32_t, std::set<uint32_t>>> guarded_stack_shift_constraints(
    const std::vector<StackShiftGuard>& guards);
// ZORVANE_DISABLE_DEFAULT_ACTION_ROWS (true-word), read on every call.
bool default_action_rows_enabled();

namespace compose {
// The single state whose end-of-input action is exactly Accept, or the text
// "standalone child table must have exactly one EOF accept state, found {}".
std::expected<uint32_t, std::string> accept_state(const std::vector<ActionRow>& rows);
// States on a standalone child's stack when it accepts (1 or 2), or an error text.
std::expected<uint32_t, std::string> subgrammar_child_return_pop(const GLRTable& table,
                                                                 const Rule* augmented_start);
}  // namespace compose

}  // namespace zorvane::glr
