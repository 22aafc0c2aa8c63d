// Walk branches of the configuration kernel: a live parse while the walk
// descends the vocabulary trie is a lexer state, the walk-parser-cache node
// it belongs to, and the prune memories the prune guard attached to it.
// Usually one or two branches are alive; more are held together as a
// many-branch state, whose canonical form packs exactly three memory-free
// branches on one parser node into a `SameParserTriple`.
//
// Invariants: branch lists never hold two equal branches (`full_walk_push_
// unique`); a many-branch state built here is canonical (three memory-free
// same-node branches are a triple, nothing else is). Absent memories and a
// present empty list are different values everywhere. Order is significant:
// a permutation of a list is a different state.
//
// `FullWalkManyTransitionCache` interns many-branch states (handles are
// indices) with 256-entry successor rows of 16-bit handles (0xFFFF unknown,
// 0xFFFE dead), so `limit` stays below 0xFFFE.
//
// Cost: linear scans over short lists; inline room for four branches, two
// memories and eight depth slots. Threads: values of one kernel call.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_prune_guard.hpp"

namespace zorvane::runtime::dynamic_kernel {

using lexer::U8Set;

struct FullWalkBranch {
  uint32_t lexer_state = 0;
  uint32_t parser_node = 0;
  FullWalkPruneMemories prune_memories;  // absent != present and empty

  friend bool operator==(const FullWalkBranch&, const FullWalkBranch&) = default;
  uint64_t hash() const;
};

using FullWalkBranchList = absl::InlinedVector<FullWalkBranch, 4>;

struct FullWalkBranches {
  FullWalkBranchList list;
  friend bool operator==(const FullWalkBranches&, const FullWalkBranches&) = default;
};
struct FullWalkSameParserTriple {
  std::array<uint32_t, 3> lexer_states{};
  uint32_t parser_node = 0;
  friend bool operator==(const FullWalkSameParserTriple&, const FullWalkSameParserTriple&) = default;
};
// Variant 0 `Branches`, 1 `SameParserTriple`.
using FullWalkManyState = std::variant<FullWalkBranches, FullWalkSameParserTriple>;

uint64_t full_walk_many_state_hash(const FullWalkManyState& state);
struct FullWalkManyStateHash {
  size_t operator()(const FullWalkManyState& s) const { return static_cast<size_t>(full_walk_many_state_hash(s)); }
};
// Number of branches a state stands for (a triple counts 3).
size_t full_walk_many_state_branch_count(const FullWalkManyState& state);
// The branches of a state in order (a triple expanded).
FullWalkBranchList full_walk_many_state_branches(const FullWalkManyState& state);

// Appends `branch` unless an equal branch is already listed.
void full_walk_push_unique(FullWalkBranchList& list, FullWalkBranch branch);
// The canonical state of a list.
FullWalkManyState full_walk_many_state_from_branches(FullWalkBranchList list);
// Adds a branch to a slot's state without duplicates; canonical afterwards.
void full_walk_many_state_push_branch(std::optional<FullWalkManyState>& slot, FullWalkBranch branch);

// The kernel's owned depth-first stack of many-branch slots.
using FullWalkOwnedManyStack = absl::InlinedVector<std::optional<FullWalkManyState>, 8>;
// The slot of `depth`, growing the stack as needed; a depth at or past
// `bound` is an invariant violation ("owned DFS depth exceeds the trie bound").
std::optional<FullWalkManyState>& full_walk_owned_many_slot(FullWalkOwnedManyStack& stack, size_t depth,
                                                            size_t bound);

inline constexpr uint16_t kManyRowUnknown = 0xFFFF;
inline constexpr uint16_t kManyRowDead = 0xFFFE;

class FullWalkManyTransitionCache {
 public:
  FullWalkManyTransitionCache(size_t limit, bool pairs_stay_many, bool singles_stay_many);
  ~FullWalkManyTransitionCache();
  FullWalkManyTransitionCache(const FullWalkManyTransitionCache&) = delete;
  FullWalkManyTransitionCache& operator=(const FullWalkManyTransitionCache&) = delete;

  // (interned, handle); (false, limit-count) when full, unchanged.
  std::pair<bool, uint32_t> intern(const FullWalkManyState& state);
  void store_transition(uint32_t handle, uint8_t byte, uint16_t target);

  size_t size() const { return states_.size(); }
  const FullWalkManyState& state(uint32_t h) const { return states_.at(h); }
  uint16_t row_entry(uint32_t h, uint8_t byte) const { return (*rows_.at(h))[byte]; }
  bool stays_many(uint32_t h) const { return stays_many_.at(h); }
  bool has_self_loop(uint32_t h) const { return has_self_loop_.at(h); }
  const U8Set& self_loop_bytes(uint32_t h) const { return byte_sets_.at(h).first; }
  const U8Set& exit_bytes(uint32_t h) const { return byte_sets_.at(h).second; }
  uint8_t boundary_allowed(uint32_t h) const { return boundary_allowed_.at(h); }
  void set_boundary_allowed(uint32_t h, bool allowed) { boundary_allowed_.at(h) = allowed ? 1 : 0; }

  // Profile counters (kept only when profiling).
  uint64_t calls = 0, hits = 0, misses = 0, exhausted = 0, max_branches = 0;
  bool profile() const { return profile_; }

 private:
  bool stays_many_rule(const FullWalkManyState& state) const;

  std::vector<FullWalkManyState> states_;
  std::vector<std::unique_ptr<std::array<uint16_t, 256>>> rows_;
  std::vector<uint8_t> boundary_allowed_;
  std::vector<std::pair<U8Set, U8Set>> byte_sets_;
  std::vector<bool> has_self_loop_;
  std::vector<bool> stays_many_;
  std::unordered_map<FullWalkManyState, uint32_t, FullWalkManyStateHash> index_;
  size_t limit_;
  bool pairs_stay_many_;
  bool singles_stay_many_;
  bool profile_;
};

}  // namespace zorvane::runtime::dynamic_kernel
