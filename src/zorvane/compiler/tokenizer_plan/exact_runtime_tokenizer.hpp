// The exact partitioned runtime tokenizer: the dynamic lane's build for
// grammars whose terminals carry residual isolation classes (terminals of
// the shape `base & other`, each isolated in a partition of its own).
//
// Partitions (grouped by id, ascending) are compiled in parallel through
// their exclusion compile plans into `DeferredDfa` values and joined under a
// root state 0 with an epsilon edge to each component's start; a component
// whose start matches the empty word is isolated first so that the joined
// start accepts nothing. The deferred dense forms (byte-class rows and
// compressed segments for large binary products) are not part of this
// version: the deferred-cell plan declines and every partition is a plain
// `Dfa`, so no compressed segment reaches the tokenizer. The language of
// every terminal equals that of the ordinary partitioned build.
//
// Failures unwind as broken invariants (list lengths, "one lexer partition
// cannot contain distinct protected residual classes", "one lexer partition
// cannot mix protected and unprotected residual coordinates"); compile
// failures of the partitions pass through.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::compiler {

// A partition's automaton for run time. Only the `Dfa` form exists in this
// version (the dense-row and compressed-segment forms come with the lexer's
// deferred dense products).
class DeferredDfa {
 public:
  struct Dfa {
    lexer::DFA dfa;
  };
  using Value = std::variant<Dfa>;

  static DeferredDfa from_dfa(lexer::DFA dfa) { return DeferredDfa(Value(Dfa{std::move(dfa)})); }
  const Value& value() const { return value_; }
  // The component automaton for the joint lexer (no compressed segment in
  // this version).
  lexer::DFA finish_runtime() &&;

 private:
  explicit DeferredDfa(Value v) : value_(std::move(v)) {}
  Value value_;
};

// The DFA with its start region no longer accepting the empty word, and the
// terminals (local group ids) that were drained.
std::pair<lexer::DFA, std::set<uint32_t>> isolate_component_nullable_start(lexer::DFA dfa,
                                                                          uint32_t terminal_count);

lexer::Tokenizer build_exact_partitioned_runtime_tokenizer(
    std::span<const lexer::Expr> exprs, std::optional<std::span<const std::string>> labels,
    std::span<const uint32_t> lexer_partitions,
    const lexer::ResidualIsolationClasses& residual_isolation_classes);

}  // namespace zorvane::compiler
