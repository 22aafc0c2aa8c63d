#include "zorvane/json_schema/string/pattern_length.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "zorvane/json_schema/string/pattern_tree.hpp"
#include "zorvane/regex/parser.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::json_schema {

using regex::Hir;
using regex::HirKind;

namespace {

constexpr uint64_t kMax = detail::kSaturated;
using detail::saturating_add;
using detail::saturating_mul;

std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  if (a > kMax - b) return std::nullopt;
  return a + b;
}
std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > kMax / a) return std::nullopt;
  return a * b;
}

}  // namespace

std::optional<uint64_t> detail::decoded_char_count(std::string_view bytes) {
  uint64_t n = 0;
  for (size_t i = 0; i < bytes.size(); ++n) {
    const size_t len = util::utf8_char_len(bytes, i);
    if (len == 0) return std::nullopt;
    i += len;
  }
  return n;
}

std::optional<uint64_t> fixed_decoded_pattern_length(const Hir& tree) {
  switch (tree.kind) {
    case HirKind::Empty:
      return 0;
    case HirKind::Literal:
      return detail::decoded_char_count(tree.literal);
    case HirKind::Class:
      return 1;
    case HirKind::Look:
      return std::nullopt;
    case HirKind::Repetition: {
      if (tree.max != std::optional<uint32_t>(tree.min)) return std::nullopt;
      auto sub = fixed_decoded_pattern_length(tree.subs.front());
      if (!sub) return std::nullopt;
      return checked_mul(*sub, tree.min);
    }
    case HirKind::Capture:
      return fixed_decoded_pattern_length(tree.subs.front());
    case HirKind::Concat: {
      uint64_t total = 0;
      for (const Hir& p : tree.subs) {
        auto n = fixed_decoded_pattern_length(p);
        if (!n) return std::nullopt;
        auto s = checked_add(total, *n);
        if (!s) return std::nullopt;
        total = *s;
      }
      return total;
    }
    case HirKind::Alternation: {
      std::optional<uint64_t> common;
      for (const Hir& a : tree.subs) {
        auto n = fixed_decoded_pattern_length(a);
        if (!n || (common && *common != *n)) return std::nullopt;
        common = n;
      }
      return common;
    }
  }
  return std::nullopt;
}

std::optional<PatternLengthBounds> decoded_pattern_length_bounds(const Hir& tree) {
  switch (tree.kind) {
    case HirKind::Empty:
    case HirKind::Look:
      return PatternLengthBounds{0, 0};
    case HirKind::Literal: {
      auto n = detail::decoded_char_count(tree.literal);
      if (!n) return std::nullopt;
      return PatternLengthBounds{*n, *n};
    }
    case HirKind::Class:
      return PatternLengthBounds{1, 1};
    case HirKind::Capture:
      return decoded_pattern_length_bounds(tree.subs.front());
    case HirKind::Repetition: {
      auto sub = decoded_pattern_length_bounds(tree.subs.front());
      if (!sub) return std::nullopt;
      auto min = checked_mul(sub->min, tree.min);
      if (!min) return std::nullopt;
      PatternLengthBounds r{*min, std::nullopt};
      if (sub->max && tree.max) {
        auto max = checked_mul(*sub->max, *tree.max);
        if (!max) return std::nullopt;
        r.max = *max;
      }
      return r;
    }
    case HirKind::Concat: {
      PatternLengthBounds r{0, 0};
      for (const Hir& p : tree.subs) {
        auto b = decoded_pattern_length_bounds(p);
        if (!b) return std::nullopt;
        auto min = checked_add(r.min, b->min);
        if (!min) return std::nullopt;
        r.min = *min;
        if (r.max && b->max) {
          auto max = checked_add(*r.max, *b->max);
          if (!max) return std::nullopt;
          r.max = *max;
        } else {
          r.max.reset();
        }
      }
      return r;
    }
    case HirKind::Alternation: {
      if (tree.subs.empty()) return PatternLengthBounds{0, 0};
      PatternLengthBounds r{kMax, 0};
      for (const Hir& a : tree.subs) {
        auto b = decoded_pattern_length_bounds(a);
        if (!b) return std::nullopt;
        r.min = std::min(r.min, b->min);
        if (r.max && b->max) {
          r.max = std::max(*r.max, *b->max);
        } else {
          r.max.reset();
        }
      }
      return r;
    }
  }
  return std::nullopt;
}

