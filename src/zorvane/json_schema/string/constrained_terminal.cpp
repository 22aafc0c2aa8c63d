// The constrained string terminal: one expression for a whole JSON string
// (quotes included) that obeys pattern, format, minLength and maxLength at
// once. Each constraint stays a separate whole-string regex and the pieces
// are joined by intersection, so the product of pattern and length is never
// written out: the lexer compiler forms it. Chains of more than two operands
// are cut into named "json_string_constrained_part" terminals so that every
// intersection has two operands.
#include <fmt/format.h>

#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/string/length_bounded.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"
#include "zorvane/json_schema/string/pattern_roads.hpp"

namespace zorvane::json_schema {

namespace {

// "date" and "date-time" take their plainer lowering forms (month and day
// ranges only), which keep the terminals small.
std::optional<std::string> constrained_format_body_regex(const std::optional<std::string>& format) {
  if (!format) return std::nullopt;
  if (auto body = recognized_string_format_body_regex_for_lowering(*format)) {
    return std::string(*body);
  }
  return std::nullopt;
}

// B, then each regex of L intersected in turn; every link but the last is
// registered as a terminal so that no intersection has more than two operands.
GrammarExpr intersection_chain(Lowerer& l, GrammarExpr base, std::vector<std::string> further) {
  if (further.empty()) return base;
  GrammarExpr acc = GrammarExpr::intersect(std::move(base), GrammarExpr::regex(std::move(further[0])));
  for (size_t i = 1; i < further.size(); ++i) {
    std::string name = l.fresh_rule_name("json_string_constrained_part");
    l.add_terminal_rule(name, std::move(acc));
    acc = GrammarExpr::intersect(r(std::move(name)), GrammarExpr::regex(std::move(further[i])));
  }
  return acc;
}

// The pattern as one terminal per top-level branch (anchored sides kept,
// unanchored ones padded), or none when the split declines: a pattern
// anchored at both ends below 512 bytes, \S in the compatibility mode, or a
// branch the expression lowering cannot express.
SchemaResult<std::optional<GrammarExpr>> split_pattern_branches(Lowerer& l, const std::string& pattern) {
  const std::string p = preprocess_ascii_shorthand(pattern);
  auto tree = parse_string_pattern(p);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const bool compat = json_string_compat_mode();
  if (compat && hir_contains_pattern_non_whitespace_class(*tree)) return std::nullopt;
  const StrippedAnchors stripped = strip_outer_anchors(*tree);
  const bool both = stripped.start_anchored && stripped.end_anchored;
  std::vector<PatternBranchExpr> parts;
  if (!compat && p.size() >= 512) {
    auto large = lower_large_ordinary_pattern_hir_branch_expr_parts(l, *tree);
    if (!large) return std::unexpected(std::move(large.error()));
    parts = std::move(*large);
  } else {
    if (both) return std::nullopt;
    auto ordinary = lower_string_pattern_hir_branch_expr_parts(l, *tree);
    if (!ordinary) return std::unexpected(std::move(ordinary.error()));
    if (!*ordinary) return std::nullopt;
    parts = std::move(**ordinary);
  }
  if (parts.empty()) return std::nullopt;
  std::vector<GrammarExpr> alternatives;
  for (auto& part : parts) {
    alternatives.push_back(lower_string_pattern_split_expr_from_body_expr(l, std::move(part.expr),
                                                                          part.start_anchored,
                                                                          part.end_anchored));
  }
  return choice(std::move(alternatives));
}

}  // namespace

SchemaResult<GrammarExpr> Lowerer::lower_constrained_string_terminal_expr_with_pattern_split(
    const StringSchema& schema, bool split) {
  const std::string_view c = json_string_char_regex();
  std::vector<std::string> further;
  GrammarExpr base = GrammarExpr::epsilon();

  if (!schema.max_length && schema.min_length == 0 && !schema.pattern) {
    if (auto body = constrained_format_body_regex(schema.format)) {
      return GrammarExpr::regex(quoted_body_regex(*body));
    }
  }

  if (schema.pattern) {
    std::string pattern = *schema.pattern;
    if (schema.max_length) {
      const std::string p = preprocess_ascii_shorthand(pattern);
      switch (pattern_length_envelope_relation(p, schema.min_length, *schema.max_length)) {
        case PatternLengthEnvelopeRelation::Disjoint:
          return choice({});
        case PatternLengthEnvelopeRelation::Contained:
        case PatternLengthEnvelopeRelation::Unanalysable:
          break;
        case PatternLengthEnvelopeRelation::Overlapping: {
          ClampResult clamp =
              clamp_absolute_single_fixed_width_repetition(p, schema.min_length, *schema.max_length);
          if (auto* text = std::get_if<std::string>(&clamp)) {
            pattern = std::move(*text);
          } else if (std::get<ClampRefusal>(clamp) == ClampRefusal::Impossible) {
            return choice({});
          } else {
            const uint64_t score = pattern_max_length_complexity_score(p, *schema.max_length);
            const uint64_t limit = config.pattern_max_length_hard_complexity_limit;
            if (score > limit) {
              return std::unexpected(SchemaImportError::plain(fmt::format(
                  "pattern/maxLength requires an exact tokenizer product above the compiler "
                  "structural budget (estimated complexity {}, limit {}); the length constraint "
                  "was not dropped",
                  score, limit)));
            }
          }
          break;
        }
      }
    }

    std::optional<GrammarExpr> split_base;
    if (split) {
      auto built = split_pattern_branches(*this, pattern);
      if (!built) return std::unexpected(std::move(built.error()));
      split_base = std::move(*built);
    }
    if (split_base) {
      base = std::move(*split_base);
    } else {
      auto body = string_pattern_as_body_regex(pattern, StringPatternContext::Value);
      if (!body) return std::unexpected(std::move(body.error()));
      base = GrammarExpr::regex(quoted_body_regex(*body));
    }
    if (auto bound = cheap_pattern_length_bound_body_regex(pattern, c, schema.min_length,
                                                           schema.max_length)) {
      further.push_back(quoted_body_regex(*bound));
    }
  } else {
    base = GrammarExpr::regex(
        quoted_body_regex(bounded_json_string_body_regex(c, schema.min_length, schema.max_length)));
  }
  if (auto body = constrained_format_body_regex(schema.format)) {
    further.push_back(quoted_body_regex(*body));
  }
  return intersection_chain(*this, std::move(base), std::move(further));
}

}  // namespace zorvane::json_schema
