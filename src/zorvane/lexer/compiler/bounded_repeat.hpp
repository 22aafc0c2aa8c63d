// Bounded repeats Repeat(body, min, max) with a finite upper bound.
//
// Two constructions:
//  - `RepeatCompiler`, inside the byte NFA builder: copies of the body's NFA
//    fragment arranged by the binary digits of the counts; every sub-layout
//    is cached per (count, exit state), so a layout asked for twice is built
//    once.
//  - the layered DFA over a base DFA (a body DFA with states, a
//    non-accepting start and no accepted word that extends into another, so
//    a body word ends exactly when an accepting state is entered): state
//    u * n + i is base state i after u completed words. Alone or followed by
//    a literal suffix. Sizes are computed, never searched, and capped below
//    2^32 ids; past 2^26 states the builders decline as well, so that a huge
//    bound cannot exhaust memory. A failed precondition answers none.
//
// Readings fixed here: min > max matches nothing (the builders answer none,
// the NFA builder adds nothing); no count ever underflows.
//
// `RepeatBaseCache` (product_component.hpp) maps a body (Shared wrappers removed) to its base DFA;
// built once per product by the product compiler, read by many builders.
// Threads: a RepeatCompiler is single-threaded; the free functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/compiler/nested_group_ops.hpp"
#include "zorvane/lexer/compiler/product_component.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/nfa/nfa.hpp"

namespace zorvane::lexer {

class RepeatCompiler {
 public:
  // The compiler borrows `body` and `nfa` for its lifetime.
  RepeatCompiler(const Expr& body, NFA& nfa) : body_(body), nfa_(nfa) {}

  // An entry from which exactly `count` (a power of two, at least 1) copies
  // of the body lead to `exit`.
  uint32_t compile_power(uint64_t count, uint32_t exit);
  // Exactly `count` copies.
  uint32_t compile_exact(uint64_t count, uint32_t exit);
  // Between 0 and `count` copies.
  uint32_t compile_upto(uint64_t count, uint32_t exit);

 private:
  using Key = std::pair<uint64_t, uint32_t>;
  const Expr& body_;
  NFA& nfa_;
  absl::flat_hash_map<Key, uint32_t> power_cache_;
  absl::flat_hash_map<Key, uint32_t> upto_cache_;
};

// The expression with every group operation materialised into a Dfa leaf
// (unchanged, without compiling anything, when it holds none), ready for the
// byte NFA.
Expr lower_group_ops_for_byte_nfa(const Expr& expr);
// The body's `compile_expr_to_dfa` (group operations lowered first) when it
// is a base DFA.
std::optional<DFA> compile_direct_bounded_repeat_base_dfa_unconditionally(const Expr& body);
// From the cache when it holds the body (Shared removed), else compiled afresh.
// The cache is never written here.
std::optional<std::shared_ptr<const DFA>> cached_direct_bounded_repeat_base_dfa_unconditionally(
    const Expr& body, const RepeatBaseCache* cache);
// Adds 1 per body (Shared removed) of every repeat with an upper bound.
void count_bounded_repeat_base_uses(const Expr& expr, ExprCountMap& counts);
// Every body counted at least twice whose DFA is a base DFA (bodies compiled
// in parallel on the current arena).
RepeatBaseCache build_repeat_base_cache(std::span<const Expr> exprs);

// (max + 1) * n states, one group; none when max < min, max = 2^64 - 1 or
// the size reaches 2^32.
std::optional<DFA> build_bounded_repeat_dfa_from_base(const DFA& base, uint64_t min, uint64_t max);
// `parts` is a sequence's item list: a bounded repeat (directly or in one
// Shared) followed by non-empty literal parts.
std::optional<DFA> build_bounded_repeat_with_suffix_dfa_with_cache(std::span<const Expr> parts,
                                                                   const RepeatBaseCache* cache);

}  // namespace zorvane::lexer
