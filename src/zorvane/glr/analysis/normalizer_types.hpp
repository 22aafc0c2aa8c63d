// Working types of the rule normalisers: a borrowed view of a rule list, the
// nullable nonterminals of a view, the left or right boundary graph between
// nonterminals, and an edit of a rule list that is published in one step.
//
// View: the rules of a list, or the rules at listed positions in list order
// (each position at most once, all inside the list). Nullable: one flag per
// nonterminal id up to the view's highest, empty when the view has no null
// production. BoundaryGraph: successor lists per id 0 .. max_nt (duplicates
// and self-edges until sorted). Edit: a pool of rules (the originals first,
// then every rule pushed) and an order of pool positions that is the edited
// list; rules the order does not name vanish at publication.
//
// Cost: Nullable is a linear counter fixed point; the graph searches use
// explicit stacks and queues; publishing an identity order copies nothing.
// The pool is capped (kMaxEditRules) and unwinds as a compile resource limit
// past it. Plain values; single owner; no synchronisation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/glr/analysis/rule_symbols.hpp"

namespace zorvane::glr::normalization {

// Most rules, and most right-hand-side symbols in all, one edit may hold in
// its pool (rewriting can multiply both rules and their lengths).
inline constexpr size_t kMaxEditRules = size_t{1} << 21;
inline constexpr size_t kMaxEditSymbols = size_t{1} << 23;

// Unwinds as a compile resource limit when `rules` or `symbols` passes the
// caps above.
void check_rewrite_growth(size_t rules, size_t symbols);

class View {
 public:
  explicit View(std::span<const Rule> rules) : rules_(rules) {}
  View(std::span<const Rule> rules, std::span<const uint32_t> positions)
      : rules_(rules), positions_(positions), indexed_(true) {}

  size_t size() const { return indexed_ ? positions_.size() : rules_.size(); }
  const Rule& operator[](size_t i) const { return indexed_ ? rules_[positions_[i]] : rules_[i]; }
  // The largest nonterminal id of the view (either side); 0 when empty.
  uint32_t max_nt() const;

 private:
  std::span<const Rule> rules_;
  std::span<const uint32_t> positions_;
  bool indexed_ = false;
};

struct Nullable {
  std::vector<bool> flags;
  uint32_t count = 0;

  static Nullable compute(const View& view);
  bool contains(uint32_t id) const { return id < flags.size() && flags[id]; }
};

struct BoundaryGraph {
  std::vector<std::vector<uint32_t>> successors;
  bool sorted = false;

  static BoundaryGraph build(const View& view, const Nullable& nullable, bool from_right);
  // A cycle through two or more distinct nonterminals exists.
  bool has_indirect_cycle() const;
  // The first such cycle of a depth-first search in id order: starts at the
  // node that closes it, followed by the node the search went to from it.
  std::optional<std::vector<uint32_t>> first_indirect_cycle();
  // Ascending successor lists without duplicates.
  void sort_lists();
};

class Edit {
 public:
  explicit Edit(std::vector<Rule> rules);

  View view() const { return View(pool_, order_); }
  const std::vector<uint32_t>& order() const { return order_; }
  void set_order(std::vector<uint32_t> order) { order_ = std::move(order); }
  const Rule& rule(uint32_t pool_position) const { return pool_[pool_position]; }
  size_t initial_len() const { return initial_len_; }

  // Appends to the pool and returns the position; the order is unchanged.
  uint32_t push(Rule rule);
  // Drops every A -> A from the order.
  void retain_non_reflexive_units();
  std::vector<Rule> publish() &&;

 private:
  std::vector<Rule> pool_;
  std::vector<uint32_t> order_;
  size_t initial_len_ = 0;
  size_t symbols_ = 0;  // right-hand-side symbols in the pool
};

// Keeps the rules of nonterminals reachable from `start`, in order.
void remove_unreachable_owned(std::vector<Rule>& rules, uint32_t start);

bool has_indirect_left_recursion(std::span<const Rule> rules);

}  // namespace zorvane::glr::normalization
