// Property items: one declared property as the member expression that opens
// an object and the one that follows other members. The key terminal takes
// in what it can of the value's start (a whole string, null, or the opening
// "[" or "{"), so a decoder crosses few terminals per member.
#include "zorvane/json_schema/object/object_lowering.hpp"
#include "zorvane/json_schema/string/string_formats.hpp"

namespace zorvane::json_schema {

namespace {

constexpr std::string_view kFirst = "";
constexpr std::string_view kLater = ", ";

GrammarExpr pair(GrammarExpr a, GrammarExpr b) {
  return GrammarExpr::sequence({std::move(a), std::move(b)});
}

std::vector<GrammarExpr> others(std::string_view t) {
  return {r("json_object"), r("json_array"), r(std::string(t)), r("JSON_BOOL"), r("JSON_NULL")};
}

bool has_combinators(const SchemaAssertions& a) {
  return !a.all_of.empty() || !a.any_of.empty() || !a.one_of.empty();
}

// Both schemas must hold. Stays an allOf node: the allOf lowering owns the
// merge (and refuses what it cannot merge).
Schema all_of_schema(const Schema& a, const Schema& b) {
  if (b.is_true() || a == b) return a;
  if (a.is_true()) return b;
  SchemaAssertions both;
  both.all_of = {a, b};
  return Schema::assertions(a.location, std::move(both));
}

struct ItemForms {
  GrammarExpr first;
  GrammarExpr later;
};

// The fused string-schema road, or absent when the general road applies.
SchemaResult<std::optional<ItemForms>> fused_string_forms(Lowerer& l, const std::string& name,
                                                          const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr || a->const_value || a->enum_values || has_combinators(*a) || a->not_) {
    return std::optional<ItemForms>{};
  }
  const bool case_a = !a->types && !a->object && !a->array && !a->number && a->string;
  bool case_b = false;
  bool all_string = false;
  if (a->types) {
    all_string = true;
    for (SchemaType t : *a->types) {
      case_b = case_b || t == SchemaType::String;
      all_string = all_string && t == SchemaType::String;
    }
  }
  if (!case_a && !case_b) return std::optional<ItemForms>{};
  const StringSchema s = a->string ? *a->string : StringSchema{};
  const bool heavy =
      s.pattern.has_value() ||
      recognized_string_format_body_regex_for_lowering(
          s.format ? std::optional<std::string_view>(*s.format) : std::nullopt)
          .has_value();
  if (case_b && !case_a && !heavy && !all_string) return std::optional<ItemForms>{};

  auto fused_first = l.lower_literal_key_colon_with_prefix_and_string_schema(kFirst, name, s);
  if (!fused_first) return std::unexpected(std::move(fused_first.error()));
  GrammarExpr fused_later;
  if (heavy) {
    fused_later = pair(l.item_separator_expr(), *fused_first);
  } else {
    auto later = l.lower_literal_key_colon_with_prefix_and_string_schema(kLater, name, s);
    if (!later) return std::unexpected(std::move(later.error()));
    fused_later = std::move(*later);
  }
  if (case_a) {
    return std::optional<ItemForms>(ItemForms{
        choice({std::move(*fused_first),
                pair(l.lower_literal_key_colon_with_prefix(kFirst, name), choice(others("JSON_NUMBER")))}),
        choice({std::move(fused_later),
                pair(l.lower_literal_key_colon_with_prefix(kLater, name), choice(others("JSON_NUMBER")))})});
  }
  std::vector<GrammarExpr> first{std::move(*fused_first)};
  std::vector<GrammarExpr> later{std::move(fused_later)};
  for (SchemaType t : *a->types) {
    if (t == SchemaType::String) continue;
    if (t == SchemaType::Null) {
      first.push_back(l.lower_literal_key_colon_with_prefix_and_literal_value(kFirst, name, "null"));
      later.push_back(l.lower_literal_key_colon_with_prefix_and_literal_value(kLater, name, "null"));
      continue;
    }
    auto value = l.lower_for_type(t, schema, *a);
    if (!value) return std::unexpected(std::move(value.error()));
    first.push_back(pair(l.lower_literal_key_colon_with_prefix(kFirst, name), *value));
    later.push_back(pair(l.lower_literal_key_colon_with_prefix(kLater, name), std::move(*value)));
  }
  return std::optional<ItemForms>(ItemForms{choice(std::move(first)), choice(std::move(later))});
}

SchemaResult<GrammarExpr> general_value(Lowerer& l, const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a != nullptr && !a->types && !a->const_value && !a->enum_values && !a->object && !a->array &&
      !has_combinators(*a)) {
    if (a->string && !a->number) {
      auto s = l.lower_string(*a->string);
      if (!s) return s;
      auto alts = others("JSON_NUMBER");
      alts.insert(alts.begin(), std::move(*s));
      return choice(std::move(alts));
    }
    if (a->number && !a->string) {
      auto n = l.lower_number(*a->number);
      if (!n) return n;
      auto alts = others("JSON_STRING");
      alts.insert(alts.begin(), std::move(*n));
      return choice(std::move(alts));
    }
  }
  return l.lower_schema(schema);
}

