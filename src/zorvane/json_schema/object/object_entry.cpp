// The object lowering entry: normalises the object (synthetic required
// properties), checks propertyNames, lowers the declared properties to items
// and the undeclared keys to pairs, and picks the body form.
//
// Counts: minProperties and maxProperties are always enforced, never
// dropped: by the body forms that count (every optional member dropped, at
// most or at least one optional member of a closed object, pair lists
// without declared members), else by a counted fixed-order body; counts too
// large for that automaton are refused with an error.
#include <fmt/format.h>

#include <algorithm>

#include "zorvane/error/error.hpp"
#include "zorvane/json_schema/config.hpp"
#include "zorvane/json_schema/object/object_lowering.hpp"

namespace zorvane::json_schema {

namespace {

using grammar::Quantifier;

bool is_forbidden(const AdditionalProperties& ap) {
  return std::holds_alternative<AdditionalForbidden>(ap);
}
const Schema* additional_schema(const AdditionalProperties& ap) {
  const auto* boxed = std::get_if<Box<Schema>>(&ap);
  return boxed == nullptr ? nullptr : &**boxed;
}
bool is_absent_or_true(const AdditionalProperties& ap) {
  const Schema* s = additional_schema(ap);
  return std::holds_alternative<AdditionalAny>(ap) || (s != nullptr && s->is_true());
}

// A pattern-only string schema: its pattern, else absent.
std::optional<std::string> string_pattern_only(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr || a->const_value || a->enum_values || a->object || a->array || a->number ||
      !a->all_of.empty() || !a->any_of.empty() || !a->one_of.empty() || a->not_ || !a->string) {
    return std::nullopt;
  }
  if (a->types) {
    for (SchemaType t : *a->types) {
      if (t != SchemaType::String) return std::nullopt;
    }
  }
  const StringSchema& s = *a->string;
  if (!s.pattern || s.min_length != 0 || s.max_length || s.format) return std::nullopt;
  return s.pattern;
}

// A string maxLength of at least 10000 in the schema or in the keyword
// schemas of its allOf/anyOf/oneOf branches (references not followed).
// Explicit stack: branch nesting is user-shaped.
bool has_long_string(const Schema& root) {
  std::vector<const Schema*> stack{&root};
  while (!stack.empty()) {
    const SchemaAssertions* a = stack.back()->as_assertions();
    stack.pop_back();
    if (a == nullptr) continue;
    if (a->string && a->string->max_length && *a->string->max_length >= 10000) return true;
    for (const auto* branches : {&a->all_of, &a->any_of, &a->one_of}) {
      for (const auto& b : *branches) stack.push_back(&b);
    }
  }
  return false;
}

std::unexpected<SchemaImportError> fail(std::string text) {
  return std::unexpected(SchemaImportError::plain(std::move(text)));
}

std::unexpected<SchemaImportError> counts_not_supported(std::string_view location) {
  return std::unexpected(SchemaImportError::at(
      location,
      fmt::format("minProperties/maxProperties would need more than {} states to count beside the "
                  "declared properties; such counts are not supported",
                  kMaxCountedObjectStates)));
}

}  // namespace

