// allOf lowering: a node with a non-empty allOf to the grammar of the JSON
// values every branch accepts.
//
// The conjunction is first taken apart into parts: keyword nodes without
// combinators, and the combinators that stand in it (anyOf, oneOf, not,
// recursive references), wherever they appear (beside the allOf, in nested
// allOfs, behind non-recursive references). Then, in order:
//  - a finite set of literals (an enum or const of some part, or a choice
//    whose members all pin literals) meets everything else by checking each
//    literal against the whole node: the survivors are the exact result,
//    whatever the other parts hold (patterns, not, oneOf, ...);
//  - the keyword parts are merged into one node (intersection.hpp);
//  - a choice part is distributed: allOf(R, anyOf(m1..mk)) is
//    anyOf(allOf(R, m1), ..., allOf(R, mk)), and the same with oneOf (a value
//    meets R and exactly one mi exactly when it meets exactly one
//    allOf(R, mi)); the distributed choice is lowered as a choice node, so
//    the anyOf and oneOf lowerings see it whole.
// Whatever remains that cannot be written as one node refuses the schema:
// the lowering never falls back to a union of the branches, which would
// accept values some branch forbids.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "zorvane/json_schema/combinators/intersection.hpp"
#include "zorvane/json_schema/combinators/terminal_safety.hpp"
#include "zorvane/json_schema/json_writer.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/string/string_schema.hpp"

