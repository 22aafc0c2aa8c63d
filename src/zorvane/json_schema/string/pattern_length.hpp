// Length analysis of patterns against minLength/maxLength (counted in
// decoded characters): fixed lengths, (min, max) bounds, the relation of a
// pattern's lengths to a length envelope, folding length bounds into the one
// variable repetition of an anchored pattern, and complexity scores that
// estimate the cost of intersecting a pattern with a length bound.
//
// Arithmetic: bounds check overflow (overflow makes the answer unsupported);
// complexity sums and products saturate at the largest u64.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zorvane/regex/hir.hpp"

namespace zorvane::json_schema {

struct PatternLengthBounds {
  uint64_t min = 0;
  std::optional<uint64_t> max;  // none: unbounded
  friend bool operator==(const PatternLengthBounds&, const PatternLengthBounds&) = default;
};

enum class PatternLengthEnvelopeRelation : uint8_t {
  Disjoint = 0,
  Contained = 1,
  Overlapping = 2,
  Unanalysable = 255,
};

// Clamp answers besides a rewritten pattern text.
enum class ClampRefusal : uint8_t { Impossible, NotApplicable };
using ClampResult = std::variant<std::string, ClampRefusal>;

struct PatternLengthComplexity {
  bool bounded = true;
  uint64_t max = 0;
  uint64_t score = 0;
  uint64_t nested = 0;
  uint64_t min = 0;
  bool variable = false;
  friend bool operator==(const PatternLengthComplexity&, const PatternLengthComplexity&) = default;
};

namespace detail {
inline constexpr uint64_t kSaturated = UINT64_MAX;
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return (a != 0 && b > kSaturated / a) ? kSaturated : a * b;
}
// Characters of a UTF-8 literal; none when it is not UTF-8.
[[nodiscard]] std::optional<uint64_t> decoded_char_count(std::string_view bytes);
}  // namespace detail

[[nodiscard]] std::optional<uint64_t> fixed_decoded_pattern_length(const regex::Hir& tree);
// None: unsupported (a literal that is not UTF-8, or overflow).
[[nodiscard]] std::optional<PatternLengthBounds> decoded_pattern_length_bounds(
    const regex::Hir& tree);
[[nodiscard]] PatternLengthEnvelopeRelation pattern_length_envelope_relation(
    std::string_view pattern, uint64_t min_len, uint64_t max_len);
// "(?:c)*", "(?:c)+", "(?:c){n,}", "(?:c){n}", "(?:c){min,max}".
[[nodiscard]] std::string bounded_json_string_body_regex(std::string_view char_regex, uint64_t min,
                                                         std::optional<uint64_t> max);
// The length-bound body regex that stands in for an exact intersection with
// the pattern; none when no length constraint is needed.
[[nodiscard]] std::optional<std::string> cheap_pattern_length_bound_body_regex(
    std::string_view pattern, std::string_view char_regex, uint64_t min_len,
    std::optional<uint64_t> max_len);
[[nodiscard]] ClampResult clamp_absolute_single_fixed_width_repetition(std::string_view pattern,
                                                                       uint64_t min_len,
                                                                       uint64_t max_len);
[[nodiscard]] PatternLengthComplexity pattern_hir_length_complexity(const regex::Hir& tree,
                                                                    uint64_t budget);
// The largest u64 when the pattern does not parse.
[[nodiscard]] uint64_t pattern_max_length_complexity_score(std::string_view pattern,
                                                           uint64_t budget);
[[nodiscard]] std::optional<uint64_t> pattern_array_repeat_complexity_score(
    std::string_view pattern, std::optional<uint64_t> max);

}  // namespace zorvane::json_schema