SchemaResult<std::optional<ObjectSchema>> object_with_required_synthetic_properties(
    Lowerer& lowerer, const ObjectSchema& object) {
  std::set<std::string> names;
  for (const auto& p : object.properties) names.insert(p.name);
  std::vector<std::string> order;
  std::set<std::string> seen;
  for (const auto& n : object.required_order) {
    if (seen.insert(n).second) order.push_back(n);
  }
  for (const auto& n : object.required) {
    if (seen.insert(n).second) order.push_back(n);
  }
  bool missing = false;
  for (const auto& n : order) missing = missing || !names.contains(n);
  if (!missing) return std::optional<ObjectSchema>{};

  ObjectSchema out = object;
  for (const auto& name : order) {
    if (names.contains(name)) continue;
    std::optional<Schema> value;
    for (const auto& entry : object.pattern_properties) {
      auto matches = lowerer.property_name_matches_pattern_cached(entry.pattern, name);
      if (!matches) return fail(std::move(matches.error()));
      if (!*matches) continue;
      if (!value) {
        value = entry.schema;
      } else {
        SchemaAssertions both;
        both.all_of = {std::move(*value), entry.schema};
        value = Schema::assertions(both.all_of.front().location, std::move(both));
      }
    }
    if (!value) {
      if (is_forbidden(object.additional_properties)) {
        value = Schema::make_false(fmt::format("<required:{}:unsatisfiable>", name));
      } else if (const Schema* s = additional_schema(object.additional_properties)) {
        value = *s;
      } else {
        value = Schema::make_true(fmt::format("<required:{}>", name));
      }
    }
    out.properties.push_back({name, std::move(*value)});
    names.insert(name);
  }
  return std::optional<ObjectSchema>(std::move(out));
}

