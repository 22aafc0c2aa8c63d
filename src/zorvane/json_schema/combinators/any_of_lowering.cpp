// anyOf lowering: a node with a non-empty anyOf to one grammar expression.
//
// A fixed cascade: shortcuts that turn object-shaped alternatives into one
// object grammar (a discriminated closed union, a required-property or
// exclusive-property factoring, one branch merged with its siblings, object
// variants), a collapse to the builtin object when the alternatives cover
// every object, pruning of branches that others subsume, and last a plain
// choice of the branches. The keywords beside the anyOf are not lowered on
// their own: they are attached to every branch (allOf [siblings, branch]).
//
// Every shortcut yields an expression only where it accepts exactly what the
// node accepts; where a branch or the node is untyped, its object keywords
// say nothing about non-object values, so those are added back beside the
// object grammar. A `not` or a oneOf beside the anyOf on the same node is
// refused rather than dropped.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "zorvane/error/error.hpp"
#include "zorvane/json_schema/combinators/branch_analysis.hpp"
#include "zorvane/json_schema/combinators/choice_helpers.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::json_schema {

namespace {

using combinators::branch_with_siblings;
using combinators::explicitly_object_typed;
using combinators::object_typed;
using combinators::sibling_assertion_schema;

// The values that are not objects, for nodes whose object keywords leave
// them unconstrained.
GrammarExpr with_non_object_values(GrammarExpr object) {
  return choice({std::move(object), r("json_array"), r("JSON_STRING"), r("JSON_NUMBER"),
                 r("JSON_BOOL"), r("JSON_NULL")});
}

bool untyped(const Schema& s) {
  const SchemaAssertions* a = s.as_assertions();
  return a != nullptr && !a->types;
}

// An object branch with no constraint at all ({"type": "object"}).
bool unconstrained_object_branch(const Schema& s) {
  const SchemaAssertions* a = s.as_assertions();
  if (a == nullptr || a->const_value || a->enum_values || a->array || a->string || a->number ||
      a->not_ || !a->any_of.empty() || !a->one_of.empty() || !a->all_of.empty() ||
      !object_typed(a->types) || !a->object) {
    return false;
  }
  const ObjectSchema& o = *a->object;
  return std::holds_alternative<AdditionalAny>(o.additional_properties) && o.properties.empty() &&
         o.required.empty() && o.dependent_required.empty() && o.min_properties == 0 &&
         !o.max_properties && o.pattern_properties.empty() && !o.property_names;
}

// A closed variant whose whole meaning is its properties: every keyword the
// factored object cannot carry (`not`, property counts, dependencies,
// propertyNames) keeps the branch out.
const ObjectSchema* exact_closed_variant(const Schema& s) {
  const SchemaAssertions* a = combinators::closed_object_variant_branch(s);
  if (a == nullptr || a->not_) return nullptr;
  const ObjectSchema& o = *a->object;
  if (o.min_properties != 0 || o.max_properties || !o.dependent_required.empty() || o.property_names) {
    return nullptr;
  }
  return &o;
}

struct ProfileTimer {
  std::optional<std::chrono::steady_clock::time_point> start;
  void line(size_t n, std::string_view path) const {
    if (!start) return;
    fmt::print(stderr, "[zorvane/profile][json_schema_anyof] branches={} path={} elapsed_ms={:.3f}\n",
               n, path, util::elapsed_ms(*start));
  }
};

}  // namespace

