// Stack-effect frames: the net change a chain of actions makes to a parser
// stack on one terminal, computed without a concrete stack. A frame records
// how many states of the base stack were removed (`pop`), the states now
// above what remains (`pushes`, bottom first, last = top) and conditions on
// base states (`guards`: at most one per depth, ascending by depth, each with
// an ascending, non-empty state list). A finished frame is a
// GuardedStackShift {guards, pop, pushes}.
//
// Two enumerations follow a cell's actions through reduces and gotos:
//  - `stack_effects_for_action` (unit-reduction inlining): where a reduce
//    exposes a base state, the runtime predecessor map says which states can
//    stand there; charged to the inlining budget (one stack visit per step),
//    recursion bounded by kMaxFrameRecursion.
//  - `SuffixEffectCollector` (stack-suffix quotient): where a reduce exposes
//    a base state it branches over every state with a goto for the reduced
//    nonterminal, each branch guarded by that state. The continuation of a
//    state is computed once per collector relative to that state being on
//    top, and composed onto every frame that reaches it (a guarded stack
//    shift composed onto a frame), so the work is polynomial in the table
//    instead of exponential in the chain depth; a work limit shared by the
//    whole quotient run bounds it further, and a re-entered continuation
//    (a reduce chain that returns to its own state) fails.
//
// Failures never hang or throw: they yield "no effects" and the caller leaves
// the cell alone. Read-only on the table; stack_effects_for_action runs on
// worker threads with per-task caches and budget copies.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/glr/table/predecessors.hpp"
#include "zorvane/glr/table/unit_inline_budget.hpp"

namespace zorvane::glr {

struct StackEffectFrame {
  uint32_t pop = 0;
  std::vector<uint32_t> pushes;
  std::vector<StackShiftGuard> guards;
  bool operator==(const StackEffectFrame&) const = default;
  // Order: pop, pushes, guards.
  auto operator<=>(const StackEffectFrame&) const = default;
  GuardedStackShift effect() const { return GuardedStackShift{guards, pop, pushes}; }
};

// (frame, current state, terminal, action variant index).
using StackEffectVisitKey = std::tuple<StackEffectFrame, uint32_t, uint32_t, uint8_t>;
using StackEffectVisiting = std::set<StackEffectVisitKey>;

// ((origin state, terminal), (state read, terminal)).
using CellRef = std::pair<uint32_t, uint32_t>;
using ReadRecord = std::pair<CellRef, CellRef>;

// Bound on the recursion path of both enumerations: hostile grammars whose
// nullable chains grow frames without repeating fail instead of recursing on.
inline constexpr size_t kMaxFrameRecursion = 256;

struct StackEffectResult {
  std::vector<GuardedStackShift> effects;  // sorted, no duplicates
  bool origin_dependent = false;
};

enum class ComposeOutcome : uint8_t { Ok, Impossible, Unsupported };

// Applies one guarded shift to `frame` in place (the frame is valid only when
// the outcome is Ok).
ComposeOutcome compose_guarded_shift_with_frame(StackEffectFrame& frame, const GuardedStackShift& shift);

// Per-origin memo of how the states at a depth below the origin split by
// their goto for a nonterminal, keyed by (depth << 32 | nonterminal): the
// groups (goto -> ascending states) and whether some state has no goto.
struct ReduceGroups {
  std::vector<std::pair<ShiftTarget, std::vector<uint32_t>>> groups;
  bool missing = false;
};

// The caches one origin's enumeration owns (one per state scan).
struct StackEffectCaches {
  DepthCache depths;
  std::unordered_map<uint64_t, ReduceGroups> groups;
};

struct ReduceFrames {
  enum class Kind : uint8_t { Frames, NoFrame, NoAnswer } kind = Kind::NoFrame;
  std::vector<StackEffectFrame> frames;  // sorted, no duplicates
  bool origin_dependent = false;
};

// One reduce of `nonterminal` popping `pop` states applied to `frame`.
ReduceFrames apply_reduce_to_frame(const GLRTable& table, const std::vector<std::vector<uint32_t>>& preds,
                                   uint32_t origin, StackEffectFrame frame, uint32_t nonterminal, uint32_t pop,
                                   StackEffectCaches& caches, UnitInlineBudget& budget);

// The effects of applying `action` at `state` for `terminal`, starting from
// `frame`; none when they cannot be expressed (cycle, accept, unsupported
// guard, unanswerable depth, recursion bound or exhausted budget).
std::optional<StackEffectResult> stack_effects_for_action(const GLRTable& table,
                                                          const std::vector<std::vector<uint32_t>>& preds,
                                                          uint32_t origin, uint32_t terminal, uint32_t state,
                                                          const Action& action, StackEffectFrame frame,
                                                          StackEffectCaches& caches, StackEffectVisiting& visiting,
                                                          std::vector<ReadRecord>& reads, UnitInlineBudget& budget);

// The suffix enumeration for one terminal over an unchanging table. `work`
// is shared by every collector of one quotient run and counts composed
// frames and branch candidates; past `max_work` every collection fails.
class SuffixEffectCollector {
 public:
  SuffixEffectCollector(const GLRTable& table, uint32_t terminal, uint64_t& work, uint64_t max_work)
      : table_(table), terminal_(terminal), work_(work), max_work_(max_work) {}

  // Appends every final frame of `state`'s action for the terminal, applied
  // on `frame` (whose top must be `state`), to `out` as a GuardedStackShift,
  // and counts the accepts met; true on failure.
  bool collect(uint32_t state, const StackEffectFrame& frame, std::vector<GuardedStackShift>& out,
               uint64_t& accepts);
  bool work_exhausted() const { return work_ > max_work_; }

 private:
  struct Entry {
    StackEffectFrame frame;
    bool accept = false;
  };
  struct Continuation {
    bool in_progress = true;
    bool failed = false;
    std::vector<Entry> entries;
  };

  const Continuation& continuation(uint32_t state, size_t depth);
  bool run(uint32_t state, const Action& action, const StackEffectFrame& frame, std::vector<Entry>& out,
           size_t depth);
  bool compose_into(const StackEffectFrame& frame, uint32_t top, std::vector<Entry>& out, size_t depth);
  const std::vector<uint32_t>& goto_sources(uint32_t nonterminal);
  bool charge(uint64_t n);

  const GLRTable& table_;
  uint32_t terminal_;
  uint64_t& work_;
  uint64_t max_work_;
  std::unordered_map<uint32_t, Continuation> memo_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> goto_sources_;
};

}  // namespace zorvane::glr