// PAIR(choice of the fused string/null terminals and the key with the
// remainder, empty), for one prefix.
GrammarExpr fused_string_null_form(Lowerer& l, std::string_view prefix, const std::string& name,
                                   bool has_string, bool has_null,
                                   const std::optional<GrammarExpr>& remainder) {
  std::vector<GrammarExpr> alts;
  if (has_string) alts.push_back(l.lower_literal_key_colon_with_prefix_and_json_string(prefix, name));
  if (has_null) alts.push_back(l.lower_literal_key_colon_with_prefix_and_literal_value(prefix, name, "null"));
  if (remainder) alts.push_back(pair(l.lower_literal_key_colon_with_prefix(prefix, name), *remainder));
  return pair(choice(std::move(alts)), GrammarExpr::epsilon());
}

}  // namespace

Schema pattern_schema_for_property(const Schema& current, const Schema& entry) {
  const SchemaAssertions* c = current.as_assertions();
  const SchemaAssertions* e = entry.as_assertions();
  if (c != nullptr && e != nullptr && c->types && c->types->size() == 1 &&
      (c->types->front() == SchemaType::Number || c->types->front() == SchemaType::Integer) &&
      !e->types && e->number && !e->string && !e->array && !e->object && !e->const_value &&
      !e->enum_values && !has_combinators(*e)) {
    Schema copy = entry;
    copy.as_assertions()->types = std::vector<SchemaType>{c->types->front()};
    return copy;
  }
  return entry;
}

WithoutRefBranch without_ref_branch(const GrammarExpr& expr, std::string_view name) {
  auto is_it = [&](const GrammarExpr& e) {
    const auto* ref = e.as<GrammarExpr::RefNode>();
    return ref != nullptr && ref->name == name;
  };
  if (is_it(expr)) return {RefBranch::Alone, {}};
  const auto* ch = expr.as<GrammarExpr::ChoiceNode>();
  if (ch == nullptr) return {};
  std::vector<GrammarExpr> rest;
  bool found = false;
  for (const auto& alt : ch->alternatives) {
    if (is_it(alt)) {
      found = true;
    } else {
      rest.push_back(alt);
    }
  }
  if (!found) return {};
  if (rest.empty()) return {RefBranch::Alone, {}};
  return {RefBranch::WithRemainder, choice(std::move(rest))};
}

