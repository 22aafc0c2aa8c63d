#include "zorvane/json_schema/builtins.hpp"

#include <fmt/format.h>

#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/terminal_expr.hpp"

namespace zorvane::json_schema {

namespace {
using grammar::Quantifier;

GrammarExpr raw(std::string_view pattern) { return GrammarExpr::regex(std::string(pattern)); }
}  // namespace

void Lowerer::install_json_builtins() {
  const bool compat = json_string_compat_mode();
  const bool split = split_literal_terminals();
  auto literal_class = [&](std::string name, GrammarExpr expr) {
    auto saved = current_terminal_class;
    current_terminal_class = JsonTerminalPartitionClass::Literal;
    add_terminal_rule(std::move(name), std::move(expr));
    current_terminal_class = saved;
  };

  add_internal_terminal_rule("JSON_STRING_CHAR",
                             raw(compat ? kJsonStringCharCompat : kJsonStringCharStandard));
  if (split) literal_class("JSON_QUOTE", lit("\""));
  add_terminal_rule("JSON_STRING", quoted_repeated_char_rule_expr("JSON_STRING_CHAR"));
  if (compat) {
    add_internal_terminal_rule("JSON_KEY_STRING_CHAR", raw(kJsonStringCharCompat));
    add_terminal_rule("JSON_KEY_STRING", quoted_repeated_char_rule_expr("JSON_KEY_STRING_CHAR"));
    add_internal_terminal_rule("JSON_ADDITIONAL_KEY_STRING_CHAR",
                               raw(kJsonStringCharTruncatedEscape));
    add_terminal_rule("JSON_ADDITIONAL_KEY_STRING",
                      raw(fmt::format("\"(?:{})*\"", kJsonStringCharStandard)));
  }
  literal_class("JSON_ITEM_SEPARATOR", raw(fmt::format("(?:{}{})", ",", " ")));
  literal_class("JSON_KEY_SEPARATOR", raw(fmt::format("(?:{}{})", ":", " ")));
  if (split) literal_class("JSON_KEY_SUFFIX", lit("\": "));
  add_terminal_rule("JSON_INTEGER", raw(kJsonIntegerPattern));
  add_terminal_rule("JSON_NUMBER", raw(kJsonNumberPattern));
  literal_class("JSON_BOOL", choice({lit("true"), lit("false")}));
  literal_class("JSON_NULL", lit("null"));

  auto list_body = [&](GrammarExpr item) {
    // (item (sep item)*)?
    GrammarExpr tail = GrammarExpr::repeat(GrammarExpr::sequence({item_separator_expr(), item}),
                                           Quantifier::zero_or_more());
    return GrammarExpr::repeat(GrammarExpr::sequence({item, std::move(tail)}),
                               Quantifier::optional());
  };
  add_nonterminal_rule("json_array",
                       GrammarExpr::sequence({lit("["), list_body(r("json_value")), lit("]")}));
  const char* key = json_string_compat_mode() ? "JSON_KEY_STRING" : "JSON_STRING";
  GrammarExpr member = GrammarExpr::sequence({r(key), r("JSON_KEY_SEPARATOR"), r("json_value")});
  add_nonterminal_rule("json_object",
                       GrammarExpr::sequence({lit("{"), list_body(std::move(member)), lit("}")}));
  add_nonterminal_rule("json_value", choice({r("JSON_NULL"), r("JSON_BOOL"), r("JSON_NUMBER"),
                                             r("JSON_STRING"), r("json_array"), r("json_object")}));
}

}  // namespace zorvane::json_schema