PatternLengthEnvelopeRelation pattern_length_envelope_relation(std::string_view pattern,
                                                               uint64_t min_len, uint64_t max_len) {
  using R = PatternLengthEnvelopeRelation;
  auto tree = regex::parse(pattern);
  if (!tree) return R::Unanalysable;
  const StrippedAnchors s = strip_outer_absolute_anchors(*tree);
  auto b = decoded_pattern_length_bounds(s.tree);
  if (!b) return R::Unanalysable;
  if (b->min > max_len) return R::Disjoint;
  if (!(s.start_anchored && s.end_anchored) || !b->max) return R::Overlapping;
  if (*b->max < min_len) return R::Disjoint;
  if (min_len <= b->min && *b->max <= max_len) return R::Contained;
  return R::Overlapping;
}

std::string bounded_json_string_body_regex(std::string_view char_regex, uint64_t min,
                                           std::optional<uint64_t> max) {
  const std::string g = fmt::format("(?:{})", char_regex);
  if (!max) {
    if (min == 0) return g + "*";
    if (min == 1) return g + "+";
    return fmt::format("{}{{{},}}", g, min);
  }
  if (min == *max) return fmt::format("{}{{{}}}", g, min);
  return fmt::format("{}{{{},{}}}", g, min, *max);
}

std::optional<std::string> cheap_pattern_length_bound_body_regex(std::string_view pattern,
                                                                 std::string_view char_regex,
                                                                 uint64_t min_len,
                                                                 std::optional<uint64_t> max_len) {
  if (min_len == 0 && !max_len) return std::nullopt;
  const std::string rewritten = preprocess_ascii_shorthand(pattern);
  if (rewritten == ".*") return bounded_json_string_body_regex(char_regex, min_len, max_len);
  if (!max_len) return bounded_json_string_body_regex(char_regex, min_len, std::nullopt);
  if (pattern_length_envelope_relation(rewritten, min_len, *max_len) ==
      PatternLengthEnvelopeRelation::Contained) {
    return std::nullopt;
  }
  return bounded_json_string_body_regex(char_regex, min_len, max_len);
}

ClampResult clamp_absolute_single_fixed_width_repetition(std::string_view pattern, uint64_t min_len,
                                                         uint64_t max_len) {
  auto tree = regex::parse(pattern);
  if (!tree) return ClampRefusal::NotApplicable;
  StrippedAnchors s = strip_outer_absolute_anchors(*tree);
  if (!(s.start_anchored && s.end_anchored)) return ClampRefusal::NotApplicable;
  std::vector<Hir> parts;
  if (s.tree.kind == HirKind::Concat) {
    parts = s.tree.subs;
  } else {
    parts.push_back(s.tree);
  }
  if (parts.empty()) return ClampRefusal::NotApplicable;
  std::optional<size_t> variable;
  uint64_t fixed = 0, width = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Hir& p = parts[i];
    if (p.kind == HirKind::Repetition && p.max != std::optional<uint32_t>(p.min)) {
      if (variable) return ClampRefusal::NotApplicable;
      auto w = fixed_decoded_pattern_length(p.subs.front());
      if (!w || *w == 0) return ClampRefusal::NotApplicable;
      variable = i;
      width = *w;
      continue;
    }
    auto n = fixed_decoded_pattern_length(p);
    if (!n) return ClampRefusal::NotApplicable;
    auto sum = checked_add(fixed, *n);
    if (!sum) return ClampRefusal::NotApplicable;
    fixed = *sum;
  }
  if (!variable) return ClampRefusal::NotApplicable;
  if (max_len < fixed) return ClampRefusal::Impossible;
  const Hir& rep = parts[*variable];
  const uint64_t hi = (max_len - fixed) / width;
  const uint64_t need = min_len > fixed ? min_len - fixed : 0;
  const uint64_t lo = need / width + (need % width != 0 ? 1 : 0);
  const uint64_t new_min = std::max<uint64_t>(lo, rep.min);
  const uint64_t new_max = rep.max ? std::min<uint64_t>(*rep.max, hi) : hi;
  if (new_max < new_min) return ClampRefusal::Impossible;
  if (new_max > std::numeric_limits<uint32_t>::max() || lo > std::numeric_limits<uint32_t>::max()) {
    return ClampRefusal::NotApplicable;
  }
  parts[*variable] = Hir::repetition(static_cast<uint32_t>(new_min), static_cast<uint32_t>(new_max),
                                     rep.greedy, rep.subs.front());
  Hir body = parts.size() == 1 ? std::move(parts.front()) : Hir::concat(std::move(parts));
  Hir anchored = Hir::concat({Hir::look_of(regex::Look::Start), std::move(body),
                              Hir::look_of(regex::Look::End)});
  return regex::print(anchored);
}

