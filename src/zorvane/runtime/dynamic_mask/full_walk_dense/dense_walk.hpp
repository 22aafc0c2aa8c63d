// The dense full-walk kernel (private to the full_walk_dense module: included
// only by its .cpp files, since it is a template over the transition table).
//
// One depth-first pass over the vocabulary trie's walk edges, like the
// configuration kernel, but with the walk state of each trie depth held in
// fixed per-depth arrays: a single memory-free branch is two integers (the
// dense lexer state and the parser node) stepped by one row read per byte;
// only when a byte completes a terminal, or when several branches are alive,
// does the walk fall back to the configuration kernel's many-branch step
// (same functions, same order of operations), so both kernels keep exactly
// the same branches and give the same mask.
//
// The mask is written positively: the output starts empty and a token's bits
// are set when its node is reached alive at an allowed token boundary. This
// equals the configuration kernel's negative mask (all tokens, minus dead
// subtrees and refused boundaries) because every original token of the
// vocabulary belongs to exactly one trie node; the entry checks that before
// choosing this kernel.
//
// Identity shortcut: when a single branch stands in a lexer state that leads
// back to itself, without matching, on every byte found below a node, every
// token below that node ends in the very same branch; the kernel then decides
// the boundary once and sets (or leaves) the whole subtree without walking it.
// It is taken only while the full-walk acceleration switch is on.
//
// What a table must provide (FullWalkLazyUnion is the instance here):
//   uint32_t intern(uint32_t coordinate)   dense id of a coordinate of
//                                          base(); kDenseDead when full
//   uint32_t coordinate(uint32_t dense)    the inverse
//   uint32_t step(uint32_t dense, uint8_t) target id | kDenseFinal when the
//                                          target matches, or kDenseDead
//   const U8Set& identity_bytes(uint32_t)  bytes that step a state to itself
//                                          without a match
//   base()                                 a FullWalkTransitionTable over the
//                                          same coordinates, for many-branch
//                                          steps and boundary questions
//   bool invalid() const                   the walk's outcome is unusable
//
// Result: true (out holds the positive mask of the trie's tokens), false
// (declined: inconsistent trie tables, the work ceiling, an invalid table
// state; the caller walks with the configuration kernel, which reports what
// it meets). Threads: one call on the caller's thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/dynamic_kernel/config_depth_stepper.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_finalizers.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_kernel.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_parser_cache.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_trie.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/runtime/dynamic_mask/full_walk_dense/lazy_union_table.hpp"

namespace zorvane::runtime::full_walk_dense {

using dynamic_kernel::FullWalkBranch;
using dynamic_kernel::FullWalkBranches;
using dynamic_kernel::FullWalkManyState;
using dynamic_kernel::FullWalkParserCache;

struct DenseWalkStats {
  uint64_t edges_stepped = 0;
  uint64_t general_steps = 0;     // bytes stepped by the many-branch step
  uint64_t identity_subtrees = 0;
  uint64_t identity_tokens = 0;
  uint64_t work = 0;
};

// Per-depth lexer slot of a depth holding a many-branch state.
inline constexpr uint32_t kManySlot = 0xFFFFFFFEu;
// Subtrees with fewer tokens are walked: the identity test costs more.
inline constexpr uint32_t kIdentityMinTokens = 4;

template <class Table>
class DenseWalk {
 public:
  DenseWalk(const DynamicMaskVocab& vocab, Table& table, FullWalkParserCache& cache,
            const Constraint& constraint, uint32_t reset, bool accelerate)
      : vocab_(vocab), table_(table), cache_(cache), constraint_(constraint), reset_(reset),
        accelerate_(accelerate) {}

