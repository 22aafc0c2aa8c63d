// Tokenizer build entries: an ordered list of terminal expressions (index =
// terminal id) becomes a byte lexer.
//
// Monolithic builders compile every terminal through one compile plan. The
// partitioned builders forward to the partitioned compile
// (partitioned_compile.hpp) and differ only in which optional inputs they
// pass; the entries that take no adaptive argument read
// `adaptive_lexer_enabled()` once per call.
//
// `Regex` owns one lexer DFA whose group g is terminal g; it is moved into a
// `Tokenizer` by `into_tokenizer` and not used afterwards.
//
// Errors: none of their own; contract violations of the partitioned compile
// unwind as internal invariant failures with fixed messages, and an invalid
// adaptive switch unwinds with the strict reader's message.
// Threads: no threads of their own; the partitioned compile uses the current
// data-parallel pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {

class Regex {
 public:
  Regex() = default;
  explicit Regex(DFA dfa) : dfa_(std::move(dfa)) {}

  const DFA& dfa() const { return dfa_; }
  DFA& dfa_mut() { return dfa_; }
  DFA into_dfa() && { return std::move(dfa_); }

  // `Tokenizer::from_parts` of the DFA; nothing else is built.
  Tokenizer into_tokenizer(uint32_t num_terminals, TerminalExprs exprs) &&;
  // The DFA's byte transition count (cached in the DFA).
  size_t num_transitions() const { return static_cast<size_t>(dfa_.transition_count()); }

 private:
  DFA dfa_;
};

using ResidualIsolationClasses = std::vector<std::optional<uint32_t>>;

Regex build_regex_monolithic(std::span<const Expr> exprs);
Regex build_regex_with_profile_labels(std::span<const Expr> exprs,
                                      std::span<const std::string> labels);
// Small products compile their components and expand their rows serially.
Regex build_regex_local_small_product(std::span<const Expr> exprs);

Regex build_regex_partitioned(std::span<const Expr> exprs,
                              std::span<const uint32_t> lexer_partitions);
Regex build_regex_partitioned_with_adaptive(std::span<const Expr> exprs,
                                            std::span<const uint32_t> lexer_partitions,
                                            bool adaptive);
Regex build_regex_partitioned_with_profile_labels(std::span<const Expr> exprs,
                                                  std::span<const std::string> labels,
                                                  std::span<const uint32_t> lexer_partitions);
Regex build_regex_partitioned_with_residual_isolation(
    std::span<const Expr> exprs, std::span<const uint32_t> lexer_partitions,
    const ResidualIsolationClasses& residual_isolation_classes);
Regex build_regex_partitioned_with_profile_labels_and_adaptive(
    std::span<const Expr> exprs, std::span<const std::string> labels,
    std::span<const uint32_t> lexer_partitions, bool adaptive);
Regex build_regex_partitioned_with_adaptive_and_residual_isolation(
    std::span<const Expr> exprs, std::span<const uint32_t> lexer_partitions,
    const ResidualIsolationClasses& residual_isolation_classes, bool adaptive);
Regex build_regex_partitioned_with_profile_labels_and_residual_isolation(
    std::span<const Expr> exprs, std::span<const std::string> labels,
    std::span<const uint32_t> lexer_partitions,
    const ResidualIsolationClasses& residual_isolation_classes);
Regex build_regex_partitioned_with_profile_labels_and_adaptive_and_residual_isolation(
    std::span<const Expr> exprs, std::span<const std::string> labels,
    std::span<const uint32_t> lexer_partitions,
    const ResidualIsolationClasses& residual_isolation_classes, bool adaptive);

// A one-terminal tokenizer whose terminal, a repeat of a one-byte class
// (`exprs` holds exactly that one expression, Shared wrappers allowed, upper
// bound 1..2^31-1 and not below the lower bound), runs on the virtual
// unit-repeat runtime instead of DFA states; none for any other input or when
// the runtime cannot be installed. The tokenizer in this version has no
// virtual unit-repeat installer, so every installation is refused and the
// answer is none: callers build the terminal as an ordinary DFA.
std::optional<Tokenizer> build_virtual_unit_repeat_tokenizer(std::span<const Expr> exprs);

}  // namespace zorvane::lexer
