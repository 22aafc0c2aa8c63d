// The entry of a string-typed node: `Lowerer::lower_string` picks the road
// for minLength, maxLength, pattern and format (plain JSON string, counted
// chunks, a plain literal pattern, or one constrained terminal) and names
// the rule it registers. Terminals built for a pattern or format carry the
// patterns partition class; the caller's class is restored on every exit.
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/string/length_bounded.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"
#include "zorvane/json_schema/string/pattern_roads.hpp"
#include "zorvane/json_schema/string/string_schema.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"

namespace zorvane::json_schema {

PartitionClassScope::PartitionClassScope(Lowerer& lowerer, JsonTerminalPartitionClass cls)
    : lowerer_(lowerer), saved_(lowerer.current_terminal_class) {
  lowerer.current_terminal_class = cls;
}

PartitionClassScope::~PartitionClassScope() { lowerer_.current_terminal_class = saved_; }

bool string_bound_is_small(const JsonSchemaConfig& config, const StringSchema& schema) {
  if (!schema.max_length || config.runtime_dynamic) return true;
  const uint64_t max = *schema.max_length;
  return max <= std::max<uint64_t>(config.terminalize_bounded_string_max, 64) ||
         max <= config.string_repeat_chunk;
}

namespace {

bool takes_pattern_road(const StringSchema& schema) {
  if (schema.pattern) return true;
  if (!schema.format) return false;
  return *schema.format == "date" || *schema.format == "date-time" ||
         recognized_string_format_body_regex(*schema.format).has_value();
}

}  // namespace

SchemaResult<GrammarExpr> Lowerer::lower_string(const StringSchema& schema) {
  if (schema.max_length && *schema.max_length < schema.min_length) return choice({});
  const bool small = string_bound_is_small(config, schema);

  if (!takes_pattern_road(schema)) {
    // An unrecognised format constrains nothing.
    if (!(small && schema.max_length) && !(schema.min_length > 0 && !schema.max_length)) {
      return lower_string_expr(schema);
    }
    // A minLength alone used to become one terminal `"c{m,}"`: the lexer
    // expands its m copies (no upper bound, so it is no counted giant), and
    // compile time and memory grew with m without limit. Above the expansion
    // limit the parser counts chunk terminals instead, as for long bounded
    // strings, and every terminal stays small.
    if (!schema.max_length && schema.min_length > lexer::kLargeBoundedRepeatThreshold) {
      return lower_string_expr(schema);
    }
    std::string name =
        fresh_rule_name(schema.max_length ? "json_string_constrained_bounded" : "json_string_constrained");
    GrammarExpr expr = GrammarExpr::epsilon();
    if (schema.max_length && !schema.format && config.runtime_dynamic) {
      expr = lower_lazy_ordinary_bounded_string_terminal_expr(schema);
    } else {
      auto built = lower_constrained_string_terminal_expr_with_pattern_split(schema, true);
      if (!built) return built;
      expr = std::move(*built);
    }
    add_terminal_rule(name, std::move(expr));
    return r(std::move(name));
  }

  PartitionClassScope patterns(*this, JsonTerminalPartitionClass::Pattern);
  std::string name =
      fresh_rule_name(schema.max_length ? "json_string_constrained_bounded" : "json_string_constrained");

  if (schema.pattern && !schema.format && schema.min_length == 0 && !schema.max_length) {
    if (auto text = plain_fully_anchored_ascii_literal(*schema.pattern)) {
      const bool compat = json_string_compat_mode();
      std::vector<GrammarExpr> items{lit("\"")};
      for (size_t i = 0; i < text->size(); ++i) {
        items.push_back(plain_ascii_pattern_char_expr(static_cast<uint8_t>((*text)[i]), compat, i == 0));
      }
      items.push_back(lit("\""));
      add_terminal_rule(name, seq(std::move(items)));
      return r(std::move(name));
    }
  }

  // Roads that spread the string over several terminals; the first that
  // applies builds the value's nonterminal.
  auto as_nonterminal = [&](SchemaResult<std::optional<GrammarExpr>> road)
      -> std::optional<SchemaResult<GrammarExpr>> {
    if (!road) return std::unexpected(std::move(road.error()));
    if (!*road) return std::nullopt;
    add_nonterminal_rule(name, std::move(**road));
    return r(name);
  };
  if (!config.runtime_dynamic) {
    const StringTailBuilders tails{[this](uint64_t n) { return split_string_exact_expr(n); },
                                   [this](uint64_t n) { return split_string_upto_close_expr(n); }};
    if (auto done = as_nonterminal(try_lower_string_anchored_prefix(*this, schema, tails))) return *done;
  }
  const bool large = schema.min_length == 0 && !schema.max_length && schema.pattern &&
                     !json_string_compat_mode() &&
                     preprocess_ascii_shorthand(*schema.pattern).size() > 511;
  if (auto done = as_nonterminal(try_lower_string_complex_pattern(*this, schema, large))) return *done;
  if (schema.min_length == 0 && !schema.max_length && schema.pattern) {
    if (auto done = as_nonterminal(try_lower_string_unanchored_split(*this, schema))) return *done;
  }

  auto expr = lower_constrained_string_terminal_expr_with_pattern_split(schema, true);
  if (!expr) return expr;
  add_terminal_rule(name, std::move(*expr));
  return r(std::move(name));
}

}  // namespace zorvane::json_schema
