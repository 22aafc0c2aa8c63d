// Shape and automaton analyses around the bounded-code oracle.
//
// Shapes: a bounded code envelope is a sequence prefix · body{min,max} ·
// suffix with non-empty literal prefix and suffix; the unbounded envelope is
// prefix · body* · suffix. Automata: exact productive states, prefix-freeness,
// finiteness, the canonical form of an oracle DFA (minimal, states numbered
// breadth-first by byte), byte classes, and byte-class transition tables.
//
// All functions are pure and thread-safe; a class table is immutable after
// construction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {

struct BoundedCodeEnvelope {
  std::vector<uint8_t> prefix;
  Expr body;
  uint64_t min = 0;
  uint64_t max = 0;
  std::vector<uint8_t> suffix;
};

struct UnboundedCodeEnvelope {
  std::vector<uint8_t> prefix;
  Expr body;
  std::vector<uint8_t> suffix;
};

// A list of classes, each a list of byte values; the classes partition the
// 256 bytes and are ordered by their first byte.
using ByteClasses = std::vector<std::vector<uint8_t>>;

void flatten_sequence_operands(const Expr& expr, std::vector<const Expr*>& out);
void flatten_intersection_operands(const Expr& expr, std::vector<const Expr*>& out);
std::optional<BoundedCodeEnvelope> bounded_code_envelope(const Expr& expr);
std::optional<UnboundedCodeEnvelope> unbounded_code_envelope(const Expr& expr);
// The intersection operands of `expr` split into one merged bounded code
// envelope (operands with equal prefix, body and suffix: the larger min, the
// smaller max) and the other operands, in order; none with fewer than two
// operands or without an envelope.
struct MergedEnvelope {
  BoundedCodeEnvelope envelope;
  std::vector<const Expr*> others;
};
std::optional<MergedEnvelope> merge_bounded_code_envelopes(const Expr& expr);
// A cheap shape test (no automata) for whether an oracle may be built.
bool expression_may_support_bounded_code_liveness_oracle(const Expr& expr);

// Per state: an accepting state is reachable by zero or more bytes.
std::vector<bool> exact_productive_states(const DFA& dfa);
// No accepting state moves into a productive state.
bool dfa_language_is_prefix_free(std::span<const DFAState> states,
                                 const std::vector<bool>& productive);
// The live part reachable from the start has no cycle (needs current
// possible-future sets).
bool dfa_language_is_finite(const DFA& dfa);
// Minimal, start 0, reachable states numbered breadth-first over bytes
// ascending; equal languages give identical automata.
DFA canonicalize_bounded_code_oracle_dfa(DFA dfa);

ByteClasses dfa_global_byte_classes(const DFA& dfa);
ByteClasses bounded_code_byte_classes(const DFA& pattern, const DFA& body,
                                      std::span<const uint8_t> prefix,
                                      std::span<const uint8_t> suffix);
// The 256-entry byte -> class table of a class list (bytes in no class: 0).
std::array<uint8_t, 256> byte_to_class_table(const ByteClasses& classes);

inline constexpr uint32_t kNoClassTransition = 0xFFFFFFFFu;
inline constexpr uint64_t kMaxBodyClassTableEntries = 8388608;

struct FiniteMaskClassTransitions {
  uint64_t class_count = 0;
  // state * class_count + class -> target, kNoClassTransition for none.
  std::vector<uint32_t> pattern;
  std::optional<std::vector<uint32_t>> body;  // absent past 2^23 entries

  static std::optional<FiniteMaskClassTransitions> new_(const DFA& pattern, const DFA& body,
                                                        const ByteClasses& classes);
  std::optional<uint32_t> body_step(const DFA& body_dfa, uint32_t state, uint8_t byte,
                                    uint64_t cls) const;
};

}  // namespace zorvane::lexer
