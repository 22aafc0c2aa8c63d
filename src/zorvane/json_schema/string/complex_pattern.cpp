#include "zorvane/json_schema/string/complex_pattern.hpp"

#include <algorithm>
#include <limits>

#include "zorvane/json_schema/string/pattern_body.hpp"

namespace zorvane::json_schema {

using regex::Hir;
using regex::HirKind;

namespace {

constexpr uint64_t kMax = detail::kSaturated;
using detail::saturating_add;
using detail::saturating_mul;

// Counts below this stay in one terminal.
constexpr uint32_t kMinComplexCount = 24;
// Past this many unit nodes times the count, the repetition is cut.
constexpr uint64_t kComplexNodeBudget = 255;

}  // namespace

uint64_t hir_node_count(const Hir& tree) {
  uint64_t n = 1;
  for (const Hir& s : tree.subs) n = saturating_add(n, hir_node_count(s));
  return n;
}

std::vector<Hir> top_level_branches(const Hir& tree) {
  Hir t = strip_outer_captures(tree);
  if (t.kind == HirKind::Alternation) return t.subs;
  return {std::move(t)};
}

std::optional<CharBounds> decoded_char_bounds(const Hir& tree) {
  switch (tree.kind) {
    case HirKind::Empty:
    case HirKind::Look:
      return CharBounds{0, 0};
    case HirKind::Literal: {
      auto n = detail::decoded_char_count(tree.literal);
      if (!n) return std::nullopt;
      return CharBounds{*n, *n};
    }
    case HirKind::Class:
      return CharBounds{1, 1};
    case HirKind::Capture:
      return decoded_char_bounds(tree.subs.front());
    case HirKind::Repetition: {
      auto u = decoded_char_bounds(tree.subs.front());
      if (!u) return std::nullopt;
      CharBounds r{saturating_mul(u->min, tree.min), std::nullopt};
      if (tree.max) {
        if (u->max) r.max = saturating_mul(*u->max, *tree.max);
      } else if (u->max == std::optional<uint64_t>(0)) {
        r.max = 0;
      }
      return r;
    }
    case HirKind::Concat: {
      CharBounds r{0, 0};
      for (const Hir& p : tree.subs) {
        auto b = decoded_char_bounds(p);
        if (!b) return std::nullopt;
        r.min = saturating_add(r.min, b->min);
        r.max = (r.max && b->max) ? std::optional<uint64_t>(saturating_add(*r.max, *b->max)) : std::nullopt;
      }
      return r;
    }
    case HirKind::Alternation: {
      if (tree.subs.empty()) return CharBounds{0, 0};
      CharBounds r{kMax, 0};
      for (const Hir& a : tree.subs) {
        auto b = decoded_char_bounds(a);
        if (!b) return std::nullopt;
        r.min = std::min(r.min, b->min);
        r.max = (r.max && b->max) ? std::optional<uint64_t>(std::max(*r.max, *b->max)) : std::nullopt;
      }
      return r;
    }
  }
  return std::nullopt;
}

bool repetition_is_complex(uint64_t count, const Hir& unit) {
  auto b = decoded_char_bounds(unit);
  if (!b) return false;
  const bool variable = !b->max || b->min != *b->max;
  if (!variable) return false;
  // An overflowing product saturates, which counts as complex.
  return saturating_mul(count, hir_node_count(unit)) > kComplexNodeBudget;
}

RepeatSearch extract_unique_repeat(const Hir& tree) {
  const Hir t = strip_outer_captures(tree);
  if (t.kind == HirKind::Repetition) {
    if (t.min == 0 && t.max && *t.max >= kMinComplexCount) {
      const Hir& unit = t.subs.front();
      auto b = decoded_char_bounds(unit);
      if (b && b->min >= 1 && repetition_is_complex(*t.max, unit)) {
        return RepeatContext{unit, {}, {}, *t.max};
      }
    }
    return std::monostate{};
  }
  if (t.kind != HirKind::Concat) return std::monostate{};
  std::optional<RepeatContext> found;
  size_t at = 0;
  for (size_t i = 0; i < t.subs.size(); ++i) {
    RepeatSearch r = extract_unique_repeat(t.subs[i]);
    if (std::holds_alternative<AmbiguousRepeat>(r)) return AmbiguousRepeat{};
    if (auto* ctx = std::get_if<RepeatContext>(&r)) {
      if (found) return AmbiguousRepeat{};
      found = std::move(*ctx);
      at = i;
    }
  }
  if (!found) return std::monostate{};
  std::vector<Hir> prefix(t.subs.begin(), t.subs.begin() + static_cast<ptrdiff_t>(at));
  prefix.insert(prefix.end(), found->prefix.begin(), found->prefix.end());
  std::vector<Hir> suffix = found->suffix;
  suffix.insert(suffix.end(), t.subs.begin() + static_cast<ptrdiff_t>(at) + 1, t.subs.end());
  found->prefix = std::move(prefix);
  found->suffix = std::move(suffix);
  return std::move(*found);
}

std::expected<std::optional<ComplexPatternPlan>, SchemaImportError> analyze_complex_anchored_pattern(
    std::string_view pattern, uint64_t min_len, std::optional<uint64_t> max_len) {
  auto tree = parse_string_pattern(pattern);
  if (!tree) return std::unexpected(std::move(tree.error()));
  ComplexPatternPlan plan;
  uint64_t smallest_min = kMax, largest_max = 0;
  bool all_bounded = true, any_counted = false;
  for (const Hir& branch : top_level_branches(*tree)) {
    StrippedAnchors s = strip_outer_anchors(branch);
    if (!(s.start_anchored && s.end_anchored)) return std::nullopt;
    auto b = decoded_char_bounds(s.tree);
    if (!b) return std::nullopt;
    smallest_min = std::min(smallest_min, b->min);
    if (b->max) {
      largest_max = std::max(largest_max, *b->max);
    } else {
      all_bounded = false;
    }
    RepeatSearch r = extract_unique_repeat(s.tree);
    if (std::holds_alternative<AmbiguousRepeat>(r)) return std::nullopt;
    if (auto* ctx = std::get_if<RepeatContext>(&r)) {
      const uint64_t n = ctx->count;
      const uint64_t c = std::min<uint64_t>(n, std::max<uint64_t>(8, n / 32 + (n % 32 != 0 ? 1 : 0)));
      plan.branches.emplace_back(CountedPatternBranch{Hir::concat(std::move(ctx->prefix)),
                                                      std::move(ctx->unit),
                                                      Hir::concat(std::move(ctx->suffix)), n, c});
      any_counted = true;
    } else {
      plan.branches.emplace_back(std::move(s.tree));
    }
  }
  if (!any_counted) return std::nullopt;
  if ((smallest_min == kMax ? 0 : smallest_min) < min_len) return std::nullopt;
  if (max_len && !(all_bounded && largest_max <= *max_len)) return std::nullopt;
  return plan;
}

}  // namespace zorvane::json_schema
