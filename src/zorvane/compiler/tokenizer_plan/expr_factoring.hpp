// Expression factoring: rewrites a terminal expression into an equivalent one
// that is cheaper to compile. Sequences are flattened one level (Epsilon
// parts dropped), choices go through choice factoring (common heads, tails and
// shared exclusions drawn out, see choice_factoring.hpp), and intersections
// of two repeats are folded into one repeat where that is exact:
//   1. delimited literal repeats with the same prefix and body, at least one
//      bound of 4096 or more, whose suffixes cannot start a body word (under
//      a size guard of 100000 states / 1000000 transitions by estimate);
//   2. repeats of single bytes: one repeat of the common bytes;
//   3. large repeats (a bound of 4096 or more, a minimum above 0) of the same
//      body that has a base DFA.
// An intersection found empty becomes the empty byte class. Choices of 64 or
// more plain literals are left as they are.
//
// Shared nodes: without a cache each is replaced by its factored copy (no
// wrapper); with a `SharedFactorCache` holding the node's identity (the
// address of the shared expression) it becomes a Shared node with the
// cached, already factored handle, so all occurrences keep sharing it. The
// cache holds a handle on every keyed expression, so a key address can never
// be reused by another expression while the cache lives.
//
// Every rewrite keeps the language. The walk is recursive with a depth guard:
// past 2048 levels it unwinds as a compile resource limit. Pure; the cache is
// only read, so many terminals may be factored in parallel over one cache.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "zorvane/lexer/ast/expr.hpp"

namespace zorvane::compiler {

using lexer::Expr;

struct SharedFactorCache {
  // Identity of the shared expression -> (the original handle, kept alive
  // for the key, and the factored form).
  absl::flat_hash_map<const Expr*, std::pair<Expr::Handle, Expr::Handle>> entries;
  bool empty() const { return entries.empty(); }
};

struct DelimitedLiteralRepeatShape {
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> suffix;  // never empty
  const Expr* body = nullptr;   // borrowed from the shaped expression
  uint64_t min = 0;
  uint64_t max = 0;
};

Expr factor_regex_expr(Expr expr);
Expr factor_regex_expr_with_shared_cache(Expr expr, const SharedFactorCache& cache);
Expr factor_regex_expr_impl(const Expr& expr, const SharedFactorCache* cache);

std::optional<DelimitedLiteralRepeatShape> delimited_literal_repeat_shape(const Expr& expr);
// The bytes of U8Seq and Epsilon parts (Shared removed); none for any other part.
std::optional<std::vector<uint8_t>> literal_bytes(std::span<const Expr> parts);
// No part: Epsilon; one part: that part; more: a Seq.
Expr seq_from_parts(std::vector<Expr> parts);
// Removes every Shared wrapper around `expr`.
const Expr& strip_shared(const Expr& expr);
// The empty byte class: matches nothing.
Expr empty_class();

}  // namespace zorvane::compiler
