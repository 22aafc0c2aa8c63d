// POP label classes: a class names "every stack symbol of the scope [lo, hi)
// except these", so a classed stack program can pop such a set with one
// label instead of one transition per symbol.
//
// Label space of classed stack programs (i32): 0 .. symbol_count-1 concrete
// symbols; 2147483645 - k the class k (classes count down in interning order
// and never reach the concrete symbols); 2147483646 the default label and
// 2147483647 reserved; a negative label is the push (negative code) of the
// symbol in its low 31 bits.
//
// The table only grows: a class keeps its label for the table's life; equal
// (scope, exclusions) keys share one class. Interning needs exclusive access;
// lookups and the program checks only read. Errors are message texts; a
// failed intern leaves the table unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// Only the program checks take an NWA: a forward declaration keeps the
// weighted-automata headers out of the runtime files that reach this one.
namespace zorvane::weighted_automata {
class NWA;
}  // namespace zorvane::weighted_automata

namespace zorvane::parser_dwa {

class PopLabelClasses {
 public:
  static constexpr int32_t kFirstClassLabel = 2147483645;

  // "POP alphabet collides with reserved labels" when symbol_count >= 2147483646.
  static std::expected<PopLabelClasses, std::string> create(uint32_t symbol_count);

  // The class of [lo, hi) minus `excluded` (any order, repeats allowed), or
  // none when that set is empty. Errors: "POP class domain outside parser
  // alphabet", "POP complement excludes an out-of-domain symbol", "too many
  // POP classes", "POP classes collide with the concrete alphabet".
  std::expected<std::optional<int32_t>, std::string> intern_scoped_complement(uint32_t lo, uint32_t hi,
                                                                              std::vector<uint32_t> excluded);

  // Whether concrete `symbol` belongs to class `label`. The label must be a
  // known class; anything else breaks the invariant "known POP class".
  bool class_contains(int32_t label, uint32_t symbol) const;
  std::pair<uint32_t, uint32_t> class_scope(int32_t label) const;
  const std::vector<uint32_t>& class_exclusions(int32_t label) const;

  // Checks a classed stack program: "classed stack program has an invalid
  // start state", "... contains an unknown label", "... transition leaves its
  // graph", "... epsilon leaves its graph".
  std::expected<void, std::string> validate(const weighted_automata::NWA& nwa) const;
  // Validates, refuses negative labels ("POP expansion requires a
  // negative-free program") and keeps the states that are reachable through
  // non-empty edges and can reach a non-empty final weight, renumbered in
  // their old order.
  std::expected<weighted_automata::NWA, std::string> trim_positive(weighted_automata::NWA nwa) const;

  uint32_t symbol_count() const { return symbol_count_; }
  size_t class_count() const { return scopes_.size(); }

 private:
  explicit PopLabelClasses(uint32_t symbol_count) : symbol_count_(symbol_count) {}
  size_t class_index(int32_t label) const;

  std::vector<std::shared_ptr<const std::vector<uint32_t>>> exclusions_;
  std::vector<std::pair<uint32_t, uint32_t>> scopes_;
  std::map<std::tuple<uint32_t, uint32_t, std::vector<uint32_t>>, int32_t> interned_;
  uint32_t symbol_count_ = 0;
};

}  // namespace zorvane::parser_dwa
