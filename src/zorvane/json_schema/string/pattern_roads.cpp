#include "zorvane/json_schema/string/pattern_roads.hpp"

#include <fmt/format.h>

#include "zorvane/json_schema/config.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"
#include "zorvane/json_schema/string/pattern_terminals.hpp"

namespace zorvane::json_schema {

using grammar::Quantifier;
using regex::Hir;
using regex::HirKind;

namespace {

// Patterns longer than this take the large expression form (standard mode).
constexpr size_t kLargePatternBytes = 511;

bool format_takes_pattern_road(const StringSchema& schema) {
  if (!schema.format) return false;
  return *schema.format == "date" || *schema.format == "date-time" ||
         recognized_string_format_body_regex(*schema.format).has_value();
}

GrammarExpr string_chars(Quantifier q) { return GrammarExpr::repeat(r("JSON_STRING_CHAR"), q); }

}  // namespace

SchemaResult<std::optional<AnchoredPrefixPlan>> anchored_prefix_any_suffix_bounded_pattern_plan(
    const JsonSchemaConfig& config, const StringSchema& schema) {
  if (!schema.pattern || !schema.max_length) return std::nullopt;
  if (format_takes_pattern_road(schema)) return std::nullopt;
  const uint64_t max_len = *schema.max_length;
  if (max_len <= std::max<uint64_t>(config.terminalize_bounded_string_max, 64)) return std::nullopt;
  if (!(max_len > config.string_repeat_chunk ||
        schema.min_length > std::max<uint64_t>(config.string_repeat_chunk, 1))) {
    return std::nullopt;
  }
  const std::string p = preprocess_ascii_shorthand(*schema.pattern);
  if (pattern_max_length_complexity_score(p, max_len) > config.pattern_max_length_complexity_limit) {
    return std::nullopt;
  }
  auto tree = parse_string_pattern(p);
  if (!tree) return std::unexpected(std::move(tree.error()));
  StrippedAnchors s = strip_outer_anchors(*tree);
  if (!s.start_anchored || s.end_anchored) return std::nullopt;
  Hir prefix = Hir::empty();
  const Hir* last = nullptr;
  if (s.tree.kind == HirKind::Repetition) {
    last = &s.tree;
  } else if (s.tree.kind == HirKind::Concat && !s.tree.subs.empty()) {
    last = &s.tree.subs.back();
    prefix = Hir::concat(std::vector<Hir>(s.tree.subs.begin(), s.tree.subs.end() - 1));
  } else {
    return std::nullopt;
  }
  if (last->kind != HirKind::Repetition || last->min != 0 || last->max ||
      !is_dot_like_unicode_class(last->subs.front())) {
    return std::nullopt;
  }
  auto fixed = fixed_decoded_pattern_length(prefix);
  if (!fixed) return std::nullopt;
  // The prefix's anchors must hold where they stand, as in the body regex.
  if (auto e = check_string_pattern_anchors(prefix, true, false)) return std::unexpected(std::move(*e));
  AnchoredPrefixPlan plan{std::move(prefix), 0, 0};
  if (max_len < *fixed) {
    plan.tail_min = 1;
    plan.tail_max = 0;
  } else {
    plan.tail_min = schema.min_length > *fixed ? schema.min_length - *fixed : 0;
    plan.tail_max = max_len - *fixed;
  }
  return plan;
}

SchemaResult<std::optional<GrammarExpr>> try_lower_string_anchored_prefix(Lowerer& l,
                                                                          const StringSchema& schema,
                                                                          const StringTailBuilders& tails) {
  auto plan = anchored_prefix_any_suffix_bounded_pattern_plan(l.config, schema);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!*plan) return std::nullopt;
  const AnchoredPrefixPlan& p = **plan;
  if (p.tail_max < p.tail_min) return choice({});
  auto body = lower_decoded_regex_hir_to_json_body_regex_at_start(p.prefix, StringPatternContext::Value);
  if (!body) return std::unexpected(std::move(body.error()));
  std::string name = l.fresh_rule_name("json_string_anchored_prefix_open");
  l.add_pattern_terminal_rule_with_partition_key(
      name, seq({lit("\""), GrammarExpr::regex(std::move(*body))}), JsonPatternPartitionKey::from(schema));
  GrammarExpr tail = p.tail_max == p.tail_min
                         ? seq({tails.exact(p.tail_min), lit("\"")})
                         : seq({tails.exact(p.tail_min), tails.upto_close(p.tail_max - p.tail_min)});
  return seq({r(std::move(name)), std::move(tail)});
}

