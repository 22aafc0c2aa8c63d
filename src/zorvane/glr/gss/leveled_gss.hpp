// LeveledGSS: the persistent graph-structured stack that holds a parse state
// as a set of stacks of u32 parser states, each stack with an accumulator.
//
// The graph has an accumulator-carrying upper level (upper.hpp) over an
// accumulator-free lower level (lower.hpp). Operations are persistent: they
// never change their input, share every unchanged node with it, and return
// the input's own root when nothing changes. Only the sole holder of a handle
// changes a node in place (the in-place edits and the capacity reservation).
// Orientation: inside the graph a stack is read top first; a stack handed in
// or out as a vector is bottom first (last element = top).
// Queries that could cost as much as the number of stacks take a bound or a
// cap. Deep graphs are safe: every walk is iterative (an explicit stack on
// the heap, walk.hpp, for those that would recurse), so none needs more of
// the caller's stack or another thread at any depth, and releasing a graph
// never recurses.
// Instances: A = TerminalsDisallowed and A = Unit (leveled_gss.cpp).
// Threads: graphs may be shared and read concurrently; a LeveledGSS value
// itself is not synchronised.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorvane/glr/gss/upper.hpp"

namespace zorvane::glr {

struct LeveledGSSSummary {
  size_t top_values_count = 0;
  size_t upperbranch_nodes = 0;
  size_t interface_nodes = 0;
  size_t lower_nodes = 0;
  size_t lower_general_nodes = 0;
  size_t lower_segment_nodes = 0;
  size_t total_unique_nodes = 0;
  size_t total_edges = 0;
  size_t accumulator_instances = 0;
  uint32_t max_depth = 0;
  std::string debug_string() const;
  bool operator==(const LeveledGSSSummary&) const = default;
};

// One record of a graph exported with u32 node ids; children precede parents.
template <class A>
struct IndexedLeveledGssNode {
  enum class Kind : uint8_t { kBranch, kInterface, kGeneral, kSegment };
  Kind kind;
  std::vector<std::pair<uint32_t, uint32_t>> children;  // Branch, General
  std::optional<A> empty_acc;                           // Branch
  std::optional<A> acc;                                 // Interface
  uint32_t lower = 0;                                   // Interface
  bool has_empty = false;                               // General
  std::vector<uint32_t> states;                         // Segment, bottom first
  uint32_t base = 0;                                    // Segment
  LowerPtr source;                                      // General, Segment
  const void* source_key = nullptr;                     // General, Segment
};

// The node-identity set of the accumulator walk: 32 identities inline, then
// a hash set.
class VisitedPtrs {
 public:
  bool insert(const void* p);
  bool is_large() const { return large_; }

 private:
  bool large_ = false;
  std::vector<const void*> small_;
  std::unordered_set<const void*> set_;
};

template <class A>
struct IndexedDagBuffers {
  std::vector<IndexedLeveledGssNode<A>> nodes;
  uint32_t root = 0;
  std::vector<uint32_t> roots;
  std::unordered_map<const void*, uint32_t> lower_memo;
  std::unordered_map<const void*, uint32_t> upper_memo;
};

// Answer of a prefix matcher step.
struct PrefixStep {
  enum class Kind : uint8_t { kAccept, kReject, kContinue };
  Kind kind;
  uint32_t next = 0;
  static PrefixStep accept() { return {Kind::kAccept, 0}; }
  static PrefixStep reject() { return {Kind::kReject, 0}; }
  static PrefixStep go(uint32_t q) { return {Kind::kContinue, q}; }
};

template <class A>
class LeveledGSS {
 public:
  using Acc = A;
  using Ptr = UpperPtr<A>;
  using Stack = std::pair<std::vector<uint32_t>, A>;

  // The empty graph.
  LeveledGSS();
  explicit LeveledGSS(Ptr root) : root_(std::move(root)) {}

  const Ptr& root() const { return root_; }
  bool is_empty() const { return root_->is_empty_graph(); }
  uint32_t max_depth() const { return root_->max_depth(); }

  // ---- building and enumerating ----
  static LeveledGSS from_stacks(const std::vector<Stack>& pairs);
  static LeveledGSS from_single_stack(std::vector<uint32_t> stack, A acc);
  static LeveledGSS from_sorted_unique_single_value_stacks(const std::vector<uint32_t>& values,
                                                           A acc);
  std::optional<std::vector<Stack>> to_stacks(size_t bound) const;

