// Finalisers and branch operations of the configuration walk. When a byte
// brings a branch's lexer state into a state that matches terminals, the
// token may go on inside the terminal (the continuing branch: same state,
// same parser node) and each matched terminal may end here (a restart
// branch: the parser node advanced by the terminal, the lexer restarted in
// the child's restart state). These operations build that successor set
// without duplicates, attach the prune memories of the longest-match rule,
// and report the result by size (One, Two, Many) so the kernel can stay on
// its one- and two-branch lanes. They also unite memory-free branches on one
// parser node into one lexer configuration (projection unions, memoised per
// walk, failed unions included).
//
// Generic over the walk's transition table T; everything is borrowed from
// one kernel call on the caller's thread. Nothing here reports an error:
// budget failures are latched by the table (every later cell answers no
// transition) and reported by the kernel.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/virtual_restore/virtual_coordinate_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_branches.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_config_transitions.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_parser_cache.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_prune_guard.hpp"

namespace zorvane::runtime::dynamic_kernel {

// ---- results

struct FinalizerOne {
  FullWalkBranch branch;
};
struct FinalizerTwo {
  FullWalkBranch first, second;
};
struct FinalizerMany {
  FullWalkBranchList list;  // three or more (or an empty list handed back unclassified)
};
using FullWalkFinalizerBranches = std::variant<FinalizerOne, FinalizerTwo, FinalizerMany>;

using WalkPair = std::pair<uint32_t, uint32_t>;  // (lexer state, parser node)
struct TwoStepDead {};
struct TwoStepOne {
  WalkPair branch;
};
struct TwoStepTwo {
  WalkPair first, second;
};
struct TwoStepMany {
  FullWalkBranchList list;
};
using FullWalkTwoStep = std::variant<TwoStepDead, TwoStepOne, TwoStepTwo, TwoStepMany>;

// Projection memos: (smaller, larger) and an ascending triple -> the union
// (absent when the table could not unite them).
using FullWalkPairMemo = absl::flat_hash_map<std::pair<uint32_t, uint32_t>, std::optional<uint32_t>>;
using FullWalkTripleMemo = absl::flat_hash_map<std::array<uint32_t, 3>, std::optional<uint32_t>>;

// ---- operations

// One branch, two, or many; an empty list is a broken invariant.
FullWalkFinalizerBranches full_walk_classify_finalizer_branches(FullWalkBranchList list);

// The restart branch of one matched terminal: (restart state, child node),
// none when the parser rejects the terminal. The ignore terminal keeps the
// parser node.
template <FullWalkTransitionTable T>
ResetPairs full_walk_terminal_reset_branches(uint32_t terminal, uint32_t parser, uint32_t reset_state,
                                             T& table, FullWalkParserCache& cache,
                                             const Constraint& constraint) {
  if (auto scoped = table.scoped_reset_branches(cache, constraint, terminal, parser)) return *scoped;
  ResetPairs out;
  const uint32_t child = cache.advance(constraint, parser, terminal);
  if (child == kWalkNone) return out;
  out.emplace_back(cache.initial_lexer(constraint, table, reset_state, child), child);
  return out;
}

// Successor branches of one branch whose new lexer state `state` matches a
// terminal: restart branches by terminal order, then the continuing branch.
template <FullWalkTransitionTable T>
FullWalkFinalizerBranches full_walk_scalar_finalizer(uint32_t state, uint32_t parser, uint32_t reset_state,
                                                     T& table, FullWalkParserCache& cache,
                                                     const Constraint& constraint) {
  const SmallTerminals matched = table.matched_terminals(state);
  FullWalkBranchList list;
  const bool single = matched.size() == 1;
  for (uint32_t t : matched) {
    // One terminal: an obligation only when it can keep matching; several:
    // each gets its obligation without that test. The ignore terminal gets
    // one too: inside a token the commit takes its longest match like any
    // other terminal's (" f" of [ f]+ is whitespace, so " false" must not
    // split after the space).
    FullWalkPruneMemories memories;
    if (!single || table.single_finalizer_continues(state)) {
      memories = FullWalkPruneGuard::remember_terminal_match(std::nullopt, table, state, t);
    }
    for (const auto& [restart, child] :
         full_walk_terminal_reset_branches(t, parser, reset_state, table, cache, constraint)) {
      full_walk_push_unique(list, FullWalkBranch{restart, child, memories});
    }
  }
  if (table.token_boundary_allowed(cache, constraint, state, parser)) {
    full_walk_push_unique(list, FullWalkBranch{state, parser, std::nullopt});
  }
  if (list.empty()) return FinalizerMany{std::move(list)};
  return full_walk_classify_finalizer_branches(std::move(list));
}

// One byte step of a two-branch state in which a branch reached a finaliser.
template <FullWalkTransitionTable T>
FullWalkTwoStep full_walk_step_two_finalizing(WalkPair first, WalkPair second, uint32_t next_first,
                                              bool first_final, uint32_t next_second, bool second_final,
                                              uint32_t reset_state, T& table, FullWalkParserCache& cache,
                                              const Constraint& constraint) {
  FullWalkBranchList list;
  auto add = [&](uint32_t next, bool final, uint32_t parser) {
    if (next == kWalkNone) return;
    if (!final) {
      full_walk_push_unique(list, FullWalkBranch{next, parser, std::nullopt});
      return;
    }
    FullWalkFinalizerBranches r = full_walk_scalar_finalizer(next, parser, reset_state, table, cache, constraint);
    if (auto* one = std::get_if<FinalizerOne>(&r)) {
      full_walk_push_unique(list, std::move(one->branch));
    } else if (auto* two = std::get_if<FinalizerTwo>(&r)) {
      full_walk_push_unique(list, std::move(two->first));
      full_walk_push_unique(list, std::move(two->second));
    } else {
      for (FullWalkBranch& b : std::get<FinalizerMany>(r).list) full_walk_push_unique(list, std::move(b));
    }
  };
  add(next_first, first_final, first.second);
  add(next_second, second_final, second.second);
  if (list.empty()) return TwoStepDead{};
  if (list.size() == 1 && !list[0].prune_memories) return TwoStepOne{{list[0].lexer_state, list[0].parser_node}};
  if (list.size() == 2 && !list[0].prune_memories && !list[1].prune_memories) {
    return TwoStepTwo{{list[0].lexer_state, list[0].parser_node}, {list[1].lexer_state, list[1].parser_node}};
  }
  return TwoStepMany{std::move(list)};
}

template <FullWalkTransitionTable T>
std::optional<uint32_t> full_walk_projection_union_two(T& table, FullWalkPairMemo& memo, uint32_t a, uint32_t b) {
  const std::pair<uint32_t, uint32_t> key{std::min(a, b), std::max(a, b)};
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  const uint32_t states[2] = {key.first, key.second};
  const std::optional<uint32_t> u = table.merge_states(states);
  memo.emplace(key, u);
  return u;
}

template <FullWalkTransitionTable T>
std::optional<uint32_t> full_walk_projection_union_three(T& table, FullWalkTripleMemo& memo, uint32_t a,
                                                         uint32_t b, uint32_t c) {
  std::array<uint32_t, 3> key{a, b, c};
  std::sort(key.begin(), key.end());
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  const std::optional<uint32_t> u = table.merge_states(key);
  memo.emplace(key, u);
  return u;
}

// One (union, node) for two or more memory-free branches on one parser node.
template <FullWalkTransitionTable T>
std::optional<WalkPair> full_walk_merge_branches_same_parser(T& table, FullWalkPairMemo& pair_memo,
                                                             FullWalkTripleMemo& triple_memo,
                                                             const FullWalkBranchList& list) {
  if (list.size() < 2) return std::nullopt;
  for (const FullWalkBranch& b : list) {
    if (b.prune_memories || b.parser_node != list[0].parser_node) return std::nullopt;
  }
  std::optional<uint32_t> u;
  if (list.size() == 2) {
    u = full_walk_projection_union_two(table, pair_memo, list[0].lexer_state, list[1].lexer_state);
  } else if (list.size() == 3) {
    u = full_walk_projection_union_three(table, triple_memo, list[0].lexer_state, list[1].lexer_state,
                                         list[2].lexer_state);
  } else {
    absl::InlinedVector<uint32_t, 8> states;
    for (const FullWalkBranch& b : list) states.push_back(b.lexer_state);
    u = table.merge_states(states);
  }
  if (!u) return std::nullopt;
  return WalkPair{*u, list[0].parser_node};
}

// ---- many-branch stepping

// Steps one branch's prune memories by a byte. false: the branch is pruned
// (a watched terminal completed again, so this split was not the longest
// match). Memories that can no longer complete their terminal are dropped;
// when none is left the list becomes absent.
template <FullWalkTransitionTable T>
bool full_walk_step_prune_memories(FullWalkPruneMemories& memories, uint8_t byte, T& table) {
  if (!memories) return true;
  FullWalkPruneMemoryList next;
  for (const FullWalkPruneMemory& m : *memories) {
    if (const auto* virtual_memory = std::get_if<FullWalkVirtualResidualMemory>(&m)) {
      // Stepped inside the owner runtime, without materialising lexer states.
      // Tables without a scan cache have no virtual runtimes, so no such
      // memory can come from them: dropping it is the only answer there.
      if constexpr (!requires { table.cache(); }) {
        (void)virtual_memory;
        continue;
      } else {
        const lexer::Tokenizer& tok = table.cache().tokenizer();
        const auto stepped = lexer::virtual_residual_direct_coordinate_step(tok, virtual_memory->coordinate, byte);
        if (!stepped) continue;
        if (stepped->completes) return false;
        if (lexer::virtual_residual_direct_coordinate_has_future(tok, stepped->next) != true) continue;
        FullWalkPruneMemory kept = FullWalkVirtualResidualMemory{virtual_memory->terminal, stepped->next};
        if (!detail::contains_memory(next, kept)) next.push_back(std::move(kept));
        continue;
      }
    }
    // Terminal-residual memories come only from the first-match walk over a
    // terminal's residual rows, which this kernel does not take.
    const auto* lexer_memory = std::get_if<FullWalkLexerMemory>(&m);
    ZORVANE_ASSERT(lexer_memory != nullptr, "prune memory of kind {} has no stepping in this walk", m.index());
    const uint32_t t = lexer_memory->terminal;
    const FullWalkCell cell = table.cell(lexer_memory->coordinate, byte);
    if (cell.target == kNoCellTarget) continue;
    const SmallTerminals matched = table.matched_terminals(cell.target);
    if (std::find(matched.begin(), matched.end(), t) != matched.end()) return false;
    if (auto coords = table.direct_prune_coordinates(cell.target, t)) {
      for (const auto& c : *coords) {
        FullWalkPruneMemory v = FullWalkVirtualResidualMemory{t, c};
        if (!detail::contains_memory(next, v)) next.push_back(std::move(v));
      }
      continue;
    }
    if (!table.future_contains(cell.target, t)) continue;
    FullWalkPruneMemory kept = FullWalkLexerMemory{cell.target, t};
    if (!detail::contains_memory(next, kept)) next.push_back(std::move(kept));
  }
  if (next.empty()) {
    memories.reset();
  } else {
    memories = std::move(next);
  }
  return true;
}

// The successors of a branch list on one byte: per input branch, its
// restart branches by terminal order, then its continuing branch.
template <FullWalkTransitionTable T>
FullWalkBranchList full_walk_step_many(const FullWalkBranchList& list, uint8_t byte, uint32_t reset_state,
                                       T& table, FullWalkParserCache& cache, const Constraint& constraint) {
  FullWalkBranchList out;
  for (const FullWalkBranch& input : list) {
    FullWalkPruneMemories memories = input.prune_memories;
    if (!full_walk_step_prune_memories(memories, byte, table)) continue;
    const FullWalkCell cell = table.cell(input.lexer_state, byte);
    if (cell.target == kNoCellTarget) continue;
    const uint32_t next = cell.target;
    for (uint32_t t : table.matched_terminals(next)) {
      // The ignore terminal is remembered too (see full_walk_scalar_finalizer):
      // its restart must die when the whitespace run goes on in this token.
      const FullWalkPruneMemories for_t = FullWalkPruneGuard::remember_terminal_match(memories, table, next, t);
      for (const auto& [restart, child] :
           full_walk_terminal_reset_branches(t, input.parser_node, reset_state, table, cache, constraint)) {
        full_walk_push_unique(out, FullWalkBranch{restart, child, for_t});
      }
    }
    full_walk_push_unique(out, FullWalkBranch{next, input.parser_node, std::move(memories)});
  }
  return out;
}

// The canonical successor of a many-branch state; an empty `Branches` list
// means every branch died.
template <FullWalkTransitionTable T>
FullWalkManyState full_walk_step_many_state(const FullWalkManyState& state, uint8_t byte, uint32_t reset_state,
                                            T& table, FullWalkParserCache& cache, const Constraint& constraint) {
  if (const auto* triple = std::get_if<FullWalkSameParserTriple>(&state)) {
    std::array<FullWalkCell, 3> cells;
    for (size_t i = 0; i < 3; ++i) cells[i] = table.cell(triple->lexer_states[i], byte);
    const bool plain = std::all_of(cells.begin(), cells.end(), [](const FullWalkCell& c) {
      return !c.finalizer && c.target != kNoCellTarget;
    });
    if (plain && cells[0].target != cells[1].target && cells[0].target != cells[2].target &&
        cells[1].target != cells[2].target) {
      return FullWalkSameParserTriple{{cells[0].target, cells[1].target, cells[2].target}, triple->parser_node};
    }
  }
  return full_walk_many_state_from_branches(
      full_walk_step_many(full_walk_many_state_branches(state), byte, reset_state, table, cache, constraint));
}

}  // namespace zorvane::runtime::dynamic_kernel
