// The walk's parser cache: every distinct parser position a walk reaches
// (the roots' parser stacks and each child reached by advancing a node by a
// terminal) is a numbered parser node. Per node it keeps the terminals the
// parser admits (built lazily), the lexer restart state narrowed to them,
// the advance memo and the token-boundary memos, so each parser question is
// asked at most once per node and walk. Around it stand the free functions
// that talk to the parser backend (the installed template parser, else the
// retained LR table): advancing stacks by one terminal, the admitted terminal
// set, and a cheap superset of it from the top state's row.
//
// Parser stacks are accumulator-free GSS graphs (`ParserStacks`); identity
// of stacks is the identity of their top node. Nodes are only appended and
// their memos never invalidated (a node's stacks never change). A node may
// also be the union of two nodes (`unite`), made once per pair.
//
// Only the operations that consult a transition table are generic over it
// (T, full_walk_config_transitions.hpp). None of the operations fails:
// parser answers are values and table errors are latched in the table. Node
// numbers out of range are broken invariants.
//
// Ownership and threads: one cache per walk on the caller's thread. The
// `RootAdmissionMemo` is shared by reference count between a root and every
// walk over it; its set is initialised once, from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "zorvane/glr/gss/leveled_gss.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_config_transitions.hpp"
#include "zorvane/util/once_cell.hpp"

namespace zorvane::runtime::dynamic_kernel {


// Accumulator-free parser stacks.
using ParserStacks = glr::LeveledGSS<glr::Unit>;
// No node, no terminal, no lexer state.
inline constexpr uint32_t kWalkNone = 0xFFFFFFFFu;

// The terminals a root's stacks admit, computed at most once. It keeps the
// stacks it was made for alive, so the identity test can never meet a reused
// address; the constraint is compared by address (both live for the request).
struct RootAdmissionMemo {
  RootAdmissionMemo(ParserStacks stacks, const Constraint& constraint)
      : stacks(std::move(stacks)), constraint(&constraint) {}
  ParserStacks stacks;
  const Constraint* constraint;
  util::OnceCell<BitSet> admitted;
};

// Boundary memo bytes: 0 not decided, 1 blocked, 2 allowed.
inline constexpr uint8_t kBoundaryUndecided = 0;
inline constexpr uint8_t kBoundaryBlocked = 1;
inline constexpr uint8_t kBoundaryAllowed = 2;
enum class BoundaryAnswer : uint8_t { kAllowed, kBlocked, kUndecided };

using AdvanceList = absl::InlinedVector<std::pair<uint32_t, uint32_t>, 16>;

struct FullWalkParserNode {
  std::optional<BitSet> admitted;            // built on first use
  std::vector<uint8_t> dense_boundary;       // per lexer state, dense caches only (empty until first answer)
  std::optional<uint32_t> restart_state;     // memo of `initial_lexer`
  AdvanceList advance_list;                  // (terminal, child or kWalkNone), insertion order
  ParserStacks stacks;
  std::shared_ptr<RootAdmissionMemo> admission;
  std::pair<uint32_t, uint32_t> last_advance{kWalkNone, kWalkNone};
};

class FullWalkParserCache {
 public:
  // One node per distinct root stacks (by top-node identity), in root order;
  // only the first root's admission memo of a shared node is used. `Root`
  // has the fields `gss` (ParserStacks) and `admission`
  // (std::shared_ptr<RootAdmissionMemo>, may be null).
  template <class Root>
  static FullWalkParserCache from_roots(std::span<const Root> roots, bool dense,
                                        size_t dense_width) {
    FullWalkParserCache cache(dense, dense_width);
    for (const Root& r : roots) cache.add_root(r.gss, r.admission);
    return cache;
  }
  // Empty cache; roots are added with `add_root` in root order.
  FullWalkParserCache(bool dense, size_t dense_width);
  void add_root(const ParserStacks& stacks, const std::shared_ptr<RootAdmissionMemo>& admission);