PatternLengthComplexity pattern_hir_length_complexity(const Hir& tree, uint64_t budget) {
  PatternLengthComplexity r;
  switch (tree.kind) {
    case HirKind::Capture:
      return pattern_hir_length_complexity(tree.subs.front(), budget);
    case HirKind::Literal:
    case HirKind::Class:
      r.max = 1;
      r.min = 1;
      return r;
    case HirKind::Empty:
    case HirKind::Look:
      return r;
    case HirKind::Alternation: {
      if (!tree.subs.empty()) r.score = tree.subs.size() - 1;
      bool first = true;
      for (const Hir& a : tree.subs) {
        const auto s = pattern_hir_length_complexity(a, budget);
        r.score = saturating_add(r.score, s.score);
        r.nested = saturating_add(r.nested, s.nested);
        r.min = first ? s.min : std::min(r.min, s.min);
        r.max = std::max(r.max, s.max);
        r.bounded = r.bounded && s.bounded;
        r.variable = r.variable || s.variable;
        first = false;
      }
      return r;
    }
    case HirKind::Concat: {
      uint64_t variable_parts = 0;
      for (const Hir& p : tree.subs) {
        const auto s = pattern_hir_length_complexity(p, budget);
        r.score = saturating_add(r.score, s.score);
        r.nested = saturating_add(r.nested, s.nested);
        r.min = saturating_add(r.min, s.min);
        r.max = saturating_add(r.max, s.max);
        r.bounded = r.bounded && s.bounded;
        r.variable = r.variable || s.variable;
        if (s.variable) ++variable_parts;
      }
      if (variable_parts >= 2) {
        r.score = saturating_add(r.score, saturating_mul(saturating_mul(variable_parts, variable_parts), saturating_add(budget, 1)));
      }
      return r;
    }
    case HirKind::Repetition: {
      const auto s = pattern_hir_length_complexity(tree.subs.front(), budget);
      const bool fixed = tree.max == std::optional<uint32_t>(tree.min);
      const uint64_t cap = s.min == 0 ? budget : budget / s.min;
      const uint64_t upper = tree.max ? std::min<uint64_t>(*tree.max, cap) : cap;
      const uint64_t n = saturating_add(upper >= tree.min ? upper - tree.min : 0, 1);
      r.score = saturating_mul(s.score, n);
      r.nested = s.nested;
      if (!fixed && s.min > 0) {
        r.score = saturating_add(r.score, n);
        r.nested = saturating_add(s.nested, 1);
      }
      if (!fixed && s.nested > 0) {
        r.score = saturating_add(r.score, saturating_mul(saturating_mul(n, saturating_add(s.nested, 1)), saturating_add(budget, 1)));
      }
      r.min = saturating_mul(s.min, tree.min);
      r.bounded = tree.max.has_value() && s.bounded;
      r.max = r.bounded ? saturating_mul(s.max, *tree.max) : 0;
      r.variable = s.variable || !fixed;
      return r;
    }
  }
  return r;
}

uint64_t pattern_max_length_complexity_score(std::string_view pattern, uint64_t budget) {
  auto tree = regex::parse(pattern);
  if (!tree) return kMax;
  return pattern_hir_length_complexity(strip_outer_anchors(*tree).tree, budget).score;
}

std::optional<uint64_t> pattern_array_repeat_complexity_score(std::string_view pattern,
                                                              std::optional<uint64_t> max) {
  auto tree = regex::parse(pattern);
  if (!tree) return std::nullopt;
  const Hir stripped = strip_outer_anchors(*tree).tree;
  const auto r0 = pattern_hir_length_complexity(stripped, 0);
  if (!r0.bounded && !max) return std::nullopt;
  const uint64_t m = max ? *max : r0.max;
  return saturating_add(saturating_add(pattern_hir_length_complexity(stripped, m).score, m), 3);
}

}  // namespace zorvane::json_schema
