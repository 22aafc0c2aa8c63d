// Number lowering: the pieces of `Lowerer::lower_number` that need no
// lowering state, and the document walk that collects the shared integer
// atoms.
//
// The integer bounds of a `NumberSchema` come from its finite double bounds:
// lo is the ceiling of `minimum` (plus one when exclusive and integral), hi
// the floor of `maximum` (minus one likewise). A bound beyond the signed
// 64-bit range is refused by `integer_bounds` (the regex could not be exact);
// the double nearest the largest 64-bit integer (2^63) stands for it.
//
// multipleOf forms, cheapest first: a choice of literals for a narrow range,
// a power-of-ten regex, a decimal-fraction regex for 1/n steps, and the
// remainder automaton (at most `kRemainderStateBudget` states).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema::number {

inline constexpr uint64_t kRemainderStateBudget = 4096;

struct IntegerBounds {
  std::optional<int64_t> lo;
  std::optional<int64_t> hi;
};

// Saturating at the 64-bit limits (the atom walk's reading).
[[nodiscard]] IntegerBounds saturating_integer_bounds(const NumberSchema& schema);
// Exact: a finite bound whose integer lies outside the signed 64-bit range
// is an error naming it.
[[nodiscard]] std::expected<IntegerBounds, std::string> integer_bounds(const NumberSchema& schema);

[[nodiscard]] std::vector<Lowerer::SharedIntegerAtom> collect_shared_integer_atoms(
    const SchemaDocument& document);
void collect_plain_integer_range_cuts(const Schema& schema, std::set<int64_t>& cuts, bool& ok);

// The automaton of the JSON integer texts divisible by `m`.
[[nodiscard]] std::expected<GrammarExpr, std::string> integer_modulo_expr(uint64_t m);
// "-?(0|[1-9][0-9]*0...0)" for m = 10^k (prefix only when `is_signed`).
[[nodiscard]] std::optional<std::string> power_of_ten_multiple_regex(bool is_signed, double m);
// Non-negative decimal multiples of m = 1/n with at most three fraction
// digits (or one fraction digit step 10^-k).
[[nodiscard]] std::optional<std::string> decimal_multiple_regex(double m);
[[nodiscard]] std::string decimal_fraction_prefix_regex(const std::string& s, size_t k);
// The multiples of m in [lo, hi] as literals, when at most 2048.
[[nodiscard]] std::optional<GrammarExpr> bounded_integer_multiple_choice(int64_t lo, int64_t hi,
                                                                        double m);

}  // namespace zorvane::json_schema::number
