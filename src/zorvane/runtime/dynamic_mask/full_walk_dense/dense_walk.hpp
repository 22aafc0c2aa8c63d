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
// Master walk (dense_master.hpp): with a master, the output starts from the
// master's admitted words and the walk goes over the master slice trie,
// skipping each root partition the master covers (its tokens are in those
// words already); the other partitions are walked as usual.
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
#include <bit>
#include <memory>
#include <optional>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/dynamic_kernel/config_depth_stepper.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_finalizers.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_kernel.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_parser_cache.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_trie.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/runtime/dynamic_mask/full_walk_dense/dense_edge_summary.hpp"
#include "zorvane/runtime/dynamic_mask/full_walk_dense/dense_master.hpp"
#include "zorvane/runtime/dynamic_mask/full_walk_dense/lazy_union_table.hpp"

namespace zorvane::runtime::full_walk_dense {

using dynamic_kernel::FullWalkBranch;
using dynamic_kernel::FullWalkBranches;
using dynamic_kernel::FullWalkManyState;
using dynamic_kernel::FullWalkParserCache;

struct DenseWalkStats {
  uint64_t edges_visited = 0;
  uint64_t edges_stepped = 0;
  uint64_t identity_ops = 0;
  uint64_t general_steps = 0;     // bytes stepped by the many-branch step
  uint64_t identity_subtrees = 0;
  uint64_t identity_tokens = 0;
  uint64_t master_skipped_partitions = 0;
  uint64_t work = 0;
};

// Per-depth lexer slot of a depth holding a many-branch state (its parser
// slot then holds the state's handle).
inline constexpr uint32_t kManySlot = 0xFFFFFFFDu;

// A walk value: a single memory-free branch (dense lexer state, parser
// node), or kManySlot with the handle of an interned many-branch state, or
// kDenseDead.
struct DenseWalkValue {
  uint32_t lex = kDenseDead;
  uint32_t node = 0;
};

// The walk's growing scratch (interned many-branch states with their branch
// counts, the step memo, the boundary verdicts). Its contents belong to one
// call (they name the call's parser nodes); only the allocations are reused
// when the caller keeps it between calls.
struct DenseWalkScratch {
  std::vector<FullWalkManyState> states;
  std::vector<uint32_t> counts;
  absl::flat_hash_map<FullWalkManyState, uint32_t, dynamic_kernel::FullWalkManyStateHash> handles;
  absl::flat_hash_map<uint64_t, DenseWalkValue> memo;
  std::vector<std::vector<uint8_t>> boundary;

  void clear() {
    states.clear();
    counts.clear();
    handles.clear();
    memo.clear();
    for (auto& row : boundary) row.clear();
  }
};

template <class Table>
class DenseWalk {
 public:
  // `summary`: the trie's edge summary, or null to read the trie's nodes.
  // `scratch` is cleared here.
  DenseWalk(const DynamicMaskVocab& vocab, Table& table, FullWalkParserCache& cache,
            const Constraint& constraint, uint32_t reset, bool accelerate, const DenseEdgeSummary* summary,
            DenseWalkScratch& scratch)
      : vocab_(vocab), table_(table), cache_(cache), constraint_(constraint), reset_(reset),
        accelerate_(accelerate), summary_(summary), states_(scratch.states), counts_(scratch.counts),
        handles_(scratch.handles), memo_(scratch.memo), boundary_(scratch.boundary) {
    scratch.clear();
  }

  // Walks the master slice trie from the master's admitted words instead of
  // the vocabulary's trie (call before `run`; the summary must then be null).
  void use_master(const DenseMaster& master) { master_ = master; }