// Closed variants {a, x}, {a, y}, ... sharing their common properties as one
// closed object in which at most one of the contributed names appears.
std::optional<std::pair<ObjectSchema, Lowerer::MutuallyExclusiveProperties>>
try_factor_closed_object_variant_any_of(const SchemaAssertions& a) {
  if (a.any_of.size() < 2) return std::nullopt;
  SchemaAssertions plain = a.clone_without_combinators();
  if (plain.number || plain.string || plain.array || plain.enum_values || plain.const_value ||
      plain.object || !object_typed(plain.types)) {
    return std::nullopt;
  }
  std::vector<const ObjectSchema*> variants;
  for (const Schema& b : a.any_of) {
    const ObjectSchema* o = exact_closed_variant(b);
    if (o == nullptr) return std::nullopt;
    variants.push_back(o);
  }
  auto declares = [](const ObjectSchema& o, const std::string& n) {
    return std::any_of(o.properties.begin(), o.properties.end(),
                       [&](const PropertySchema& p) { return p.name == n; });
  };
  auto schema_of = [](const ObjectSchema& o, const std::string& n) -> const Schema& {
    return std::find_if(o.properties.begin(), o.properties.end(),
                        [&](const PropertySchema& p) { return p.name == n; })
        ->schema;
  };
  std::set<std::string> common;
  for (const PropertySchema& p : variants.front()->properties) {
    if (std::all_of(variants.begin(), variants.end(),
                    [&](const ObjectSchema* o) { return declares(*o, p.name); })) {
      common.insert(p.name);
    }
  }
  for (const std::string& n : common) {
    for (const ObjectSchema* o : variants) {
      if (!combinators::schemas_shape_equivalent(schema_of(*variants.front(), n),
                                                          schema_of(*o, n))) {
        return std::nullopt;
      }
    }
  }
  ObjectSchema out;
  out.additional_properties = AdditionalForbidden{};
  for (const PropertySchema& p : variants.front()->properties) {
    if (common.contains(p.name)) out.properties.push_back(p);
  }
  Lowerer::MutuallyExclusiveProperties group;
  for (const ObjectSchema* o : variants) {
    const PropertySchema* own = nullptr;
    for (const PropertySchema& p : o->properties) {
      if (common.contains(p.name)) continue;
      if (own != nullptr) return std::nullopt;
      own = &p;
    }
    if (own == nullptr) continue;
    if (!group.names.insert(own->name).second) return std::nullopt;
    out.properties.push_back(*own);
  }
  if (group.names.empty()) return std::nullopt;
  // Every variant's properties are optional, so each also accepts an object
  // with none of the contributed names: the group is "at most one", never
  // "exactly one" (that would reject {} which every variant accepts).
  group.one_required = false;
  return std::pair{std::move(out), std::move(group)};
}

