// Analysis of fully anchored patterns that hold one long bounded repetition
// of a variable-length unit, such as ^[a-z]{3}(?:[a-z0-9]+-?){0,60}$. As one
// terminal such a pattern makes a huge lexer automaton; the plan cuts each
// top-level branch into a prefix, the repeated unit with its largest count
// and a chunk size, and a suffix, so the string lowering can chain smaller
// terminals instead.
//
// Only a parse failure is an error; every other refusal is "no plan" and the
// caller takes another road. Character bounds saturate at the largest u64.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvane/json_schema/error.hpp"
#include "zorvane/regex/hir.hpp"

namespace zorvane::json_schema {

struct CountedPatternBranch {
  regex::Hir prefix;
  regex::Hir unit;
  regex::Hir suffix;
  uint64_t count = 0;       // N, the largest repetition count of the unit
  uint64_t chunk_size = 0;  // c
  friend bool operator==(const CountedPatternBranch&, const CountedPatternBranch&) = default;
};

// Passthrough (the branch without its outer anchors) or counted.
using ComplexPatternBranch = std::variant<regex::Hir, CountedPatternBranch>;

struct ComplexPatternPlan {
  std::vector<ComplexPatternBranch> branches;
};

struct RepeatContext {
  regex::Hir unit;
  std::vector<regex::Hir> prefix;
  std::vector<regex::Hir> suffix;
  uint64_t count = 0;
};
struct AmbiguousRepeat {};
// None found, a unique context, or two candidates.
using RepeatSearch = std::variant<std::monostate, RepeatContext, AmbiguousRepeat>;

struct CharBounds {
  uint64_t min = 0;
  std::optional<uint64_t> max;  // none: unbounded
  friend bool operator==(const CharBounds&, const CharBounds&) = default;
};

// Error: "invalid string pattern {}: {}". The pattern's shorthands must be
// rewritten already.
[[nodiscard]] std::expected<std::optional<ComplexPatternPlan>, SchemaImportError>
analyze_complex_anchored_pattern(std::string_view pattern, uint64_t min_len,
                                 std::optional<uint64_t> max_len);
[[nodiscard]] std::vector<regex::Hir> top_level_branches(const regex::Hir& tree);
// None: unsupported (a literal that is not UTF-8).
[[nodiscard]] std::optional<CharBounds> decoded_char_bounds(const regex::Hir& tree);
[[nodiscard]] RepeatSearch extract_unique_repeat(const regex::Hir& tree);
[[nodiscard]] bool repetition_is_complex(uint64_t count, const regex::Hir& unit);
[[nodiscard]] uint64_t hir_node_count(const regex::Hir& tree);

}  // namespace zorvane::json_schema