  // ---- merge, push, pop, fuse, isolate ----
  static LeveledGSS merge(const LeveledGSS& a, const LeveledGSS& b);
  LeveledGSS push(uint32_t v) const;
  LeveledGSS popn(int64_t n) const;
  LeveledGSS pop_top_value(uint32_t v) const;
  std::optional<uint32_t> single_top_value() const;
  std::optional<uint32_t> single_exclusive_top_value() const;
  LeveledGSS fuse(std::optional<int64_t> depth) const;
  LeveledGSS isolate(std::optional<uint32_t> top) const;

  // ---- shape queries ----
  size_t path_count_at_most(size_t cap) const;
  size_t node_count_at_most(size_t cap) const;
  std::optional<std::pair<std::vector<uint32_t>, A>> try_single_stack_bounded(size_t limit) const;
  std::optional<A> single_path_acc() const;
  std::optional<A> uniform_accumulator() const;
  std::optional<LeveledGSS> with_uniform_accumulator(A acc) const;
  std::optional<std::vector<std::pair<LeveledGSS<Unit>, A>>> partition_by_accumulator_at_most(
      size_t max_accs, size_t max_nodes) const;
  bool reserve_single_segment_capacity(size_t capacity);
  LeveledGSSSummary summary() const;
  bool eq(const LeveledGSS& other) const;
  bool operator==(const LeveledGSS& other) const { return eq(other); }
  std::optional<bool> semantically_eq(const LeveledGSS& other, size_t bound) const;
  std::string debug_string() const;

  // ---- accumulator maps and prunes ----
  template <class B>
  LeveledGSS<B> apply_and_prune(const std::function<std::optional<B>(const A&)>& f) const;
  LeveledGSS apply_and_prune_no_promote(const std::function<std::optional<A>(const A&)>& f) const;
  template <class B>
  LeveledGSS<B> apply(const std::function<B(const A&)>& f) const;
  bool all_accs_satisfy(const std::function<bool(const A&)>& pred) const;

  // ---- traversals ----
  using StackVisitor = std::function<void(std::span<const uint32_t>, const A&)>;
  bool for_each_stack_top_first_bounded(size_t bound, const StackVisitor& visit) const;
  bool for_each_stack_len_bounded(size_t bound, const std::function<void(size_t)>& visit) const;
  std::optional<A> single_path_top_first_and_acc(std::vector<uint32_t>& buffer) const;
  void for_each_acc(const std::function<void(const A&)>& visit) const;

  // ---- top values and prefix queries ----
  void for_each_top_value(const std::function<void(uint32_t)>& f) const;
  bool any_prefix_matching(uint32_t start,
                           const std::function<PrefixStep(uint32_t, uint32_t)>& matcher) const;
  LeveledGSS map_nonempty_top_prefixes(
      const std::function<std::optional<uint32_t>(uint32_t)>& f) const;

  // ---- decomposition and indexed export ----
  void for_each_decomposed(const std::function<void(uint32_t, LeveledGSS)>& visit) const;
  std::pair<std::vector<IndexedLeveledGssNode<A>>, uint32_t> indexed_dag() const;
  static void indexed_dag_many_reusing(const std::vector<LeveledGSS>& graphs,
                                       IndexedDagBuffers<A>& buffers);

  // ---- single-path in-place edits ----
  std::optional<LowerPtr> single_path_terminal_floor() const;
  bool copy_single_path_stack_into(std::vector<uint32_t>& buffer) const;
  bool can_replace_single_path_state_in_place(std::span<const uint32_t> states) const;
  bool try_replace_single_path_state_in_place(std::span<const uint32_t> states, A acc);
  bool try_apply_single_segment_stack_effect_in_place(size_t pop,
                                                      std::span<const uint32_t> pushes);

 private:
  Ptr root_;
};

// Node-level operations of the upper level (used by the interner and tests).
template <class A>
UpperPtr<A> new_branch(UpperChildren<A> children, std::optional<A> empty_acc);
template <class A>
UpperPtr<A> new_interface(LowerPtr lower, A acc);
template <class A>
UpperPtr<A> try_promote(const UpperPtr<A>& node);
template <class A>
UpperPtr<A> merge_upper(const UpperPtr<A>& a, const UpperPtr<A>& b);
template <class A>
bool upper_eq(const UpperPtr<A>& a, const UpperPtr<A>& b);
template <class A>
std::vector<uint32_t> upper_children_keys(const Upper<A>& node);
template <class A>
std::optional<uint32_t> upper_single_child_key(const Upper<A>& node);
template <class A>
std::optional<uint32_t> upper_single_child_key_without_empty(const Upper<A>& node);

extern template class LeveledGSS<TerminalsDisallowed>;
extern template class LeveledGSS<Unit>;

}  // namespace zorvane::glr
