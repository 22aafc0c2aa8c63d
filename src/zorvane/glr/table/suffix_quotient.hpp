// Recogniser stack-suffix quotient: a cell whose stack shifts differ only in
// what they push is replaced by one shift of a synthetic "suffix state" that
// stands for the whole set of alternative pushes. A suffix state's rows are
// computed from the rows of the alternatives' top states (the suffix
// enumeration of stack_effect_frames.hpp), making further suffix states where
// alternatives arise again.
//
// Suffix states are memoised by their sorted alternative set, created
// tentatively and rolled back completely when their rows cannot be built (or
// still hold alternative pushes); a failed set is never retried in the run.
// Limits (ZORVANE_RECOGNIZER_SUFFIX_QUOTIENT_MAX_{STATES,ALTS,WIDTH,DEPTH},
// defaults 4096, 64, 8, 128) bound the number and nesting of suffix states;
// ZORVANE_RECOGNIZER_SUFFIX_QUOTIENT_MAX_WORK (default 1000000) bounds the
// enumeration work of the whole run. Hitting any limit only leaves more stack
// shifts: the run reports it as its skip reason and never hangs. After a
// change the table is pruned, merged and validated. Calling thread; exclusive
// access; ordered maps and sorted key lists, so results do not depend on hash
// order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::glr {

class SuffixQuotient {
 public:
  using SuffixSet = std::vector<std::vector<uint32_t>>;

  // Limits from the environment, read once.
  static SuffixQuotient from_env();

  std::optional<Action> normalize_action(GLRTable& table, Action action);
  std::optional<Action> quotient_effect_groups(GLRTable& table, std::vector<GuardedStackShift> effects);
  std::optional<uint32_t> ensure_suffix_state(GLRTable& table, SuffixSet alternatives);
  static bool action_row_has_multi_stack_shifts(const ActionRow& row);

  uint64_t created_states() const { return created_states_; }
  uint64_t work() const { return work_; }
  // "none", "max_states" (state or depth limit refused a set) or "work" (the
  // enumeration work limit was reached; later sets were refused).
  const char* limit_reason() const;

  uint64_t max_states = 4096;
  uint64_t max_alts = 64;
  uint64_t max_width = 8;
  uint64_t max_depth = 128;
  uint64_t max_work = 1000000;

 private:
  bool build_rows(GLRTable& table, const SuffixSet& set, ActionRow& action, GotoRow& goto_row);

  std::map<SuffixSet, uint32_t> suffix_states_;
  std::set<SuffixSet> failed_suffix_sets_;
  uint64_t depth_ = 0;
  uint64_t created_states_ = 0;
  uint64_t work_ = 0;
  bool hit_state_limit_ = false;
};

void normalize_guarded_effects_for_suffix_quotient(std::vector<GuardedStackShift>& effects);

struct SuffixQuotientReport {
  bool ran = false;  // false when switched off
  uint32_t changed_cells = 0;
  uint64_t created_states = 0;
  uint64_t work = 0;
  const char* limit_reason = "none";
};

// Skipped when ZORVANE_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT is on; cells of
// terminals in `except` are left unchanged.
SuffixQuotientReport quotient_recognizer_stack_suffixes_except(GLRTable& table, const BitSet& except);

}  // namespace zorvane::glr
