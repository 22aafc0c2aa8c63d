// Deterministic prefixes: the literal head of an expression, read one fixed
// byte or one byte class at a time, split off so that the byte NFA builder
// can share it between the expressions of one NFA (a prefix trie).
//
// `collect` appends the head's atoms and returns the rest, so the expression
// equals the atoms followed by the rest. Pure and depth guarded.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "absl/hash/hash.h"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::lexer {

// One prefix item: a byte or a byte class; equal when kind and value are.
struct DeterministicPrefixAtom {
  std::variant<uint8_t, U8Set> value;

  static DeterministicPrefixAtom byte(uint8_t b) { return {b}; }
  static DeterministicPrefixAtom klass(U8Set s) { return {s}; }

  friend bool operator==(const DeterministicPrefixAtom&, const DeterministicPrefixAtom&) = default;
  template <class H>
  friend H AbslHashValue(H h, const DeterministicPrefixAtom& a) {
    if (auto* b = std::get_if<uint8_t>(&a.value)) return H::combine(std::move(h), 0, *b);
    return H::combine(std::move(h), 1, std::get<U8Set>(a.value));
  }
};

namespace deterministic_prefix {
Expr collect(const Expr& expr, std::vector<DeterministicPrefixAtom>& items);
}  // namespace deterministic_prefix

}  // namespace zorvane::lexer