SchemaResult<std::optional<ComplexPatternPlan>> complex_anchored_pattern_plan(
    bool compat, bool split_complex_patterns, const StringSchema& schema) {
  if (!schema.pattern || !split_complex_patterns || compat) return std::nullopt;
  if (format_takes_pattern_road(schema)) return std::nullopt;
  return analyze_complex_anchored_pattern(preprocess_ascii_shorthand(*schema.pattern), schema.min_length,
                                          schema.max_length);
}

GrammarExpr add_complex_pattern_terminal(Lowerer& l, std::string_view mode, GrammarExpr expr,
                                         const JsonPatternPartitionKey& key) {
  std::string name = l.fresh_rule_name(fmt::format("json_string_complex_pattern_{}", mode));
  l.add_pattern_terminal_rule_with_partition_key(name, std::move(expr), key);
  return r(std::move(name));
}

SchemaResult<std::optional<GrammarExpr>> try_lower_string_complex_pattern(Lowerer& l,
                                                                          const StringSchema& schema,
                                                                          bool large) {
  auto plan = complex_anchored_pattern_plan(l.config.is_compat(), l.config.split_complex_patterns, schema);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!*plan) return std::nullopt;
  const JsonPatternPartitionKey key = JsonPatternPartitionKey::from(schema);
  // One part as an expression; its inner anchors must hold where the part
  // stands in its anchored branch.
  auto part = [&](const Hir& tree, bool at_start, bool at_end) -> SchemaResult<std::optional<GrammarExpr>> {
    if (auto e = check_string_pattern_anchors(tree, at_start, at_end)) return std::unexpected(std::move(*e));
    if (large) {
      auto e = lower_large_ordinary_pattern_hir_expr(l, tree);
      if (!e) return std::unexpected(std::move(e.error()));
      return std::move(*e);
    }
    return lower_decoded_regex_hir_to_json_body_expr_at_start(l, tree);
  };
  std::vector<GrammarExpr> alternatives;
  for (const ComplexPatternBranch& branch : (*plan)->branches) {
    if (const Hir* whole = std::get_if<Hir>(&branch)) {
      auto e = part(*whole, true, true);
      if (!e) return std::unexpected(std::move(e.error()));
      if (!*e) return std::nullopt;
      alternatives.push_back(
          add_complex_pattern_terminal(l, "passthrough", seq({lit("\""), std::move(**e), lit("\"")}), key));
      continue;
    }
    const auto& c = std::get<CountedPatternBranch>(branch);
    auto prefix = part(c.prefix, true, false);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    auto unit = part(c.unit, false, false);
    if (!unit) return std::unexpected(std::move(unit.error()));
    auto suffix = part(c.suffix, false, true);
    if (!suffix) return std::unexpected(std::move(suffix.error()));
    if (!*prefix || !*unit || !*suffix) return std::nullopt;
    const GrammarExpr& u = **unit;
    GrammarExpr tp = add_complex_pattern_terminal(l, "prefix", seq({lit("\""), std::move(**prefix)}), key);
    GrammarExpr tc = add_complex_pattern_terminal(
        l, "chunk", GrammarExpr::repeat(u, Quantifier::range(c.chunk_size, c.chunk_size)), key);
    GrammarExpr tf = add_complex_pattern_terminal(
        l, "full_tail", seq({GrammarExpr::repeat(u, Quantifier::range(0, c.chunk_size - 1)), **suffix, lit("\"")}),
        key);
    GrammarExpr tz = add_complex_pattern_terminal(
        l, "final_tail",
        seq({GrammarExpr::repeat(u, Quantifier::range(0, c.count % c.chunk_size)), **suffix, lit("\"")}), key);
    const uint64_t q = c.count / c.chunk_size;
    for (uint64_t j = 0; j < q; ++j) {
      std::vector<GrammarExpr> items{tp};
      for (uint64_t k = 0; k < j; ++k) items.push_back(tc);
      items.push_back(tf);
      alternatives.push_back(seq(std::move(items)));
    }
    std::vector<GrammarExpr> last{tp};
    for (uint64_t k = 0; k < q; ++k) last.push_back(tc);
    last.push_back(tz);
    alternatives.push_back(seq(std::move(last)));
  }
  return choice(std::move(alternatives));
}