namespace zorvane::json_schema {

namespace {

using combinators::merge_assertions;

// Most alternatives one allOf may be distributed into.
constexpr size_t kMaxAllOfDistribution = 64;
// Most allOfs (distributed alternatives included) one lowering may lower.
constexpr size_t kMaxAllOfAlternativesPerLowering = 2048;
// Most nodes one allOf may be taken apart into. References shared along the
// way are inlined once per use, so a chain of allOfs that each name the
// next definition twice would otherwise grow exponentially.
constexpr size_t kMaxAllOfNodes = 4096;

std::unexpected<SchemaImportError> not_mergeable(const std::string& location, std::string_view why) {
  return std::unexpected(SchemaImportError::at(
      location, fmt::format("allOf branches cannot be merged into one schema ({}); such allOf "
                            "schemas are not supported",
                            why)));
}

constexpr std::string_view kNoExactMerge =
    "their keywords have no exact intersection, e.g. two different patterns, formats or "
    "multipleOf values";

struct Parts {
  std::vector<Schema> keywords;    // keyword nodes without combinators
  std::vector<Schema> choices;     // nodes holding only an anyOf or only a oneOf
  std::vector<Schema> others;      // not, recursive references
  bool contradiction = false;      // some branch is false
};

// The values a node pins through const or enum, or absent.
std::optional<std::vector<JsonValue>> pinned_values(const SchemaAssertions& a) {
  if (a.const_value) return std::vector<JsonValue>{*a.const_value};
  if (a.enum_values) return *a.enum_values;
  return std::nullopt;
}

// A finite superset of the values the conjunction accepts: the values of
// the first keyword part that pins some, else of the first choice whose
// members all pin values (a false member pins none).
std::optional<std::vector<JsonValue>> finite_literal_seed(const Parts& parts) {
  for (const Schema& part : parts.keywords) {
    if (auto values = pinned_values(*part.as_assertions())) return values;
  }
  for (const Schema& part : parts.choices) {
    const SchemaAssertions& c = *part.as_assertions();
    const std::vector<Schema>& members = c.any_of.empty() ? c.one_of : c.any_of;
    std::vector<JsonValue> values;
    bool finite = true;
    for (const Schema& m : members) {
      if (m.is_false()) continue;
      const SchemaAssertions* a = m.as_assertions();
      auto pinned = a != nullptr ? pinned_values(*a) : std::nullopt;
      if (!pinned) {
        finite = false;
        break;
      }
      values.insert(values.end(), pinned->begin(), pinned->end());
    }
    if (finite) return values;
  }
  return std::nullopt;
}

}  // namespace

// `schema` is the node itself; its assertions are walked from it.
SchemaResult<GrammarExpr> Lowerer::lower_all_of(const Schema& schema, const SchemaAssertions&) {
  // Counted on entry: once past the bound every later allOf fails at once,
  // even where a caller recovers from the error and tries another road.
  if (++all_of_alternatives_ > kMaxAllOfAlternativesPerLowering) {
    return not_mergeable(schema.location,
                         fmt::format("lowering its allOfs, distributed over their anyOfs, "
                                     "makes more than {} alternatives",
                                     kMaxAllOfAlternativesPerLowering));
  }
  Parts parts;
  // Explicit stack: branches are user-shaped trees (and reference chains).
  struct Item {
    Schema node;
    size_t depth;
  };
  std::vector<Item> stack;
  stack.push_back({schema, 0});
  size_t visited_nodes = 0;
  while (!stack.empty()) {
    if (++visited_nodes > kMaxAllOfNodes) {
      return std::unexpected(SchemaImportError::at(
          schema.location,
          fmt::format("allOf expands to more than {} schema nodes (including $ref targets)",
                      kMaxAllOfNodes)));
    }
    Item item = std::move(stack.back());
    stack.pop_back();
    if (item.depth > kMaxLowerDepth) {
      return std::unexpected(SchemaImportError::at(
          schema.location, fmt::format("allOf nesting (including $ref chains) is deeper than {} levels",
                                       kMaxLowerDepth)));
    }
    const Schema& node = item.node;
    if (node.is_true()) continue;
    if (node.is_false()) {
      parts.contradiction = true;
      continue;
    }
    if (const auto* ref = node.as_ref()) {
      auto pointer = normalize_local_ref(ref->reference);
      if (!pointer) return std::unexpected(SchemaImportError::at(node.location, pointer.error()));
      auto target = resolve_ref_target(ref->reference);
      if (!target) return std::unexpected(SchemaImportError::at(node.location, target.error()));
      std::set<std::string> visited;
      auto recursive = schema_transitively_refs_pointer(**target, *pointer, visited);
      if (!recursive) return std::unexpected(SchemaImportError::at(node.location, recursive.error()));
      // A recursive target cannot be inlined; it stays a reference.
      if (*recursive) {
        parts.others.push_back(node);
      } else {
        stack.push_back({**target, item.depth + 1});
      }
      continue;
    }
    const SchemaAssertions& k = *node.as_assertions();
    SchemaAssertions plain = k.clone_without_combinators();
    if (!plain.is_empty()) parts.keywords.push_back(Schema::assertions(node.location, std::move(plain)));
    // Branches go on the stack in reverse so they are taken in document order.
    for (auto it = k.all_of.rbegin(); it != k.all_of.rend(); ++it) stack.push_back({*it, item.depth + 1});
    // A one-member choice is its member; a larger one stays a part.
    for (auto choices : {&SchemaAssertions::any_of, &SchemaAssertions::one_of}) {
      const std::vector<Schema>& members = k.*choices;
      if (members.size() == 1) {
        stack.push_back({members.front(), item.depth + 1});
      } else if (!members.empty()) {
        SchemaAssertions only;
        only.*choices = members;
        parts.choices.push_back(Schema::assertions(node.location, std::move(only)));
      }
    }
    // `not` of everything is false, `not` of nothing is no constraint; any
    // other `not` stays a part (a vacuity test must never skip it).
    if (k.not_ && combinators::is_vacuous_schema(*k.not_)) {
      parts.contradiction = true;
    } else if (k.not_ && !k.not_->is_false()) {
      SchemaAssertions only;
      only.not_ = *k.not_;
      parts.others.push_back(Schema::assertions(node.location, std::move(only)));
    }
  }
  if (parts.contradiction) return choice({});

  // A finite set of literals: each one is checked against the whole node,
  // which is exact for every other part, combinators included.
  if (auto seed = finite_literal_seed(parts)) {
    std::vector<JsonValue> kept;
    // Duplicates by kind and written text (large enums make a pairwise
    // comparison quadratic); a value the writer cannot write is compared
    // pairwise.
    std::set<std::pair<int, std::string>> seen;
    for (const JsonValue& v : *seed) {
      if (auto text = write_json(v)) {
        if (!seen.emplace(static_cast<int>(v.kind()), std::move(*text)).second) continue;
      } else if (std::any_of(kept.begin(), kept.end(), [&](const JsonValue& k) { return json_equal(k, v); })) {
        continue;
      }
      std::set<std::string> visiting;
      auto ok = json_literal_satisfies_schema_inner(v, schema, visiting);
      if (!ok) return std::unexpected(std::move(ok.error()));
      if (*ok) kept.push_back(v);
    }
    if (kept.empty()) return choice({});
    SchemaAssertions literals;
    literals.enum_values = std::move(kept);
    return lower_schema(Schema::assertions(schema.location, std::move(literals)));
  }

  std::optional<SchemaAssertions> merged;
  bool mergeable = true;
  for (const Schema& part : parts.keywords) {
    if (!merged) {
      merged = *part.as_assertions();
      continue;
    }
    merged = merge_assertions(*merged, *part.as_assertions());
    if (!merged) {
      mergeable = false;
      break;
    }
  }
  if (!mergeable) {
    if (parts.choices.empty() && !parts.others.empty()) {
      return not_mergeable(schema.location, kNoExactMerge);
    }
    if (parts.choices.empty()) return lower_terminal_intersection(schema.location, parts.keywords);
  }

  // No type left: nothing matches (an empty "type" list alone would read as
  // "any value" to the dispatch).
  if (mergeable && merged && merged->types && merged->types->empty()) return choice({});

  if (parts.choices.empty()) {
    if (parts.others.empty()) {
      if (!merged) return r("json_value");
      return lower_schema(Schema::assertions(schema.location, std::move(*merged)));
    }
    if (parts.others.size() == 1 && !merged) return lower_schema(parts.others.front());
    return not_mergeable(schema.location, "not or a recursive $ref beside other branches");
  }

  // Distribute over the first choice; the other parts stay in every
  // alternative and are distributed when the alternative is lowered.
  size_t alternatives = 1;
  for (const Schema& part : parts.choices) {
    const SchemaAssertions& c = *part.as_assertions();
    alternatives *= std::max(c.any_of.size(), c.one_of.size());
    if (alternatives > kMaxAllOfDistribution) {
      return not_mergeable(schema.location,
                           fmt::format("the anyOf/oneOf branches inside it make more than {} alternatives",
                                       kMaxAllOfDistribution));
    }
  }
  std::vector<Schema> rest;
  if (!mergeable) {
    rest = parts.keywords;
  } else if (merged) {
    rest.push_back(Schema::assertions(schema.location, std::move(*merged)));
  }
  // Only the merged keywords stay: a keyword member merges into them, so
  // the choice's lowering sees plain schemas where it can.
  const bool merge_members = mergeable && rest.size() == 1 && parts.choices.size() == 1 &&
                             parts.others.empty();
  for (size_t i = 1; i < parts.choices.size(); ++i) rest.push_back(parts.choices[i]);
  for (const Schema& other : parts.others) rest.push_back(other);

  const Schema& distributed = parts.choices.front();
  const SchemaAssertions& c = *distributed.as_assertions();
  const bool one_of = c.any_of.empty();
  const std::vector<Schema>& members = one_of ? c.one_of : c.any_of;
  std::vector<Schema> branches;
  branches.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    std::string location = fmt::format("{}/{}/{}", distributed.location, one_of ? "oneOf" : "anyOf", i);
    const Schema& member = members[i];
    if (rest.empty()) {
      branches.push_back(member);
      continue;
    }
    const SchemaAssertions* plain = member.as_assertions();
    if (merge_members && plain != nullptr && plain->all_of.empty() && plain->any_of.empty() &&
        plain->one_of.empty() && !plain->not_) {
      if (auto m = merge_assertions(*rest.front().as_assertions(), *plain)) {
        branches.push_back(m->types && m->types->empty()
                               ? Schema::make_false(std::move(location))
                               : Schema::assertions(std::move(location), std::move(*m)));
        continue;
      }
    }
    SchemaAssertions alternative;
    alternative.all_of = rest;
    alternative.all_of.push_back(member);
    branches.push_back(Schema::assertions(std::move(location), std::move(alternative)));
  }
  SchemaAssertions choice_node;
  (one_of ? choice_node.one_of : choice_node.any_of) = std::move(branches);
  auto e = lower_schema(Schema::assertions(distributed.location, std::move(choice_node)));
  if (!e) return e;
  // A rule of its own: inlined, nested distributions would copy each
  // other's expressions and grow exponentially with the nesting.
  std::string name = fresh_rule_name("all_of_choice");
  add_nonterminal_rule(name, std::move(*e));
  return r(std::move(name));
}