  // Appends a node (no search for equal stacks).
  uint32_t push_stacks(ParserStacks stacks);
  // The node of the union of two nodes' stacks, memoised per pair: a node
  // stands for a set of stacks, and every parser answer on a union is the
  // union of the answers on its parts. A union that is one side (the same
  // graph) is that side's node.
  uint32_t unite(uint32_t a, uint32_t b);
  const BitSet& admitted(const Constraint& constraint, uint32_t node);
  // Child node, or kWalkNone when the parser rejects the terminal.
  uint32_t advance(const Constraint& constraint, uint32_t node, uint32_t terminal);

  template <FullWalkTransitionTable T>
  uint32_t initial_lexer(const Constraint& constraint, T& table, uint32_t default_state,
                         uint32_t node);
  template <FullWalkTransitionTable T>
  BoundaryAnswer narrow_boundary_allowed(const Constraint& constraint, T& table, uint32_t state,
                                         uint32_t node);
  template <FullWalkTransitionTable T>
  bool token_boundary_allowed_hot(const Constraint& constraint, T& table, uint32_t state,
                                  uint32_t node);

  size_t node_count() const { return nodes_.size(); }
  const FullWalkParserNode& node(uint32_t index) const;
  FullWalkParserNode& node_mut(uint32_t index);
  std::span<const uint32_t> roots() const { return {roots_.data(), roots_.size()}; }
  bool dense() const { return dense_; }
  bool profile() const { return profile_; }
  uint64_t boundary_calls() const { return boundary_calls_; }
  uint64_t boundary_hits() const { return boundary_hits_; }
  uint64_t boundary_misses() const { return boundary_misses_; }
  uint64_t admitted_builds() const { return admitted_builds_; }

 private:
  uint32_t push_node(ParserStacks stacks, std::shared_ptr<RootAdmissionMemo> admission);
  // Whether the scan cache behind a table narrows restart states.
  static bool narrows_starts(const DynamicNfaScanCache& cache) {
    return cache.projection_enabled() && !cache.scalar() && cache.use_fast_transitions();
  }
  template <class T>
  static const DynamicNfaScanCache& scan_cache_of(const T& table) {
    return table.cache();
  }
  uint8_t* boundary_slot(uint32_t state, uint32_t node, bool hot, uint32_t hot_index);
  static std::optional<uint32_t> ignore_terminal_of(const Constraint& constraint);