SchemaResult<std::optional<ObjectSchema>> Lowerer::try_merge_single_object_any_of_with_siblings(
    const SchemaAssertions& a) {
  // A oneOf, allOf or `not` on the node would be lost by the merged object.
  if (a.any_of.size() != 1 || !a.one_of.empty() || !a.all_of.empty() || a.not_) return std::nullopt;
  SchemaAssertions siblings = a.clone_without_combinators();
  if (siblings.is_empty()) return std::nullopt;
  const Schema* branch = &a.any_of.front();
  if (const SchemaRef* ref = branch->as_ref()) {
    auto target = resolve_ref_target(ref->reference);
    if (!target) return std::unexpected(SchemaImportError::plain(std::move(target.error())));
    branch = *target;
  }
  const SchemaAssertions* b = branch->as_assertions();
  if (b == nullptr || !object_typed(b->types)) return std::nullopt;
  return combinators::try_merge_all_of_objects(
      {*branch, Schema::assertions("<single-anyOf-siblings>", std::move(siblings))});
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::try_lower_mixed_closed_object_any_of_variants(
    const std::vector<Schema>& branches, bool object_typed_node) {
  std::vector<Schema> others;
  std::vector<Schema> objects;
  for (const Schema& b : branches) {
    const SchemaAssertions* a = b.as_assertions();
    const bool non_object = a != nullptr && a->types && !a->types->empty() &&
                            std::find(a->types->begin(), a->types->end(), SchemaType::Object) ==
                                a->types->end();
    (non_object ? others : objects).push_back(b);
  }
  if (others.empty() || objects.size() < 2) return std::nullopt;
  for (const Schema& o : objects) {
    const SchemaAssertions* a = o.as_assertions();
    if (a == nullptr || !explicitly_object_typed(a->types)) return std::nullopt;
  }
  auto variants = try_lower_closed_object_any_of_variants(objects, object_typed_node);
  if (!variants || !*variants) return variants;
  std::vector<GrammarExpr> out{std::move(**variants)};
  for (const Schema& b : others) {
    auto e = lower_schema(b);
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return choice(std::move(out));
}

// Most target copies one inlining pass makes, and how deeply copies nest.
constexpr size_t kMaxInlineCopies = 4096;
constexpr size_t kMaxInlineDepth = 16;

SchemaResult<Schema> Lowerer::inline_all_of_ref_target(const std::string& reference,
                                                       const Schema& branch) {
  // Past the bounds the reference stays a reference: same language, and
  // targets shared along a chain are not copied exponentially often.
  if (inline_copies_ >= kMaxInlineCopies || inline_depth_ >= kMaxInlineDepth) return branch;
  ++inline_copies_;
  ++inline_depth_;
  struct Leave {
    size_t& depth;
    ~Leave() { --depth; }
  } leave{inline_depth_};
  auto pointer = normalize_local_ref(reference);
  if (!pointer) return std::unexpected(SchemaImportError::plain(std::move(pointer.error())));
  auto target = resolve_ref_target(reference);
  if (!target) return std::unexpected(SchemaImportError::plain(std::move(target.error())));
  std::set<std::string> visited;
  auto recursive = schema_transitively_refs_pointer(**target, *pointer, visited);
  if (!recursive) return std::unexpected(SchemaImportError::plain(std::move(recursive.error())));
  // A recursive target cannot be copied in: the reference stays.
  if (*recursive) return branch;
  if (const SchemaAssertions* a = (*target)->as_assertions()) {
    auto merged = try_merge_single_object_any_of_with_siblings(*a);
    if (!merged) return std::unexpected(std::move(merged.error()));
    if (*merged) {
      SchemaAssertions only;
      only.types = std::vector<SchemaType>{SchemaType::Object};
      only.object = std::move(**merged);
      return Schema::assertions((*target)->location, std::move(only));
    }
    if (!a->all_of.empty() && a->clone_without_combinators().is_empty() && a->any_of.empty() &&
        a->one_of.empty() && !a->not_) {
      auto inlined = inline_refs_in_all_of_branch(**target);
      if (!inlined) return inlined;
      if (const SchemaAssertions* x = inlined->as_assertions()) {
        if (auto view = combinators::merge_all_of_object_like_schema(x->all_of)) return std::move(*view);
      }
    }
  }
  return **target;
}

SchemaResult<Schema> Lowerer::inline_refs_in_all_of_branch(const Schema& branch) {
  if (const SchemaRef* ref = branch.as_ref()) return inline_all_of_ref_target(ref->reference, branch);
  const SchemaAssertions* a = branch.as_assertions();
  if (a == nullptr || a->all_of.empty()) return branch;
  Schema out = branch;
  for (Schema& member : out.as_assertions()->all_of) {
    if (const SchemaRef* ref = member.as_ref()) {
      auto inlined = inline_all_of_ref_target(ref->reference, member);
      if (!inlined) return inlined;
      member = std::move(*inlined);
    }
  }
  return out;
}

SchemaResult<std::vector<Schema>> Lowerer::inline_all_of_refs(const std::vector<Schema>& branches) {
  inline_copies_ = 0;
  std::vector<Schema> out;
  out.reserve(branches.size());
  for (const Schema& b : branches) {
    auto inlined = inline_refs_in_all_of_branch(b);
    if (!inlined) return std::unexpected(std::move(inlined.error()));
    out.push_back(std::move(*inlined));
  }
  return out;
}

SchemaResult<GrammarExpr> Lowerer::lower_any_of(const Schema& schema, const SchemaAssertions& a) {
  const std::string& loc = schema.location;
  // The cascade reads only the anyOf and the plain keywords; a oneOf or a
  // `not` on the same node would be lost.
  if (!a.one_of.empty() || a.not_) {
    return std::unexpected(SchemaImportError::at(
        loc, "anyOf beside oneOf or not on the same schema is not supported"));
  }
  const size_t n = a.any_of.size();
  ProfileTimer timer;
  if (n >= 32 && (util::switches::profile_compile() ||
                  util::switches::profile_compile_summary())) {
    timer.start = std::chrono::steady_clock::now();
  }

  if (loc.ends_with("/additionalProperties")) {
    for (const Schema& b : a.any_of) {
      const SchemaRef* ref = b.as_ref();
      if (ref == nullptr) continue;
      auto pointer = normalize_local_ref(ref->reference);
      if (!pointer) return std::unexpected(SchemaImportError::plain(std::move(pointer.error())));
      auto target = resolve_ref_target(ref->reference);
      if (!target) return std::unexpected(SchemaImportError::plain(std::move(target.error())));
      std::set<std::string> visited;
      auto recursive = schema_transitively_refs_pointer(**target, *pointer, visited);
      if (!recursive) return std::unexpected(SchemaImportError::plain(std::move(recursive.error())));
      if (*recursive) {
        return std::unexpected(
            SchemaImportError::at(loc, "recursive additionalProperties anyOf schemas are unsupported"));
      }
    }
  }

  const std::optional<Schema> siblings = sibling_assertion_schema(a);
  if (!siblings && !util::switches::disable_discriminator_anyof_fastpath()) {
    auto e = try_lower_ordered_string_discriminator_closed_anyof(a.any_of);
    if (!e) return std::unexpected(std::move(e.error()));
    if (*e) {
      timer.line(n, "direct_ordered_discriminator");
      return std::move(**e);
    }
  }

  // Untyped object keywords accept every non-object value; such a node
  // accepts them when its siblings and some branch say nothing on types.
  const bool any_untyped_branch = std::any_of(a.any_of.begin(), a.any_of.end(), untyped);
  if (auto factored = combinators::try_factor_required_property_any_of(a)) {
    auto e = lower_object_internal(factored->first, loc, factored->second);
    if (!e || a.types || !any_untyped_branch) return e;
    return with_non_object_values(std::move(*e));
  }

  {
    auto merged = try_merge_single_object_any_of_with_siblings(a);
    if (!merged) return std::unexpected(std::move(merged.error()));
    if (*merged) {
      auto e = lower_object_internal(**merged, loc);
      bool branch_untyped = untyped(a.any_of.front());
      if (const SchemaRef* ref = a.any_of.front().as_ref()) {
        auto target = resolve_ref_target(ref->reference);
        branch_untyped = target && untyped(**target);
      }
      if (!e || a.types || !branch_untyped) return e;
      return with_non_object_values(std::move(*e));
    }
  }

  if (siblings && n >= 2 && combinators::is_vacuous_object_schema(*siblings)) {
    for (const Schema& b : a.any_of) {
      const Schema* s = &b;
      for (size_t hops = 0; s->as_ref() != nullptr; ++hops) {
        // A loop of references names no object branch.
        if (hops >= kMaxLowerDepth) break;
        auto target = resolve_ref_target(s->as_ref()->reference);
        if (!target) return std::unexpected(SchemaImportError::plain(std::move(target.error())));
        s = *target;
      }
      if (unconstrained_object_branch(*s)) return r("json_object");
    }
  }

  std::vector<Schema> branches;
  branches.reserve(n);
  for (const Schema& b : a.any_of) branches.push_back(branch_with_siblings(b, siblings));

  if (std::any_of(branches.begin(), branches.end(), combinators::schema_contains_ref)) {
    const bool profile = util::switches::profile_compile();
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < 4; ++pass) {
      auto next = inline_all_of_refs(branches);
      if (!next) return std::unexpected(std::move(next.error()));
      branches = std::move(*next);
    }
    if (profile) {
      fmt::print(stderr, "[zorvane/profile][json_schema_anyof_inline_refs] branches={} elapsed_ms={:.3f}\n",
                 branches.size(), util::elapsed_ms(start));
    }
  }
  // Only the node's own type list leaves non-object values out: inlined
  // targets say nothing about the values an untyped branch accepts.
  const bool object_typed_node = explicitly_object_typed(a.types);

  if (!config.is_compat()) {
    if (combinators::open_object_any_of_covers_json_object(branches)) return r("json_object");
    auto pruned = drop_subsumed_open_object_any_of_branches(std::move(branches));
    if (!pruned) return std::unexpected(std::move(pruned.error()));
    branches = std::move(*pruned);
  } else {
    auto pruned = drop_pellarin_plain_subsumed_open_object_any_of_branches(std::move(branches));
    if (!pruned) return std::unexpected(std::move(pruned.error()));
    branches = std::move(*pruned);
  }

  {
    auto e = try_lower_closed_object_any_of_variants(branches, object_typed_node);
    if (!e) return std::unexpected(std::move(e.error()));
    if (*e) {
      timer.line(n, "closed_object_variants");
      return std::move(**e);
    }
  }
  {
    auto e = try_lower_mixed_closed_object_any_of_variants(branches, object_typed_node);
    if (!e) return std::unexpected(std::move(e.error()));
    if (*e) return std::move(**e);
  }
  {
    auto e = try_lower_open_object_any_of_variants(branches);
    if (!e) return std::unexpected(std::move(e.error()));
    if (*e) {
      if (util::switches::profile_compile()) {
        fmt::print(stderr, "[zorvane/profile][json_schema_open_anyof_site] location={} branches={}\n",
                   error::debug_quote(loc), branches.size());
      }
      return std::move(**e);
    }
  }
  if (auto factored = combinators::try_factor_mutually_exclusive_property_not_any_of(a)) {
    return lower_object_internal(factored->first, loc, std::nullopt, factored->second);
  }
  if (auto factored = try_factor_closed_object_variant_any_of(a)) {
    auto e = lower_object_internal(factored->first, loc, std::nullopt, factored->second);
    if (!e || a.types || !any_untyped_branch) return e;
    return with_non_object_values(std::move(*e));
  }

  auto e = lower_choice_of(branches);
  if (e) timer.line(n, "fallback");
  return e;
}

SchemaResult<GrammarExpr> Lowerer::lower_choice_of(const std::vector<Schema>& branches) {
  std::vector<GrammarExpr> out;
  out.reserve(branches.size());
  for (const Schema& b : branches) {
    auto e = lower_schema(b);
    if (!e) return e;
    out.push_back(std::move(*e));
  }
  return choice(std::move(out));
}

}  // namespace zorvane::json_schema