// Keyword parts with no single-node merge (two patterns, say) whose values
// are terminal-level (strings, numbers): each part is lowered under the
// common types and the expressions are intersected by the lexer, in order
// ((p1 & p2) & p3 ...). Parts that hold only string keywords meet as one
// string terminal, whatever roads their own lowerings would take. Anything
// else is refused.
SchemaResult<GrammarExpr> Lowerer::lower_terminal_intersection(const std::string& location,
                                                               const std::vector<Schema>& parts) {
  std::optional<std::vector<SchemaType>> types;
  for (const Schema& part : parts) types = combinators::intersect_types(types, part.as_assertions()->types);
  if (types && types->empty()) return choice({});

  const bool strings_only = std::all_of(parts.begin(), parts.end(), [](const Schema& part) {
    const SchemaAssertions& a = *part.as_assertions();
    return !a.object && !a.array && !a.number && !a.const_value && !a.enum_values;
  });
  if (strings_only) {
    // String keywords constrain strings only: strings meet in the product of
    // every part's own string terminal, each other type the parts allow
    // passes unconstrained.
    const std::vector<SchemaType> all{SchemaType::String, SchemaType::Object, SchemaType::Array,
                                      SchemaType::Number, SchemaType::Boolean, SchemaType::Null};
    std::vector<GrammarExpr> alternatives;
    for (SchemaType t : types ? *types : all) {
      if (t != SchemaType::String) {
        auto e = lower_for_type(t, Schema::make_true(location), SchemaAssertions{});
        if (!e) return e;
        alternatives.push_back(std::move(*e));
        continue;
      }
      std::optional<GrammarExpr> body;
      bool pattern = false;
      bool empty = false;
      for (const Schema& part : parts) {
        const auto& string = part.as_assertions()->string;
        if (!string) continue;
        pattern = pattern || string->pattern.has_value();
        if (string->max_length && *string->max_length < string->min_length) empty = true;
        auto e = lower_constrained_string_terminal_expr_with_pattern_split(*string, true);
        if (!e) return e;
        body = body ? GrammarExpr::intersect(std::move(*body), std::move(*e)) : std::move(*e);
      }
      if (empty) continue;
      if (!body) {
        alternatives.push_back(r("JSON_STRING"));
        continue;
      }
      PartitionClassScope cls(*this, pattern ? JsonTerminalPartitionClass::Pattern : current_terminal_class);
      std::string name = fresh_rule_name("json_string_constrained");
      add_terminal_rule(name, std::move(*body));
      alternatives.push_back(r(std::move(name)));
    }
    return choice(std::move(alternatives));
  }

  std::optional<GrammarExpr> out;
  for (const Schema& part : parts) {
    SchemaAssertions typed = *part.as_assertions();
    if (types) typed.types = types;
    auto e = lower_schema(Schema::assertions(part.location, std::move(typed)));
    if (!e) return e;
    if (!combinators::all_of_intersection_terminal_safe(*e, rules)) {
      return not_mergeable(location, kNoExactMerge);
    }
    out = out ? GrammarExpr::intersect(std::move(*out), std::move(*e)) : std::move(*e);
  }
  return std::move(*out);
}

}  // namespace zorvane::json_schema