  Result<bool> run(const FullWalkManyState& root, std::span<uint32_t> out, DenseWalkStats* stats) {
    const DynamicMaskTrie& trie = *vocab_.trie;
    std::fill(out.begin(), out.end(), 0u);
    out_ = out;
    many_.resize(kDepths + 1);
    if (!set_slot(0, FullWalkManyState(root))) return false;

    DenseWalkStats local;
    const auto& edges = trie.walk_edges;
    const auto& op_starts = trie.full_walk_edge_op_starts;
    const bool ops_usable = op_starts.size() == edges.size() + 1;
    uint32_t live_depth = 0;
    size_t i = 0;
    while (i < edges.size()) {
      const DynamicMaskTrieWalkEdge& e = edges[i];
      const uint32_t d = e.parent_depth;
      // The same consistency checks as the configuration kernel: a table
      // that fails them is left to that kernel, which reports it.
      if (d > live_depth || d + 1 >= kDepths || e.subtree_end <= i || e.subtree_end > edges.size() ||
          e.child >= trie.nodes.size() ||
          static_cast<size_t>(e.byte_start) + e.byte_len > trie.edge_bytes.size()) {
        return false;
      }
      bool alive = true;
      if (e.byte_len == 0) {
        copy_slot(d, d + 1);
      } else {
        const uint64_t weight = lex_[d] == kManySlot
                                    ? std::max<uint64_t>(1, dynamic_kernel::full_walk_many_state_branch_count(many_[d]))
                                    : 1;
        local.work += static_cast<uint64_t>(e.byte_len) * weight;
        if (local.work > dynamic_kernel::kFullWalkWorkCeiling) return false;
        alive = step_edge(d, std::span<const uint8_t>(trie.edge_bytes).subspan(e.byte_start, e.byte_len), local);
        ++local.edges_stepped;
      }
      if (!alive) {
        live_depth = d;
        i = e.subtree_end;
        continue;
      }
      const DynamicMaskTrieNode& child = trie.nodes[e.child];
      if (child.token_id && endpoint_allowed(d + 1)) {
        if (!set_canonical(*child.token_id)) return false;
      }
      live_depth = d + 1;
      // Identity shortcut over the child's subtree.
      if (accelerate_ && lex_[d + 1] != kManySlot && e.subtree_end > i + 1 && ops_usable &&
          child.subtree_token_end - child.subtree_token_start >= kIdentityMinTokens &&
          child.subtree_bytes.is_subset(table_.identity_bytes(lex_[d + 1]))) {
        local.work += op_starts[e.subtree_end] - op_starts[i + 1];
        if (local.work > dynamic_kernel::kFullWalkWorkCeiling) return false;
        ++local.identity_subtrees;
        if (endpoint_allowed(d + 1)) {
          const auto tokens = vocab_.subtree_original_tokens_of(e.child);
          local.identity_tokens += tokens.size();
          for (uint32_t t : tokens) dynamic_kernel::mask_set_token(out_, t);
        }
        i = e.subtree_end;
        continue;
      }
      ++i;
    }
    if (table_.invalid()) return false;
    if (stats) *stats = local;
    return true;
  }

 private:
  static constexpr uint32_t kDepths = 256;

  // Puts a many-branch state into depth d's slot: one memory-free branch
  // becomes the dense single slot. false: the table could not name it.
  bool set_slot(uint32_t d, FullWalkManyState state) {
    if (auto* b = std::get_if<FullWalkBranches>(&state); b && b->list.size() == 1 && !b->list[0].prune_memories) {
      const uint32_t s = table_.intern(b->list[0].lexer_state);
      if (s == kDenseDead) return false;
      lex_[d] = s;
      node_[d] = b->list[0].parser_node;
      return true;
    }
    lex_[d] = kManySlot;
    many_[d] = std::move(state);
    return true;
  }

  void copy_slot(uint32_t from, uint32_t to) {
    lex_[to] = lex_[from];
    node_[to] = node_[from];
    if (lex_[from] == kManySlot) many_[to] = many_[from];
  }