  bool dense_ = false;
  size_t dense_width_ = 0;
  std::vector<FullWalkParserNode> nodes_;
  std::vector<absl::flat_hash_map<uint32_t, uint8_t>> boundary_memo_;
  std::vector<std::array<uint8_t, kHotStateLimit>> hot_boundary_;
  absl::flat_hash_map<std::pair<uint32_t, uint32_t>, uint32_t> union_memo_;
  uint64_t boundary_calls_ = 0, boundary_hits_ = 0, boundary_misses_ = 0, admitted_builds_ = 0;
  bool profile_ = false;
  absl::InlinedVector<uint32_t, 4> roots_;
};

// ---- parser backend queries ----

// Advances `stacks` by terminal `t`; the ignore terminal answers the same
// stacks; none when no stack can shift `t`.
std::optional<ParserStacks> parser_child(const Constraint& constraint, const ParserStacks& stacks,
                                         uint32_t terminal);
// The memo's set when it was made for this constraint and these stacks
// (computed once), else the exact admission.
BitSet parser_admission_with_root_memo(const Constraint& constraint, const ParserStacks& stacks,
                                       const RootAdmissionMemo* memo);
BitSet exact_parser_admission_for_stacks(const Constraint& constraint, const ParserStacks& stacks);
// (candidates, exact): a superset of the admitted terminals from the single
// top state's row; exact when every candidate certainly advances. None when
// the shortcut does not apply.
std::optional<std::pair<BitSet, bool>> parser_row_projection_candidates(
    const Constraint& constraint, const ParserStacks& stacks);
// The action test: true when terminal `t` (kWalkNone = end of input) is
// certainly rejected in parser state `q`.
bool parser_state_certainly_rejects(const Constraint& constraint, uint32_t terminal,
                                    uint32_t parser_state);
// The single parser state on top of every stack, when there is one.
std::optional<uint32_t> single_top_parser_state(const ParserStacks& stacks);

// ---- template bodies ----

template <FullWalkTransitionTable T>
uint32_t FullWalkParserCache::initial_lexer(const Constraint& constraint, T& table,
                                            uint32_t default_state, uint32_t node_index) {
  // Tables without a scan cache (flat rows of a plain DFA) never narrow:
  // their restart state already is one lexer state.
  if constexpr (requires { table.cache(); }) {
    if (!narrows_starts(scan_cache_of(table))) return default_state;
  } else {
    return default_state;
  }
  FullWalkParserNode& n = node_mut(node_index);
  if (n.restart_state) return *n.restart_state;
  BitSet a;
  if (auto cand = parser_row_projection_candidates(constraint, n.stacks)) {
    a = std::move(cand->first);
  } else {
    a = admitted(constraint, node_index);
  }
  if (auto ig = ignore_terminal_of(constraint)) {
    // The restart must still admit the skipped terminal; widen when needed.
    if (*ig >= a.len()) {
      BitSet wide(static_cast<uint64_t>(*ig) + 1);
      wide.union_with(a);
      a = std::move(wide);
    }
    a.set(*ig);
  }
  uint32_t r = default_state;
  if (a.count_ones() <= 16) r = table.parser_initial_state(default_state, a);
  node_mut(node_index).restart_state = r;
  return r;
}

template <FullWalkTransitionTable T>
BoundaryAnswer FullWalkParserCache::narrow_boundary_allowed(const Constraint& constraint, T& table,
                                                            uint32_t state, uint32_t node_index) {
  auto few = table.small_future_terminals(state);
  if (!few) return BoundaryAnswer::kUndecided;
  const auto ig = ignore_terminal_of(constraint);
  for (uint32_t e : *few) {
    if (!table.future_contains(state, e)) continue;
    if (ig && *ig == e) return BoundaryAnswer::kAllowed;
    if (advance(constraint, node_index, e) != kWalkNone) return BoundaryAnswer::kAllowed;
  }
  return BoundaryAnswer::kBlocked;
}

template <FullWalkTransitionTable T>
bool FullWalkParserCache::token_boundary_allowed_hot(const Constraint& constraint, T& table,
                                                     uint32_t state, uint32_t node_index) {
  if (profile_) ++boundary_calls_;
  bool hot = false;
  if constexpr (requires { table.is_hot(state); }) hot = !dense_ && table.is_hot(state);
  const uint32_t hot_index = hot ? state - kHotConfigBase : 0;
  if (uint8_t* slot = boundary_slot(state, node_index, hot, hot_index); slot && *slot != 0) {
    if (profile_) ++boundary_hits_;
    return *slot == kBoundaryAllowed;
  }
  if (profile_) ++boundary_misses_;
  bool r;
  switch (narrow_boundary_allowed(constraint, table, state, node_index)) {
    case BoundaryAnswer::kAllowed: r = true; break;
    case BoundaryAnswer::kBlocked: r = false; break;
    default: {
      const auto ig = ignore_terminal_of(constraint);
      if (ig && table.future_contains(state, *ig)) {
        r = true;
      } else {
        r = table.future_intersects(state, admitted(constraint, node_index));
      }
    }
  }
  // The slot is looked up again: deciding may have appended nodes and moved
  // the per-node memos.
  if (dense_ && state < dense_width_ && node_mut(node_index).dense_boundary.empty()) {
    node_mut(node_index).dense_boundary.assign(dense_width_, kBoundaryUndecided);
  }
  if (uint8_t* slot = boundary_slot(state, node_index, hot, hot_index)) {
    *slot = r ? kBoundaryAllowed : kBoundaryBlocked;
  } else {
    boundary_memo_[node_index][state] = r ? kBoundaryAllowed : kBoundaryBlocked;
  }
  return r;
}

}  // namespace zorvane::runtime::dynamic_kernel
