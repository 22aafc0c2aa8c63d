// The advance's modes and strategies, shared by the entry points, the
// profiled twin, the admission engine and tests:
//   deterministic mode      runs the LR automaton on a virtual stack until
//                           the terminal is shifted, rebuilding the graph's
//                           top only when a reduction crosses the floor;
//   nondeterministic mode   passes over the whole graph: group by top state,
//                           apply each action, collect shifted stacks in the
//                           result and reduced ones in the next pass;
//   frontier strategies     pure shifts over several tops, a bounded chain of
//                           deterministic reductions, a small reduce fan-out
//                           that ends in one graph.
// Strategies are decline-or-answer: absent means "not applicable", never "no
// stack survives". `prof` is null on the plain road; the profiled road runs
// the same code with a profile attached.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/glr/parser/advance_profile.hpp"
#include "zorvane/glr/parser/stack_effects.hpp"
#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::glr {

// The outcome of one deterministic branch; `done`: the terminal was consumed.
struct AdvancedBranch {
  std::variant<ParserGSS, VirtualStack> stacks;
  bool done = false;
  ParserGSS into_gss() &&;
};

struct ReduceBranch {
  ParserGSS stacks;
  uint32_t target = 0;
  bool replace = false;
};

// Largest number of reductions (deterministic loop) or passes
// (nondeterministic mode) one advance may take before it is stopped as a
// resource limit: a table whose reductions cycle without shifting would
// otherwise never return.
uint64_t reduction_step_limit(const GLRTable& table, const ParserGSS& stacks);

// Whether a Shift replaces the top in (state, terminal): not at a forwarded
// pair, where a replacing shift pushes its target.
bool shift_replaces(const GLRTable& table, uint32_t state, uint32_t terminal, const action::Shift& s);
const Action* action_of(const GLRTable& table, uint32_t state, uint32_t terminal);
const ShiftTarget* goto_of(const GLRTable& table, uint32_t state, uint32_t nonterminal);

bool advance_deterministically(const GLRTable& table, ParserGSS& stacks, uint32_t terminal,
                               AdvanceProfile* prof = nullptr);
AdvancedBranch advance_deterministically_from_vstack_raw(const GLRTable& table, VirtualStack v,
                                                         uint32_t terminal,
                                                         AdvanceProfile* prof = nullptr);
std::optional<ParserGSS> advance_split_from_vstack(const GLRTable& table, const VirtualStack& v,
                                                   uint32_t terminal,
                                                   const std::optional<ShiftTarget>& shift,
                                                   std::span<const ReduceEntry> reduces,
                                                   AdvanceProfile* prof = nullptr);
AdvancedBranch advance_reduce_branch(const GLRTable& table, ParserGSS stacks, uint32_t target,
                                     bool replace, uint32_t terminal,
                                     AdvanceProfile* prof = nullptr);
std::optional<VirtualStack> single_concrete_path_as_vstack(const ParserGSS& stacks);
ParserGSS rebuild_floor_cross_from_shifts(ParserGSS stacks, std::span<const PureShift> shifts);

ParserGSS advance_nondeterministically(const GLRTable& table, ParserGSS stacks, uint32_t terminal,
                                       AdvanceProfile* prof = nullptr);
std::vector<std::pair<uint32_t, ParserGSS>> reduce_sources_from_isolated(const ParserGSS& stacks,
                                                                         size_t length);
std::vector<ReduceBranch> reduce_branches_from_isolated(const GLRTable& table,
                                                        const ParserGSS& stacks,
                                                        uint32_t nonterminal, size_t length);
std::optional<ParserGSS> try_collapse_small_reduce_fanout(const GLRTable& table,
                                                          const ParserGSS& stacks,
                                                          uint32_t terminal);
std::optional<ParserGSS> advance_pure_frontier_shifts(const GLRTable& table,
                                                      const ParserGSS& stacks, uint32_t terminal);
std::optional<ParserGSS> try_advance_uniform_deterministic_frontier(const GLRTable& table,
                                                                    const ParserGSS& stacks,
                                                                    uint32_t terminal);
ParserGSS advance_stacks_core_profiled(const GLRTable& table, ParserGSS stacks, uint32_t terminal,
                                       AdvanceProfile* prof);

}  // namespace zorvane::glr