  Result<bool> run(const FullWalkManyState& root, std::span<uint32_t> out, DenseWalkStats* stats) {
    const DynamicMaskTrie& trie = master_ ? *master_->trie->trie : *vocab_.trie;
    std::fill(out.begin(), out.end(), 0u);
    if (master_) {
      const auto& words = *master_->admitted_words;
      std::copy_n(words.begin(), std::min(words.size(), out.size()), out.begin());
      if (summary_) return false;
    }
    out_ = out;
    if (!set_slot(0, FullWalkManyState(root))) return false;

    DenseWalkStats local;
    const auto& edges = trie.walk_edges;
    const auto& op_starts = trie.full_walk_edge_op_starts;
    const bool ops_usable = op_starts.size() == edges.size() + 1;
    uint32_t live_depth = 0;
    size_t root_partition = 0;
    size_t i = 0;
    while (i < edges.size()) {
      const DynamicMaskTrieWalkEdge& e = edges[i];
      ++local.edges_visited;
      const uint32_t d = e.parent_depth;
      if (master_ && d == 0) {
        const auto& classes = trie.root_layout_classes;
        if (root_partition < classes.size() && master_covers(classes[root_partition++])) {
          if (e.subtree_end <= i || e.subtree_end > edges.size()) return false;
          ++local.master_skipped_partitions;
          i = e.subtree_end;
          continue;
        }
      }
      // The same consistency checks as the configuration kernel: a table
      // that fails them is left to that kernel, which reports it.
      if (d > live_depth || d + 1 >= kDepths || e.subtree_end <= i || e.subtree_end > edges.size() ||
          e.child >= trie.nodes.size() ||
          static_cast<size_t>(e.byte_start) + e.byte_len > trie.edge_bytes.size()) {
        return false;
      }
      bool alive = true;
      if (e.byte_len == 0) {
        lex_[d + 1] = lex_[d];
        node_[d + 1] = node_[d];
      } else {
        const uint64_t weight = lex_[d] == kManySlot ? std::max<uint64_t>(1, counts_[node_[d]]) : 1;
        local.work += static_cast<uint64_t>(e.byte_len) * weight;
        if (local.work > dynamic_kernel::kFullWalkWorkCeiling) return false;
        alive = step_edge(d, std::span<const uint8_t>(trie.edge_bytes).subspan(e.byte_start, e.byte_len), local);
        if (failed_) return false;
        ++local.edges_stepped;
      }
      if (!alive) {
        live_depth = d;
        i = e.subtree_end;
        continue;
      }
      uint32_t token = kNoEdgeToken;
      const U8Set* below = nullptr;
      if (summary_) {
        const uint64_t x = summary_->edges[i];
        token = static_cast<uint32_t>(x);
        const uint32_t set = static_cast<uint32_t>(x >> 32);
        if (set != kNoEdgeSet) below = &summary_->sets[set];
      } else {
        const DynamicMaskTrieNode& child = trie.nodes[e.child];
        if (child.token_id) token = *child.token_id;
        if (child.subtree_token_end - child.subtree_token_start >= kIdentityMinTokens) below = &child.subtree_bytes;
      }
      if (token != kNoEdgeToken && endpoint_allowed(d + 1)) {
        if (summary_ && (token & kSoleOriginal)) {
          dynamic_kernel::mask_set_token(out_, token & ~kSoleOriginal);
        } else if (!set_canonical(token)) {
          return false;
        }
      }
      live_depth = d + 1;
      // Identity shortcut over the child's subtree.
      if (accelerate_ && below && lex_[d + 1] != kManySlot && e.subtree_end > i + 1 && ops_usable &&
          below->is_subset(table_.identity_bytes(lex_[d + 1]))) {
        local.work += op_starts[e.subtree_end] - op_starts[i + 1];
        local.identity_ops += op_starts[e.subtree_end] - op_starts[i + 1];
        if (local.work > dynamic_kernel::kFullWalkWorkCeiling) return false;
        ++local.identity_subtrees;
        if (endpoint_allowed(d + 1)) {
          std::span<const uint32_t> tokens;
          if (summary_) {
            tokens = std::span<const uint32_t>(*vocab_.subtree_original_tokens)
                         .subspan(summary_->ranges[i].first, summary_->ranges[i].second - summary_->ranges[i].first);
          } else if (master_) {
            if (!slice_subtree_tokens(trie, e.child, tokens)) return false;
          } else {
            tokens = vocab_.subtree_original_tokens_of(e.child);
          }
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

  // Whether the master covers a root partition of the master slice trie
  // (class: the radius its tokens need in bits 0-14, bit 15 whitespace).
  bool master_covers(uint16_t partition_class) const {
    const uint32_t r = partition_class & 0x7FFFu;
    const bool white = (partition_class & 0x8000u) != 0;
    if (r != 0) return r <= master_->radius || (white && master_->whitespace);
    return white && master_->whitespace;
  }

  // The original tokens under a node of the master slice trie; false when the
  // slice's tables disagree with its trie.
  bool slice_subtree_tokens(const DynamicMaskTrie& trie, uint32_t node, std::span<const uint32_t>& tokens) const {
    const DynamicMaskSliceTrie& slice = *master_->trie;
    if (!slice.subtree_original_token_offsets || !slice.subtree_original_tokens || node >= trie.nodes.size()) {
      return false;
    }
    const auto& offsets = *slice.subtree_original_token_offsets;
    const DynamicMaskTrieNode& n = trie.nodes[node];
    if (n.subtree_token_start > n.subtree_token_end || n.subtree_token_end >= offsets.size()) return false;
    const uint32_t a = offsets[n.subtree_token_start];
    const uint32_t b = offsets[n.subtree_token_end];
    if (a > b || b > slice.subtree_original_tokens->size()) return false;
    tokens = std::span<const uint32_t>(*slice.subtree_original_tokens).subspan(a, b - a);
    return true;
  }

  using Value = DenseWalkValue;

  // The value of a many-branch state: one memory-free branch becomes the
  // dense single value; anything else is interned. Values are compared by
  // handle, so equal states get one memo row.
  Value value_of(FullWalkManyState state) {
    if (dynamic_kernel::full_walk_many_state_branch_count(state) == 0) return Value{};
    if (auto* b = std::get_if<FullWalkBranches>(&state); b && b->list.size() == 1 && !b->list[0].prune_memories) {
      const uint32_t s = table_.intern(b->list[0].lexer_state);
      if (s == kDenseDead) {
        failed_ = true;
        return Value{};
      }
      return Value{s, b->list[0].parser_node};
    }
    auto [it, fresh] = handles_.try_emplace(state, static_cast<uint32_t>(states_.size()));
    if (fresh) {
      counts_.push_back(static_cast<uint32_t>(dynamic_kernel::full_walk_many_state_branch_count(state)));
      states_.push_back(std::move(state));
    }
    return Value{kManySlot, it->second};
  }

  bool set_slot(uint32_t d, FullWalkManyState state) {
    const Value v = value_of(std::move(state));
    if (v.lex == kDenseDead) return false;
    lex_[d] = v.lex;
    node_[d] = v.node;
    return true;
  }

  // The configuration kernel's step of one byte (its single-branch cell
  // step, else the many-branch step and the union of split branches),
  // memoised per (value, byte): both are pure functions of the state, the
  // byte, and the table's and parser cache's answers, which never change
  // within a walk.
  Value step_general(Value v, uint8_t b, DenseWalkStats& stats) {
    const bool many = v.lex == kManySlot;
    const uint64_t key = many ? (uint64_t{1} << 63) | (uint64_t{v.node} << 8) | b
                              : (uint64_t{v.lex} << 40) | (uint64_t{v.node} << 8) | b;
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    ++stats.general_steps;
    FullWalkManyState state;
    if (many) {
      state = states_[v.node];
    } else {
      dynamic_kernel::FullWalkBranchList one;
      one.push_back(FullWalkBranch{table_.coordinate(v.lex), v.node, std::nullopt});
      state = FullWalkBranches{std::move(one)};
    }
    auto& base = table_.base();
    Value next;
    bool done = false;
    if (auto* branches = std::get_if<FullWalkBranches>(&state);
        branches && branches->list.size() == 1 && !branches->list[0].prune_memories) {
      const dynamic_kernel::FullWalkCell cell = base.cell(branches->list[0].lexer_state, b);
      if (cell.target == dynamic_kernel::kNoCellTarget) {
        done = true;  // dead
      } else if (!cell.finalizer) {
        branches->list[0].lexer_state = cell.target;
        next = value_of(std::move(state));
        done = true;
      }
    }
    if (!done) {
      state = dynamic_kernel::full_walk_step_many_state(state, b, reset_, base, cache_, constraint_);
      dynamic_kernel::unite_split_branches(state, cache_);
      next = value_of(std::move(state));
    }
    memo_.emplace(key, next);
    return next;
  }

  // Steps depth d's value by the label into depth d + 1; false: dead.
  bool step_edge(uint32_t d, std::span<const uint8_t> label, DenseWalkStats& stats) {
    Value v{lex_[d], node_[d]};
    for (const uint8_t b : label) {
      if (v.lex != kManySlot) {
        const uint32_t e = table_.step(v.lex, b);
        if (e == kDenseDead) return false;
        if (!(e & kDenseFinal)) {
          v.lex = e;
          continue;
        }
      }
      v = step_general(v, b, stats);
      if (v.lex == kDenseDead) return false;
    }
    lex_[d + 1] = v.lex;
    node_[d + 1] = v.node;
    return true;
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
      // Consecutive edges mostly end in the same branch (a string's content
      // loops on one lexer state): the answer of the last one is reused.
      if (s == last_lex_ && p == last_node_) return last_allowed_;
      const bool allowed = single_endpoint_allowed(s, p);
      last_lex_ = s;
      last_node_ = p;
      last_allowed_ = allowed;
      return allowed;
    }
    const FullWalkManyState& state = states_[node_[d]];
    if (const auto* triple = std::get_if<dynamic_kernel::FullWalkSameParserTriple>(&state)) {
      for (uint32_t lexer : triple->lexer_states) {
        if (branch_endpoint(lexer, triple->parser_node)) return true;
      }
      return false;
    }
    for (const FullWalkBranch& b : std::get<FullWalkBranches>(state).list) {
      if (branch_endpoint(b.lexer_state, b.parser_node)) return true;
    }
    return false;
  }

  // Whether a single memory-free branch (dense lexer state s, parser node p)
  // may end a token here.
  bool single_endpoint_allowed(uint32_t s, uint32_t p) {
    {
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
  const DenseEdgeSummary* summary_;
  std::optional<DenseMaster> master_;
  std::span<uint32_t> out_;
  std::array<uint32_t, kDepths + 1> lex_{};
  std::array<uint32_t, kDepths + 1> node_{};
  // The scratch's parts (see DenseWalkScratch).
  std::vector<FullWalkManyState>& states_;
  std::vector<uint32_t>& counts_;
  absl::flat_hash_map<FullWalkManyState, uint32_t, dynamic_kernel::FullWalkManyStateHash>& handles_;
  absl::flat_hash_map<uint64_t, Value>& memo_;
  std::vector<std::vector<uint8_t>>& boundary_;
  bool failed_ = false;
  // The last single-branch boundary answer (see endpoint_allowed).
  uint32_t last_lex_ = kDenseDead;
  uint32_t last_node_ = 0;
  bool last_allowed_ = false;
};

}  // namespace zorvane::runtime::full_walk_dense
