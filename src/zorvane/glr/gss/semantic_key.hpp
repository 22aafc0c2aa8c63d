// GssSemanticKeyInterner: names the set of stacks a LeveledGSS holds with a
// u32 key, ignoring accumulators and node shapes.
//
// A key is the id of a node of a hash-consed trie of the stack set read top
// first (the minimal acyclic automaton of the set): a node says whether the
// empty remainder is a member and, for each state, which node holds the
// remainders below it. Equal sub-tries share one id and edges to the empty
// set are never stored, so within one interner (until `clear`) two graphs get
// one key exactly when they hold the same stacks. Key 0 is the empty set.
// Callers that drop graphs by key compare (key, accumulator) pairs: the key
// alone says nothing about accumulators.
//
// Budgets bound the work: trie nodes, remembered graph nodes, cached unions.
// When one is hit, the sticky `exhausted` flag is set and `key`/`union_ids`
// answer 0, which then means "unknown", not "empty": use `checked_key` and
// `checked_union_ids`, which answer nothing instead.
// Graph nodes are remembered by identity and kept alive by the interner, so a
// freed address can never give a false hit. Deep graphs are keyed by an
// iterative walk. One owner at a time; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorvane/glr/gss/leveled_gss.hpp"

namespace zorvane::glr {

struct SemanticTrieNode {
  bool end = false;
  std::vector<std::pair<uint32_t, uint32_t>> children;  // ascending state, no child 0
  uint32_t max_depth = 0;
};

class GssSemanticKeyInterner {
 public:
  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

  GssSemanticKeyInterner();
  static GssSemanticKeyInterner with_budget(size_t max_nodes, size_t max_gss_nodes,
                                            size_t max_unions);
  static GssSemanticKeyInterner with_capacity(size_t n);
  void clear();

  bool exhausted() const { return exhausted_; }
  const SemanticTrieNode& node(uint32_t id) const { return nodes_[id]; }
  size_t node_count() const { return nodes_.size(); }

  template <class A>
  uint32_t key(const LeveledGSS<A>& graph);
  template <class A>
  std::optional<uint32_t> checked_key(const LeveledGSS<A>& graph) {
    uint32_t k = key(graph);
    if (exhausted_) return std::nullopt;
    return k;
  }
  uint32_t intern_node(bool end, std::vector<std::pair<uint32_t, uint32_t>> children);
  uint32_t union_ids(uint32_t a, uint32_t b);
  std::optional<uint32_t> checked_union_ids(uint32_t a, uint32_t b) {
    uint32_t k = union_ids(a, b);
    if (exhausted_) return std::nullopt;
    return k;
  }
  LeveledGSS<TerminalsDisallowed> gss_from_key(uint32_t key, TerminalsDisallowed acc);

 private:
  using Held = std::pair<std::shared_ptr<const void>, uint32_t>;

  uint64_t shape_hash(const SemanticTrieNode& n) const;
  uint32_t union_ids_uncached(uint32_t lo, uint32_t hi);
  template <class A>
  std::optional<uint32_t> key_upper_recursive(const UpperPtr<A>& node, uint32_t depth);
  std::optional<uint32_t> key_lower_recursive(const LowerPtr& node, uint32_t depth);
  template <class A>
  uint32_t key_iterative(const UpperPtr<A>& root);
  // Id of a node from the ids of its parts (0 when a budget is hit).
  uint32_t segment_id(const Segment& s, uint32_t base_id);
  uint32_t general_id(const General& g, const std::function<uint32_t(const LowerPtr&)>& child);
  struct Build;
  LowerPtr build(uint32_t id);

  std::vector<SemanticTrieNode> nodes_;
  std::vector<std::pair<uint32_t, uint32_t>> union_stack_;
  std::vector<std::pair<uint32_t, uint32_t>> union_order_;
  std::unordered_map<uint64_t, std::vector<uint32_t>> shape_index_;
  std::unordered_map<const void*, Held> lower_ids_;
  std::unordered_map<const void*, Held> upper_ids_;
  std::unordered_map<uint64_t, uint32_t> union_cache_;
  std::unordered_map<uint32_t, LowerPtr> built_lowers_;
  std::unordered_set<uint64_t> union_seen_;
  size_t max_nodes_ = kUnlimited;
  size_t max_gss_nodes_ = kUnlimited;
  size_t max_unions_ = kUnlimited;
  bool exhausted_ = false;
};

extern template uint32_t GssSemanticKeyInterner::key(const LeveledGSS<TerminalsDisallowed>&);
extern template uint32_t GssSemanticKeyInterner::key(const LeveledGSS<Unit>&);

}  // namespace zorvane::glr
