// Compact direct-regular table: for a grammar that has only a direct-regular
// automaton, the table states of the row form (0 = the start, i + 1 =
// automaton state i) with no action rows at all: one advance bit set per
// state (the terminals of its epsilon closure, plus the end-of-input bit
// when the closure accepts) and the descriptors of the widest shift
// frontiers (at least 64 targets, only those of the largest size, sorted by
// source state and terminal).
//
// Frontier sets are built as hash-consed persistent bit tries
// (`DirectRegularPersistentTargetSets`): equal sets have one node id, unions
// are memoised per level, so uniting equal sets or a set with the empty set
// costs nothing.
//
// Not yet tried by the table driver: the driver's callers pass "allow the
// compact form" for every grammar without an LR form, and a table without
// action rows needs the sparse direct-regular runtime on the commit side.
//
// The result is absent (the caller then tries the row form) when the
// automaton is missing or empty, a terminal id is not below the terminal
// count, a start, epsilon or transition target lies outside the automaton,
// the epsilon graph has a cycle, or the state count does not fit in u32.
// With ZORVANE_PROFILE_COMPILE or ZORVANE_PROFILE_COMPILE_SUMMARY present one
// "[zorvane/profile][direct_regular_compact_table]" line goes to standard
// error. Single-threaded; everything lives for one call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::glr {

std::optional<GLRTable> try_build_compact_direct_regular_table(const AnalyzedGrammar& grammar);

// Subsets of {0, ..., n - 1} as node ids of a hash-consed binary trie:
// leaves hold one 64-bit word, a branch at level k covers 2^k words.
class DirectRegularPersistentTargetSets {
 public:
  explicit DirectRegularPersistentTargetSets(uint32_t n);

  uint32_t levels() const { return levels_; }
  uint32_t empty(uint32_t level) const { return empties_[level]; }
  uint32_t intern_leaf(uint64_t word);
  uint32_t intern_branch(uint32_t level, uint32_t left, uint32_t right);
  uint32_t set_union(uint32_t level, uint32_t a, uint32_t b);
  uint32_t count(uint32_t id) const { return nodes_[id].count; }
  std::vector<uint32_t> materialize(uint32_t id) const;
  size_t node_count() const { return nodes_.size(); }
  size_t union_memo_size() const;

 private:
  struct Node {
    bool leaf = true;
    uint32_t count = 0;
    uint64_t word = 0;  // leaf
    uint32_t left = 0;  // branch
    uint32_t right = 0;
  };
  void visit(uint32_t id, uint32_t level, uint64_t base, std::vector<uint32_t>& out) const;

  uint32_t levels_ = 0;
  std::vector<Node> nodes_;
  std::unordered_map<uint64_t, uint32_t> leaves_;
  std::vector<std::map<std::pair<uint32_t, uint32_t>, uint32_t>> branches_;
  std::vector<std::map<std::pair<uint32_t, uint32_t>, uint32_t>> unions_;
  std::vector<uint32_t> empties_;
};

}  // namespace zorvane::glr