  // Steps depth d's state by the label into depth d + 1; false: dead.
  bool step_edge(uint32_t d, std::span<const uint8_t> label, DenseWalkStats& stats) {
    size_t k = 0;
    FullWalkManyState state;
    if (lex_[d] != kManySlot) {
      uint32_t s = lex_[d];
      for (; k < label.size(); ++k) {
        const uint32_t e = table_.step(s, label[k]);
        if (e == kDenseDead) return false;
        if (e & kDenseFinal) break;
        s = e;
      }
      if (k == label.size()) {
        lex_[d + 1] = s;
        node_[d + 1] = node_[d];
        return true;
      }
      dynamic_kernel::FullWalkBranchList one;
      one.push_back(FullWalkBranch{table_.coordinate(s), node_[d], std::nullopt});
      state = FullWalkBranches{std::move(one)};
    } else {
      state = many_[d];
    }
    // The configuration kernel's byte loop, from byte k on.
    auto& base = table_.base();
    for (; k < label.size(); ++k) {
      const uint8_t b = label[k];
      ++stats.general_steps;
      if (auto* branches = std::get_if<FullWalkBranches>(&state);
          branches && branches->list.size() == 1 && !branches->list[0].prune_memories) {
        const dynamic_kernel::FullWalkCell cell = base.cell(branches->list[0].lexer_state, b);
        if (cell.target == dynamic_kernel::kNoCellTarget) return false;
        if (!cell.finalizer) {
          branches->list[0].lexer_state = cell.target;
          continue;
        }
      }
      state = dynamic_kernel::full_walk_step_many_state(state, b, reset_, base, cache_, constraint_);
      dynamic_kernel::unite_split_branches(state, cache_);
      if (dynamic_kernel::full_walk_many_state_branch_count(state) == 0) return false;
    }
    return set_slot(d + 1, std::move(state));
  }

  bool branch_endpoint(uint32_t coordinate, uint32_t node) {
    if (coordinate == reset_) return true;
    const auto& restart = cache_.node(node).restart_state;
    if (restart && *restart == coordinate) return true;
    return cache_.token_boundary_allowed_hot(constraint_, table_.base(), coordinate, node);
  }

  bool endpoint_allowed(uint32_t d) {
    if (lex_[d] != kManySlot) {
      const uint32_t s = lex_[d];
      const uint32_t p = node_[d];
      const uint32_t c = table_.coordinate(s);
      if (c == reset_) return true;
      const auto& restart = cache_.node(p).restart_state;
      if (restart && *restart == c) return true;
      // The parser cache memoises this answer for good; the copy here only
      // saves its lookup.
      if (p >= boundary_.size()) boundary_.resize(static_cast<size_t>(p) + 1);
      if (boundary_[p].size() <= s) boundary_[p].resize(static_cast<size_t>(s) + 1, 0);
      if (const uint8_t v = boundary_[p][s]; v != 0) return v == 2;
      const bool allowed = cache_.token_boundary_allowed_hot(constraint_, table_.base(), c, p);
      boundary_[p][s] = allowed ? 2 : 1;
      return allowed;
    }
    for (const FullWalkBranch& b : dynamic_kernel::full_walk_many_state_branches(many_[d])) {
      if (branch_endpoint(b.lexer_state, b.parser_node)) return true;
    }
    return false;
  }

  // Sets the original tokens of canonical token c; false when the tables
  // disagree (the configuration kernel then reports them).
  bool set_canonical(uint32_t c) {
    const auto& offsets = *vocab_.canonical_original_token_offsets;
    const auto& originals = *vocab_.canonical_original_tokens;
    if (static_cast<size_t>(c) + 1 >= offsets.size() || offsets[c] > offsets[c + 1] ||
        offsets[c + 1] > originals.size()) {
      return false;
    }
    for (uint32_t i = offsets[c]; i < offsets[c + 1]; ++i) dynamic_kernel::mask_set_token(out_, originals[i]);
    return true;
  }

  const DynamicMaskVocab& vocab_;
  Table& table_;
  FullWalkParserCache& cache_;
  const Constraint& constraint_;
  uint32_t reset_;
  bool accelerate_;
  std::span<uint32_t> out_;
  std::array<uint32_t, kDepths + 1> lex_{};
  std::array<uint32_t, kDepths + 1> node_{};
  std::vector<FullWalkManyState> many_;
  std::vector<std::vector<uint8_t>> boundary_;
};

}  // namespace zorvane::runtime::full_walk_dense
