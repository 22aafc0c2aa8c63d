// Cell rewrites of the unit-reduction inlining:
//  - stack inlining: a reducing cell (a Reduce, or a Split with a reduce and
//    no accept) becomes the net stack effect of its whole reduce chain
//    (stack_effect_frames.hpp) as a Shift, StackShifts or GuardedStackShifts;
//  - unit inlining: in a cell, a reduce popping one state whose goto takes
//    every predecessor to one destination with the same goto row is replaced
//    by the destination's own action for the terminal (two shift targets
//    merge into a subset state, subset_states.hpp).
// Plus the record of which cells' computations read which cells, from which
// the inlining derives the worklist of its next iteration.
//
// Nothing here fails the build: a cell that cannot be rewritten is reported
// as such and left alone. Stack inlining reads the table only (worker
// threads, per-task caches and budget copies); unit inlining runs on the
// pass's thread and may append subset states. Unit inlining's recursion
// charges a stack visit per call and is bounded by kMaxFrameRecursion.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "zorvane/glr/table/stack_effect_frames.hpp"
#include "zorvane/glr/table/subset_states.hpp"

namespace zorvane::glr {

using Predecessors = std::vector<std::vector<uint32_t>>;

// Kinds: 0 not a candidate, 1 no effects, 2 empty effects, 3 trivial
// origin-dependent unit push, 4 trivial by the pre-check, 5 effects not
// usable, 6 resolved (action present).
struct StackInlineAttempt {
  std::optional<Action> action;
  uint8_t kind = 0;
};

bool is_stack_inline_candidate(const Action& action);

StackInlineAttempt try_inline_action_to_stack_shifts_detailed(const GLRTable& table, const Predecessors& preds,
                                                              uint32_t state, uint32_t terminal,
                                                              const Action& action, StackEffectCaches& caches,
                                                              std::vector<ReadRecord>& reads,
                                                              UnitInlineBudget& budget);
bool is_trivial_origin_dependent_one_push(const GLRTable& table, const Predecessors& preds, uint32_t state,
                                          uint32_t terminal, const Action& action, std::vector<ReadRecord>& reads);
std::optional<uint32_t> unit_reduce_destination(const GLRTable& table, const Predecessors& preds, uint32_t state,
                                                uint32_t nonterminal);

// Read cell -> cells whose computation read it (ordered for determinism).
class UnitInlineDependencies {
 public:
  void record_reads(std::vector<ReadRecord>& reads);
  void add(CellRef read, CellRef reader) { readers_[read].push_back(reader); }
  // The changed cells and every cell listed under them, ascending, unique.
  std::vector<CellRef> worklist_for_changes(const std::vector<CellRef>& changed) const;

 private:
  std::map<CellRef, std::vector<CellRef>> readers_;
};

struct UnitInlineOutcome {
  enum class Kind : uint8_t { Replaced, Unchanged, Failed } kind = Kind::Unchanged;
  std::optional<Action> action;  // Replaced: the new content (none = empty cell)
};

UnitInlineOutcome try_inline_unit_reductions_for_cell_inner(GLRTable& table, const Predecessors& preds,
                                                            uint32_t state, uint32_t terminal, Action action,
                                                            SubsetBook& book, std::set<CellRef>& in_progress,
                                                            CellRef top, UnitInlineDependencies& dependencies,
                                                            UnitInlineBudget& budget);

}  // namespace zorvane::glr
