// Dynamic pair lists: object members of any key order and count (keys of
// patternProperties and additional keys), bounded by minProperties and
// maxProperties, and the key expression of undeclared properties.
#include "zorvane/json_schema/object/object_lowering.hpp"

namespace zorvane::json_schema {

using grammar::Quantifier;

GrammarExpr dynamic_pair_list_body(const Lowerer& lowerer, const GrammarExpr& pair,
                                   uint64_t min_properties, std::optional<uint64_t> max_properties) {
  const GrammarExpr next = GrammarExpr::sequence({lowerer.item_separator_expr(), pair});
  const uint64_t t = min_properties == 0 ? 0 : min_properties - 1;
  GrammarExpr list;
  if (max_properties) {
    if (*max_properties == 0) return GrammarExpr::epsilon();
    list = GrammarExpr::sequence(
        {pair, GrammarExpr::repeat(next, Quantifier::range(t, *max_properties - 1))});
  } else {
    std::vector<GrammarExpr> items{pair};
    for (uint64_t i = 0; i < t; ++i) items.push_back(next);
    items.push_back(GrammarExpr::repeat(next, Quantifier::zero_or_more()));
    list = GrammarExpr::sequence(std::move(items));
  }
  if (min_properties >= 1) return list;
  return GrammarExpr::choice({GrammarExpr::epsilon(), std::move(list)});
}

SchemaResult<std::optional<GrammarExpr>> try_lower_pattern_map_pair_list_object(
    Lowerer& lowerer, const ObjectSchema& object) {
  const std::optional<GrammarExpr> no;
  if (!object.properties.empty() || !object.required.empty() ||
      object.pattern_properties.size() != 1 ||
      !std::holds_alternative<AdditionalForbidden>(object.additional_properties)) {
    return no;
  }
  const PatternPropertySchema& entry = object.pattern_properties.front();
  const SchemaAssertions* a = entry.schema.as_assertions();
  if (a == nullptr || a->any_of.size() < 2 || a->types || a->const_value || a->enum_values ||
      a->object || a->array || a->string || a->number || !a->all_of.empty() || !a->one_of.empty() ||
      a->not_) {
    return no;
  }
  auto value = lowerer.try_lower_open_object_any_of_variants(a->any_of);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return no;
  auto key = lowerer.lower_pattern_key_colon_appearance(entry.pattern, {});
  if (!key) return std::unexpected(std::move(key.error()));

  const std::string pair_name = lowerer.fresh_rule_name("json_pattern_map_pair");
  lowerer.add_nonterminal_rule(pair_name, GrammarExpr::sequence({std::move(*key), std::move(**value)}));
  const GrammarExpr pair = r(pair_name);
  const GrammarExpr sep = lowerer.item_separator_expr();
  const GrammarExpr next = GrammarExpr::sequence({sep, pair});
  const uint64_t min = object.min_properties;
  const auto max = object.max_properties;
  GrammarExpr body;
  if (max && *max < min) return std::optional<GrammarExpr>(choice({}));
  if (max && *max == 0) {
    body = GrammarExpr::epsilon();
  } else if (max) {
    const uint64_t lo = min == 0 ? 0 : min - 1;
    body = GrammarExpr::sequence({pair, GrammarExpr::repeat(next, Quantifier::range(lo, *max - 1))});
    if (min == 0) body = GrammarExpr::repeat(std::move(body), Quantifier::optional());
  } else {
    const std::string list_name = lowerer.fresh_rule_name("json_pattern_map_list");
    lowerer.add_nonterminal_rule(
        list_name, GrammarExpr::choice({pair, GrammarExpr::sequence({pair, sep, r(list_name)})}));
    if (min == 0) {
      body = GrammarExpr::choice({GrammarExpr::epsilon(), r(list_name)});
    } else {
      std::vector<GrammarExpr> items;
      for (uint64_t i = 1; i < min; ++i) {
        items.push_back(pair);
        items.push_back(sep);
      }
      items.push_back(r(list_name));
      body = seq(std::move(items));
    }
  }
  const std::string body_name = lowerer.fresh_rule_name("json_pattern_map_body");
  lowerer.add_nonterminal_rule(body_name, std::move(body));
  return std::optional<GrammarExpr>(GrammarExpr::sequence({lit("{"), r(body_name), lit("}")}));
}

SchemaResult<GrammarExpr> lower_object_additional_key_colon(
    Lowerer& lowerer, const std::set<std::string>& names, const std::vector<std::string>& regexes,
    const std::optional<std::string>& property_names_pattern) {
  if (!property_names_pattern) return lowerer.lower_additional_key_colon(names, regexes);
  auto key = lowerer.lower_pattern_key_colon_terminal(*property_names_pattern);
  if (!key || names.empty()) return key;
  std::vector<GrammarExpr> declared;
  declared.reserve(names.size());
  for (const auto& name : names) declared.push_back(lowerer.lower_literal_key_colon_with_prefix("", name));
  return GrammarExpr::exclude(std::move(*key), choice(std::move(declared)));
}

}  // namespace zorvane::json_schema
