// String values outside the general entry: a literal string (enum, const,
// discriminators) as the literal of its JSON text, a string behind a
// property key as an inline expression, and the string items of an array,
// either as an isolated terminal expression with a complexity score or
// inline as one quoted regex.
#include "zorvane/json_schema/json_writer.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/string/length_bounded.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"
#include "zorvane/json_schema/string/pattern_roads.hpp"
#include "zorvane/json_schema/string/string_schema.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"

namespace zorvane::json_schema {

namespace {

// An assertions node typed only "string" that carries string keywords and
// nothing that constrains another family or combines schemas. The isolated
// form also refuses number keywords and "not".
const StringSchema* pure_string_item(const Schema& item, bool isolated) {
  const SchemaAssertions* a = item.as_assertions();
  if (a == nullptr || !a->types || !a->string) return nullptr;
  for (SchemaType t : *a->types) {
    if (t != SchemaType::String) return nullptr;
  }
  if (a->enum_values || a->const_value || a->object || a->array) return nullptr;
  if (!a->all_of.empty() || !a->any_of.empty() || !a->one_of.empty()) return nullptr;
  if (isolated && (a->number || a->not_)) return nullptr;
  return &*a->string;
}

SchemaResult<bool> complex_plan_applies(const Lowerer& l, const StringSchema& s, bool compat) {
  auto plan = complex_anchored_pattern_plan(compat, l.config.split_complex_patterns, s);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->has_value();
}

}  // namespace

SchemaResult<bool> takes_multi_terminal_road(const Lowerer& l, const StringSchema& schema) {
  auto prefix = anchored_prefix_any_suffix_bounded_pattern_plan(l.config, schema);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  if (*prefix) return true;
  return complex_plan_applies(l, schema, l.config.is_compat());
}

GrammarExpr Lowerer::literal_quote_expr() const {
  return split_literal_terminals() ? r("JSON_QUOTE") : lit("\"");
}

GrammarExpr Lowerer::lower_string_literal(std::string_view text) const {
  const std::string j = json_string_text(text);
  const bool open = config.literal_value_merge_open;
  const bool close = config.literal_value_merge_close;
  std::vector<GrammarExpr> items;
  if (!open) items.push_back(literal_quote_expr());
  const size_t begin = open ? 0 : 1;
  const size_t end = j.size() - (close ? 0 : 1);
  if (begin < end) items.push_back(lit(std::string_view(j).substr(begin, end - begin)));
  if (!close) items.push_back(literal_quote_expr());
  return seq(std::move(items));
}

SchemaResult<GrammarExpr> Lowerer::lower_string_property_value_expr(const StringSchema& schema) {
  // Patterns that the multi-terminal roads take get the value's own rule.
  auto roads = takes_multi_terminal_road(*this, schema);
  if (!roads) return std::unexpected(std::move(roads.error()));
  if (*roads) return lower_string(schema);
  if (!schema.pattern && !recognized_string_format_body_regex_for_lowering(schema.format)) {
    return lower_string_expr(schema);
  }
  PartitionClassScope patterns(*this, JsonTerminalPartitionClass::Pattern);
  return lower_constrained_string_terminal_expr_with_pattern_split(schema, true);
}

SchemaResult<std::optional<Lowerer::IsolatedArrayStringItem>>
Lowerer::lower_isolated_array_string_item_expr(const Schema& item) {
  const StringSchema* s = pure_string_item(item, true);
  if (s == nullptr) return std::nullopt;
  auto complex = complex_plan_applies(*this, *s, config.is_compat());
  if (!complex) return std::unexpected(std::move(complex.error()));
  if (*complex) return std::nullopt;
  IsolatedArrayStringItem out{std::nullopt, GrammarExpr::epsilon(), false};
  if (s->pattern) {
    out.score = pattern_array_repeat_complexity_score(*s->pattern, s->max_length);
  } else {
    if (!recognized_string_format_body_regex_for_lowering(s->format)) return std::nullopt;
    out.bounded_format = s->max_length.has_value();
  }
  auto expr = lower_constrained_string_terminal_expr_with_pattern_split(*s, false);
  if (!expr) return std::unexpected(std::move(expr.error()));
  out.expr = std::move(*expr);
  return out;
}

SchemaResult<std::optional<std::pair<GrammarExpr, JsonTerminalPartitionClass>>>
Lowerer::lower_inline_bounded_array_string_item_expr(const Schema& item) {
  using Out = std::pair<GrammarExpr, JsonTerminalPartitionClass>;
  const StringSchema* s = pure_string_item(item, false);
  if (s == nullptr) return std::nullopt;
  if (!s->pattern) {
    if (auto body = recognized_string_format_body_regex_for_lowering(s->format)) {
      if (s->max_length || s->min_length > 0) return std::nullopt;
      return Out{GrammarExpr::regex(quoted_body_regex(*body)), JsonTerminalPartitionClass::Pattern};
    }
    if (s->max_length) {
      if (!s->format && config.runtime_dynamic) return std::nullopt;
      const uint64_t max = *s->max_length;
      const bool large = max > std::max<uint64_t>(config.terminalize_bounded_string_max, 64) &&
                         (max > config.string_repeat_chunk ||
                          s->min_length > string_repeat_chunk(config));
      if (!config.runtime_dynamic && large) return std::nullopt;
    } else if (s->min_length > lexer::kLargeBoundedRepeatThreshold) {
      // Past the expansion limit the string is a parser repetition of chunk
      // terminals; the whole-array terminal this item goes into would spell
      // every character of the minimum out again (some 14 lexer states
      // each), so the item sequence counts it. Smaller minimums keep the
      // whole-array terminal.
      return std::nullopt;
    }
    return Out{lower_string_expr(*s), JsonTerminalPartitionClass::Other};
  }
  if (json_string_compat_mode()) return std::nullopt;
  auto complex = complex_plan_applies(*this, *s, false);
  if (!complex) return std::unexpected(std::move(complex.error()));
  if (*complex) return std::nullopt;
  if (s->min_length > 0 || s->max_length || s->format) return std::nullopt;
  auto body = string_pattern_as_body_regex(*s->pattern, StringPatternContext::Value);
  if (!body) return std::unexpected(std::move(body.error()));
  return Out{GrammarExpr::regex(quoted_body_regex(*body)), JsonTerminalPartitionClass::Pattern};
}

}  // namespace zorvane::json_schema