std::optional<GrammarExpr> strip_leading_literal_byte(const GrammarExpr& expr, uint8_t byte) {
  auto strip = [&](const GrammarExpr& e) -> std::optional<GrammarExpr> {
    const auto* l = e.as<GrammarExpr::LiteralNode>();
    if (l == nullptr || l->bytes.empty() || l->bytes.front() != byte) return std::nullopt;
    if (l->bytes.size() == 1) return GrammarExpr::epsilon();
    return GrammarExpr::literal(std::vector<uint8_t>(l->bytes.begin() + 1, l->bytes.end()));
  };
  if (auto s = strip(expr)) return s;
  const auto* sq = expr.as<GrammarExpr::SequenceNode>();
  if (sq == nullptr || sq->items.empty()) return std::nullopt;
  auto head = strip(sq->items.front());
  if (!head) return std::nullopt;
  std::vector<GrammarExpr> items;
  if (head->as<GrammarExpr::EpsilonNode>() == nullptr) items.push_back(std::move(*head));
  items.insert(items.end(), sq->items.begin() + 1, sq->items.end());
  return seq(std::move(items));
}

SchemaResult<ObjectItem> lower_property_item(Lowerer& l, const PropertySchema& property,
                                             const std::vector<PatternPropertySchema>& pattern_properties,
                                             bool required, bool in_at_least_one, bool in_at_most_one) {
  Schema schema = property.schema;
  for (const auto& entry : pattern_properties) {
    auto matches = l.property_name_matches_pattern_cached(entry.pattern, property.name);
    if (!matches) return std::unexpected(SchemaImportError::plain(std::move(matches.error())));
    if (*matches) schema = all_of_schema(schema, pattern_schema_for_property(schema, entry.schema));
  }
  ObjectItem item{property.name, {}, {}, required, in_at_least_one, in_at_most_one};
  auto fused = fused_string_forms(l, property.name, schema);
  if (!fused) return std::unexpected(std::move(fused.error()));
  if (*fused) {
    item.first_expr = std::move((*fused)->first);
    item.later_expr = std::move((*fused)->later);
    return item;
  }
  auto value = general_value(l, schema);
  if (!value) return std::unexpected(std::move(value.error()));
  const std::string& name = property.name;

  if (auto s = without_ref_branch(*value, "JSON_STRING"); s.found != RefBranch::NotFound) {
    std::optional<GrammarExpr> rest;
    bool has_null = false;
    if (s.found == RefBranch::WithRemainder) {
      auto nul = without_ref_branch(s.remainder, "JSON_NULL");
      has_null = nul.found != RefBranch::NotFound;
      if (nul.found == RefBranch::WithRemainder) rest = std::move(nul.remainder);
      if (nul.found == RefBranch::NotFound) rest = std::move(s.remainder);
    }
    item.first_expr = fused_string_null_form(l, kFirst, name, true, has_null, rest);
    item.later_expr = fused_string_null_form(l, kLater, name, true, has_null, rest);
    return item;
  }
  if (auto n = without_ref_branch(*value, "JSON_NULL"); n.found != RefBranch::NotFound) {
    std::optional<GrammarExpr> rest;
    if (n.found == RefBranch::WithRemainder) rest = std::move(n.remainder);
    item.first_expr = fused_string_null_form(l, kFirst, name, false, true, rest);
    item.later_expr = fused_string_null_form(l, kLater, name, false, true, rest);
    return item;
  }
  for (uint8_t opener : {uint8_t{'['}, uint8_t{'{'}}) {
    if (auto stripped = strip_leading_literal_byte(*value, opener)) {
      item.first_expr = pair(l.lower_literal_key_colon_with_prefix_and_suffix(kFirst, name, opener), *stripped);
      item.later_expr =
          pair(l.lower_literal_key_colon_with_prefix_and_suffix(kLater, name, opener), std::move(*stripped));
      return item;
    }
  }
  item.first_expr = pair(l.lower_literal_key_colon_with_prefix(kFirst, name), *value);
  item.later_expr = pair(l.lower_literal_key_colon_with_prefix(kLater, name), std::move(*value));
  return item;
}

}  // namespace zorvane::json_schema