SchemaResult<GrammarExpr> Lowerer::lower_object_internal(
    const ObjectSchema& input, std::string_view location,
    const std::optional<std::set<std::string>>& at_least_one_of,
    const std::optional<MutuallyExclusiveProperties>& mutually_exclusive) {
  Lowerer& l = *this;
  // 1. Synthetic properties.
  auto normalised = object_with_required_synthetic_properties(l, input);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  const ObjectSchema& object = *normalised ? **normalised : input;
  const bool groups = at_least_one_of.has_value() || mutually_exclusive.has_value();
  const bool forbidden = is_forbidden(object.additional_properties);
  const bool no_patterns = object.pattern_properties.empty();

  // 2. Property-names pattern.
  std::optional<std::string> names_pattern;
  if (object.property_names && !no_patterns) {
    // Pattern keys would have to be intersected with the name schema;
    // rather than let names it forbids through, such schemas are refused.
    if (!object.property_names->is_true()) {
      return std::unexpected(SchemaImportError::at(
          object.property_names->location,
          "propertyNames is not supported together with patternProperties"));
    }
  } else if (object.property_names) {
    const Schema* target = &*object.property_names;
    if (const auto* ref = target->as_ref()) {
      auto resolved = resolve_ref_target(ref->reference);
      if (!resolved) return fail(std::move(resolved.error()));
      target = *resolved;
    }
    names_pattern = string_pattern_only(*target);
    if (!names_pattern) {
      return std::unexpected(SchemaImportError::at(
          target->location, "propertyNames is only supported for inline/local-ref string pattern schemas"));
    }
  }

  // 3. Any object. Dependencies constrain even an object without declared
  // properties, so such an object is not "any object" (it falls through to the
  // refusal below instead of silently dropping the dependencies).
  if (!groups && !names_pattern && object.properties.empty() && object.required.empty() &&
      object.dependent_required.empty() &&
      object.min_properties == 0 && !object.max_properties && no_patterns &&
      is_absent_or_true(object.additional_properties)) {
    return r("json_object");
  }

  // 4. Counts.
  const uint64_t required_count = object.required.size();
  const uint64_t min = object.min_properties;
  const auto max = object.max_properties;
  if (max && (*max < min || *max < required_count)) return choice({});
  const bool no_optional = max && *max == required_count && !groups;
  const bool at_most_one_optional = max && *max == required_count + 1 && forbidden && no_patterns &&
                                    !groups && *max < object.properties.size();
  const bool at_least_one_optional = min == required_count + 1 && forbidden && no_patterns &&
                                     !groups && object.properties.size() > required_count;
  const bool no_additional = no_optional;

  // 5. Declared names.
  std::set<std::string> names;
  if (names_pattern || !no_patterns || !forbidden) {
    for (const auto& p : object.properties) names.insert(p.name);
  }
  if (names_pattern) {
    for (const auto& name : names) {
      auto ok = property_name_matches_pattern_cached(*names_pattern, name);
      if (!ok) return fail(std::move(ok.error()));
      if (!*ok) {
        return fail(fmt::format("propertyNames pattern {} does not allow fixed property {}",
                                error::debug_quote(*names_pattern), error::debug_quote(name)));
      }
    }
  }

  // 6. Items.
  std::vector<ObjectItem> items;
  for (const auto& p : object.properties) {
    const bool required = object.required.contains(p.name);
    if (no_optional && !required) continue;
    const bool least = (at_least_one_of && at_least_one_of->contains(p.name)) ||
                       (at_least_one_optional && !required);
    const bool most = (mutually_exclusive && mutually_exclusive->names.contains(p.name)) ||
                      (at_most_one_optional && !required);
    auto item = lower_property_item(l, p, object.pattern_properties, required, least, most);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  uint64_t required_items = 0;
  for (const auto& item : items) required_items += item.required ? 1 : 0;

  // 7. Declared properties, no patternProperties.
  if (!object.properties.empty() && no_patterns) {
    std::optional<GrammarExpr> pair;
    // The additional pair is left out whenever maxProperties leaves no room
    // for it, a schema value included: otherwise an object could carry more
    // members than maxProperties allows.
    if (!forbidden && !no_additional) {
      auto key = lower_object_additional_key_colon(l, names, {}, names_pattern);
      if (!key) return std::unexpected(std::move(key.error()));
      const Schema* s = additional_schema(object.additional_properties);
      auto value = s == nullptr ? SchemaResult<GrammarExpr>(r("json_value")) : lower_value_schema(*s);
      if (!value) return value;
      pair = GrammarExpr::sequence({std::move(*key), std::move(*value)});
    }
    if (!object.dependent_required.empty()) {
      if (groups || no_optional || at_most_one_optional || at_least_one_optional) {
        return fail("property dependencies are not supported with grouped object constraints");
      }
      if (!forbidden) return fail("property dependencies are only supported for fixed-property objects");
      if (min > required_items || (max && *max < items.size())) {
        return std::unexpected(SchemaImportError::at(
            location, "minProperties/maxProperties are not supported together with property dependencies"));
      }
      return lower_fixed_object_body_exprnfa_with_property_dependencies(l, items, object.dependent_required);
    }
    const bool counts_met =
        (min <= required_items || at_least_one_optional) &&
        (!max || no_optional || at_most_one_optional || (!pair && *max >= items.size()));
    if (!counts_met && !groups) {
      if (auto counted = lower_counted_object_body(l, items, pair, min, max)) return std::move(*counted);
      return counts_not_supported(location);
    }
    // Large objects: linear grammars instead of one automaton over every
    // member. They accept what the fixed-order body accepts; none of them
    // counts, so they are used only when the counts are already met.
    const Schema* additional = additional_schema(object.additional_properties);
    if (pair && !groups && object.required.empty() && additional != nullptr && !additional->is_true() &&
        object.properties.size() >= 16) {
      return lower_large_optional_open_object_fused_prefix_chain(l, items, *pair);
    }
    // The prefix chain knows nothing of the at-most-one and at-least-one
    // optional groups that the counts give the items, so it is kept to
    // objects without them.
    const bool item_groups = at_most_one_optional || at_least_one_optional;
    if (!groups && !item_groups && forbidden &&
        std::ranges::any_of(object.properties, [](const auto& p) { return has_long_string(p.schema); })) {
      return lower_large_closed_object_prefix_chain(l, items);
    }
    const bool require_at_least_one = at_least_one_of.has_value() || at_least_one_optional;
    const bool exactly_one = mutually_exclusive && mutually_exclusive->one_required;
    return lower_fixed_object_body_exprnfa(l, items, pair, require_at_least_one, exactly_one);
  }

  // 8. No declared properties, or patternProperties.
  if (groups) {
    return fail("grouped anyOf object factoring requires fixed object properties without patternProperties");
  }
  if (!object.dependent_required.empty()) {
    return fail("property dependencies are only supported for fixed-property objects");
  }
  // Pair lists spell minProperties out pair by pair: a count taken from the
  // document is bounded before it is unrolled (99999999999 once exhausted
  // memory here).
  if (min > kMaxCountedObjectStates) return counts_not_supported(location);
  if (object.properties.empty() && object.required.empty() && !no_patterns && forbidden) {
    auto map = try_lower_pattern_map_pair_list_object(l, object);
    if (!map) return std::unexpected(std::move(map.error()));
    if (*map) return std::move(**map);
  }
  std::vector<GrammarExpr> pairs;
  std::vector<std::string> regexes;
  for (const auto& entry : object.pattern_properties) {
    auto key = lower_pattern_key_colon_appearance(entry.pattern, names);
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = lower_value_schema(entry.schema);
    if (!value) return value;
    pairs.push_back(GrammarExpr::sequence({std::move(*key), std::move(*value)}));
    regexes.push_back(entry.pattern);
  }
  if (!forbidden && !no_additional) {
    GrammarExpr key;
    if (names.empty() && no_patterns && !names_pattern && json_string_compat_mode()) {
      key = GrammarExpr::sequence({r("JSON_KEY_STRING"), r("JSON_KEY_SEPARATOR")});
    } else {
      auto k = lower_object_additional_key_colon(l, names, regexes, names_pattern);
      if (!k) return std::unexpected(std::move(k.error()));
      key = std::move(*k);
    }
    const Schema* s = additional_schema(object.additional_properties);
    auto value = s == nullptr ? SchemaResult<GrammarExpr>(r("json_value")) : lower_value_schema(*s);
    if (!value) return value;
    pairs.push_back(GrammarExpr::sequence({std::move(key), std::move(*value)}));
  }
  if (!pairs.empty() && items.empty()) {
    return GrammarExpr::sequence(
        {lit("{"), dynamic_pair_list_body(l, choice(std::move(pairs)), min, max), lit("}")});
  }
  // The fixed form cannot count: a minimum beyond what it can ever hold
  // matches nothing, and other counts that it would not meet are refused.
  if (pairs.empty() && min > items.size()) return choice({});
  const bool counts_met = min <= required_items && (!max || (pairs.empty() && *max >= items.size()));
  if (!counts_met) {
    std::optional<GrammarExpr> tail;
    if (!pairs.empty()) tail = choice(std::move(pairs));
    if (auto counted = lower_counted_object_body(l, items, tail, min, max)) return std::move(*counted);
    return counts_not_supported(location);
  }
  if (!pairs.empty()) {
    size_t run = 0;  // leading required items
    while (run < items.size() && items[run].required) ++run;
    const bool open = !forbidden;
    const size_t n = object.properties.size();
    if (object.required.empty() && open && n > 15) {
      return lower_large_optional_open_object_fused_prefix_chain(l, items, choice(std::move(pairs)));
    }
    if (run > 0 && run == required_items && open && (items.size() - run) + pairs.size() > 15) {
      return lower_required_prefix_large_optional_open_object_fused_prefix_chain(l, items, run,
                                                                                  choice(std::move(pairs)));
    }
    if (object.required.empty() && n >= 64 && forbidden) {
      return lower_large_closed_pattern_object_key_trie(l, items, pairs);
    }
  }
  std::vector<GrammarExpr::SeparatedItem> elements;
  for (const auto& item : items) {
    elements.push_back({item.first_expr, item.required ? std::nullopt
                                                       : std::optional<Quantifier>(Quantifier::optional())});
  }
  if (!pairs.empty()) elements.push_back({choice(std::move(pairs)), Quantifier::zero_or_more()});
  GrammarExpr body = elements.empty()
                         ? GrammarExpr::epsilon()
                         : GrammarExpr::separated_sequence(std::move(elements), item_separator_expr(), true);
  return GrammarExpr::sequence({lit("{"), std::move(body), lit("}")});
}

}  // namespace zorvane::json_schema