GrammarExpr lower_string_pattern_split_expr_from_body_expr(Lowerer& l, GrammarExpr expr, bool start_anchored,
                                                           bool end_anchored) {
  if (start_anchored) {
    const bool separate = !(end_anchored && json_string_compat_mode());
    GrammarExpr inner = separate ? add_string_pattern_body_expr_terminal(l, std::move(expr)) : std::move(expr);
    std::vector<GrammarExpr> items{lit("\""), std::move(inner)};
    if (!end_anchored) items.push_back(string_chars(Quantifier::zero_or_more()));
    items.push_back(lit("\""));
    if (!separate) return seq(std::move(items));
    std::string name = l.fresh_rule_name("json_string_constrained_part");
    add_pattern_class_terminal(l, name, seq(std::move(items)));
    return r(std::move(name));
  }
  if (unanchored_pattern_split_mode() == UnanchoredPatternSplitMode::OpenMiddle) {
    GrammarExpr body = add_string_pattern_body_expr_terminal(l, std::move(expr));
    std::string name = l.fresh_rule_name("json_string_pattern_open_middle");
    add_pattern_class_terminal(l, name, seq({lit("\""), string_chars(Quantifier::zero_or_more()), std::move(body)}));
    return seq({r(std::move(name)), add_string_pattern_end_terminal(l, end_anchored)});
  }
  GrammarExpr chunks = GrammarExpr::repeat(add_string_pattern_prefix_chunk_terminal(l), Quantifier::zero_or_more());
  GrammarExpr body = add_string_pattern_body_expr_terminal(l, std::move(expr));
  const uint64_t d = unanchored_pattern_prefix_chunk_size();
  std::string middle = l.fresh_rule_name("json_string_pattern_middle");
  add_pattern_class_terminal(l, middle, seq({string_chars(Quantifier::range(0, d - 1)), std::move(body)}));
  return seq({lit("\""), std::move(chunks), r(std::move(middle)), add_string_pattern_end_terminal(l, end_anchored)});
}

GrammarExpr lower_string_pattern_split_expr_from_expr_branches(Lowerer& l,
                                                               std::vector<PatternBranchExpr> branches) {
  std::vector<GrammarExpr> alts;
  for (auto& b : branches) {
    alts.push_back(lower_string_pattern_split_expr_from_body_expr(l, std::move(b.expr), b.start_anchored,
                                                                  b.end_anchored));
  }
  return choice(std::move(alts));
}

SchemaResult<std::optional<GrammarExpr>> try_lower_string_unanchored_split(Lowerer& l,
                                                                           const StringSchema& schema) {
  if (schema.min_length != 0 || schema.max_length || !schema.pattern) return std::nullopt;
  const std::string p = preprocess_ascii_shorthand(*schema.pattern);
  auto tree = parse_string_pattern(p);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (!json_string_compat_mode() && p.size() > kLargePatternBytes) {
    auto parts = lower_large_ordinary_pattern_hir_branch_expr_parts(l, *tree);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (parts->empty() || std::all_of(parts->begin(), parts->end(),
                                      [](const PatternBranchExpr& b) { return b.start_anchored; })) {
      return std::nullopt;
    }
    return lower_string_pattern_split_expr_from_expr_branches(l, std::move(*parts));
  }
  auto parts = lower_string_pattern_hir_branch_parts(*tree, StringPatternContext::Value);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (parts->empty() ||
      std::all_of(parts->begin(), parts->end(), [](const PatternBranchParts& b) { return b.start_anchored; })) {
    return std::nullopt;
  }
  const bool chunked = unanchored_pattern_split_mode() == UnanchoredPatternSplitMode::ChunkedPrefixMiddle;
  std::vector<GrammarExpr> alts;
  for (const PatternBranchParts& b : *parts) {
    if (b.start_anchored) {
      alts.push_back(add_string_pattern_anchored_start_terminal(l, b.body, b.end_anchored));
    } else if (!chunked) {
      GrammarExpr open = add_string_pattern_open_middle_terminal(l, b.body);
      alts.push_back(seq({std::move(open), add_string_pattern_end_terminal(l, b.end_anchored)}));
    } else {
      GrammarExpr chunks =
          GrammarExpr::repeat(add_string_pattern_prefix_chunk_terminal(l), Quantifier::zero_or_more());
      GrammarExpr middle = add_string_pattern_middle_terminal(l, b.body);
      alts.push_back(seq({lit("\""), std::move(chunks), std::move(middle),
                          add_string_pattern_end_terminal(l, b.end_anchored)}));
    }
  }
  return choice(std::move(alts));
}

}  // namespace zorvane::json_schema
