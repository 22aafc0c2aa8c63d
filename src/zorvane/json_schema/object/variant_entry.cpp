// The object-variant entries: every branch of a combinator read as one
// object variant (properties in declared order with their value
// expressions, pattern members, the value of additional keys), or the road
// declined so that the caller lowers the combinator branch by branch.
//
// A branch is read only when every keyword that constrains an object lands
// in the variant record. Keywords the records cannot carry (`not`,
// `propertyNames`, property dependencies, minProperties/maxProperties, and
// string/number/array keywords of allOf items) decline the road instead of
// being dropped, which would let objects through that the branch forbids.
#include <chrono>
#include <set>

#include "zorvane/json_schema/combinators/choice_helpers.hpp"
#include "zorvane/json_schema/combinators/intersection.hpp"
#include "zorvane/json_schema/object/object_lowering.hpp"
#include "zorvane/json_schema/object/object_variants.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::json_schema {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<SchemaImportError> fail(std::string text) {
  return std::unexpected(SchemaImportError::plain(std::move(text)));
}

// Deepest chain of references a collector follows (four hops).
constexpr size_t kMaxVariantRefDepth = 3;

bool only_object_types(const std::vector<SchemaType>& types) {
  for (SchemaType t : types) {
    if (t != SchemaType::Object) return false;
  }
  return true;
}

// The object keywords a variant record carries in full: declared, required,
// pattern and additional properties. The others decline the road.
bool carried_by_variant(const ObjectSchema& o) {
  return (!o.property_names || o.property_names->is_true()) && o.dependent_required.empty() &&
         o.min_properties == 0 && !o.max_properties;
}

// allOf items merged into one object (each must be a plain object schema);
// `$ref` items are resolved once when `resolve_refs`, else they make the
// merge absent.
SchemaResult<std::optional<ObjectSchema>> merge_all_of_items(const Lowerer& lowerer,
                                                             const std::vector<Schema>& items,
                                                             bool resolve_refs) {
  std::vector<const Schema*> parts;
  for (const Schema& item : items) {
    const Schema* s = &item;
    if (const SchemaRef* ref = item.as_ref()) {
      if (!resolve_refs) return std::optional<ObjectSchema>{};
      auto target = lowerer.resolve_ref_target(ref->reference);
      if (!target) return fail(std::move(target.error()));
      s = *target;
    }
    // Checked item by item: the merge need not carry these keywords over,
    // and a merged object without them would accept what an item forbids.
    const SchemaAssertions* a = s->as_assertions();
    if (a != nullptr && a->object && !carried_by_variant(*a->object)) return std::optional<ObjectSchema>{};
    parts.push_back(s);
  }
  std::vector<Schema> copies;
  for (const Schema* s : parts) copies.push_back(*s);
  return combinators::try_merge_all_of_objects(copies);
}

struct EligibleBranch {
  ObjectSchema object;
  bool admits_non_object = false;
};

// The object a keyword branch stands for, or absent when it is not a plain
// object branch (see the file comment).
SchemaResult<std::optional<EligibleBranch>> eligible_branch(const Lowerer& lowerer,
                                                            const SchemaAssertions& a, bool closed) {
  const std::optional<EligibleBranch> no;
  if (a.const_value || a.enum_values || a.array || a.string || a.number || !a.any_of.empty() ||
      !a.one_of.empty() || a.not_) {
    return no;
  }
  if (a.types && !only_object_types(*a.types)) return no;
  EligibleBranch out;
  out.admits_non_object = !a.types;
  if (!a.all_of.empty()) {
    // Object keywords beside the allOf would have to join the merge; only
    // an empty group is taken.
    if (a.object && !(*a.object == ObjectSchema{})) return no;
    auto merged = merge_all_of_items(lowerer, a.all_of, closed);
    if (!merged) return std::unexpected(std::move(merged.error()));
    if (!*merged) return no;
    out.object = std::move(**merged);
    if (out.admits_non_object) {
      for (const Schema& item : a.all_of) {
        if (item.as_ref() != nullptr) out.admits_non_object = false;
      }
      if (all_of_has_explicit_object_only_type(a.all_of)) out.admits_non_object = false;
    }
  } else {
    if (!a.object) return no;
    out.object = *a.object;
  }
  if (!carried_by_variant(out.object)) return no;
  return std::optional<EligibleBranch>(std::move(out));
}

// Follows a `$ref` branch (with the reference marked as under expansion for
// the inner call), or hands a keyword branch to `collect`.
template <typename Variant, typename Collect>
SchemaResult<std::optional<CollectedVariant<Variant>>> follow_branch(Lowerer& lowerer,
                                                                     const Schema& branch,
                                                                     size_t depth, Collect&& collect) {
  const std::optional<CollectedVariant<Variant>> no;
  if (const SchemaRef* ref = branch.as_ref()) {
    if (depth > kMaxVariantRefDepth) return no;
    auto pointer = normalize_local_ref(ref->reference);
    if (!pointer) return fail(std::move(pointer.error()));
    if (lowerer.active_closed_any_of_refs.contains(*pointer)) return no;
    auto target = lowerer.resolve_ref_target(ref->reference);
    if (!target) return fail(std::move(target.error()));
    lowerer.active_closed_any_of_refs.insert(*pointer);
    auto inner = collect(**target, depth + 1);
    lowerer.active_closed_any_of_refs.erase(*pointer);
    return inner;
  }
  const SchemaAssertions* a = branch.as_assertions();
  if (a == nullptr) return no;
  return collect(branch, depth);
}

struct ClosedCollectStats {
  double property_lower_ms = 0;
  double identity_ms = 0;
  double schema_clone_ms = 0;
};

SchemaResult<std::optional<CollectedVariant<AnyOfFixedObjectVariant>>> collect_closed(
    Lowerer& lowerer, const Schema& branch, size_t depth, ClosedCollectStats* stats) {
  using Out = std::optional<CollectedVariant<AnyOfFixedObjectVariant>>;
  return follow_branch<AnyOfFixedObjectVariant>(
      lowerer, branch, depth, [&](const Schema& s, size_t d) -> SchemaResult<Out> {
        if (s.as_ref() != nullptr) return collect_closed(lowerer, s, d, stats);
        const SchemaAssertions* a = s.as_assertions();
        if (a == nullptr) return Out{};
        auto eligible = eligible_branch(lowerer, *a, true);
        if (!eligible) return std::unexpected(std::move(eligible.error()));
        if (!*eligible) return Out{};
        const ObjectSchema& object = (*eligible)->object;
        if (!std::holds_alternative<AdditionalForbidden>(object.additional_properties) ||
            !object.pattern_properties.empty()) {
          return Out{};
        }
        std::set<std::string> declared;
        for (const auto& p : object.properties) declared.insert(p.name);
        for (const auto& name : object.required) {
          if (!declared.contains(name)) return Out{};
        }
        CollectedVariant<AnyOfFixedObjectVariant> out;
        out.admits_non_object = (*eligible)->admits_non_object;
        for (const auto& p : object.properties) {
          auto now = [&] { return stats != nullptr ? Clock::now() : Clock::time_point{}; };
          const Clock::time_point t0 = now();
          auto value = lowerer.lower_value_schema(p.schema);
          if (!value) return std::unexpected(std::move(value.error()));
          const Clock::time_point t1 = now();
          auto identity = exact_property_value_identity(p.schema);
          const Clock::time_point t2 = now();
          AnyOfFixedObjectItem item{p.name, p.schema, std::move(identity), std::move(*value),
                                    object.required.contains(p.name)};
          if (stats != nullptr) {
            stats->property_lower_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
            stats->identity_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
            stats->schema_clone_ms += util::elapsed_ms(t2);
          }
          out.variant.items.push_back(std::move(item));
        }
        return Out(std::move(out));
      });
}

}  // namespace

bool all_of_has_explicit_object_only_type(const std::vector<Schema>& items) {
  for (const Schema& item : items) {
    const SchemaAssertions* a = item.as_assertions();
    if (a == nullptr) continue;
    if (a->types && only_object_types(*a->types)) return true;
    if (all_of_has_explicit_object_only_type(a->all_of)) return true;
  }
  return false;
}

SchemaResult<bool> has_duplicate_recursive_ref_branches(const Lowerer& lowerer,
                                                        const std::vector<Schema>& branches) {
  std::set<std::string> seen;
  for (const Schema& branch : branches) {
    const SchemaRef* ref = branch.as_ref();
    if (ref == nullptr) continue;
    auto pointer = normalize_local_ref(ref->reference);
    if (!pointer) return fail(std::move(pointer.error()));
    if (seen.insert(*pointer).second) continue;
    auto target = lowerer.resolve_ref_target(ref->reference);
    if (!target) return fail(std::move(target.error()));
    std::set<std::string> visited;
    auto loops = lowerer.schema_transitively_refs_pointer(**target, *pointer, visited);
    if (!loops) return fail(std::move(loops.error()));
    if (*loops) return true;
  }
  return false;
}

SchemaResult<std::optional<CollectedVariant<AnyOfObjectVariant>>>
collect_open_any_of_object_variant_inner(Lowerer& lowerer, const Schema& branch, size_t depth) {
  using Out = std::optional<CollectedVariant<AnyOfObjectVariant>>;
  return follow_branch<AnyOfObjectVariant>(
      lowerer, branch, depth, [&](const Schema& s, size_t d) -> SchemaResult<Out> {
        if (s.as_ref() != nullptr) return collect_open_any_of_object_variant_inner(lowerer, s, d);
        const SchemaAssertions* a = s.as_assertions();
        if (a == nullptr) return Out{};
        auto eligible = eligible_branch(lowerer, *a, false);
        if (!eligible) return std::unexpected(std::move(eligible.error()));
        if (!*eligible) return Out{};
        auto completed = object_with_required_synthetic_properties(lowerer, (*eligible)->object);
        if (!completed) return std::unexpected(std::move(completed.error()));
        const ObjectSchema& object = *completed ? **completed : (*eligible)->object;

        CollectedVariant<AnyOfObjectVariant> out;
        out.admits_non_object = (*eligible)->admits_non_object;
        AnyOfObjectVariant& v = out.variant;
        for (const auto& p : object.properties) v.property_names.insert(p.name);
        for (const auto& p : object.properties) {
          Schema schema = p.schema;
          for (const auto& entry : object.pattern_properties) {
            auto matches = lowerer.property_name_matches_pattern_cached(entry.pattern, p.name);
            if (!matches) return fail(std::move(matches.error()));
            if (*matches) {
              Schema applied = pattern_schema_for_property(schema, entry.schema);
              schema = combinators::all_of_schema(std::move(schema), std::move(applied));
            }
          }
          auto value = lowerer.lower_value_schema(schema);
          if (!value) return std::unexpected(std::move(value.error()));
          auto identity = exact_property_value_identity(schema);
          v.items.push_back({p.name, std::move(schema), std::move(identity), std::move(*value),
                             object.required.contains(p.name)});
        }
        for (const auto& entry : object.pattern_properties) {
          auto key = lowerer.lower_pattern_key_colon_appearance(entry.pattern, v.property_names);
          if (!key) return std::unexpected(std::move(key.error()));
          auto value = lowerer.lower_value_schema(entry.schema);
          if (!value) return std::unexpected(std::move(value.error()));
          v.pattern_pair_exprs.push_back(GrammarExpr::sequence({std::move(*key), std::move(*value)}));
          v.pattern_sources.push_back(entry.pattern);
        }
        if (const auto* extra = std::get_if<Box<Schema>>(&object.additional_properties)) {
          auto value = lowerer.lower_value_schema(**extra);
          if (!value) return std::unexpected(std::move(value.error()));
          v.additional_value_expr = std::move(*value);
        } else if (!std::holds_alternative<AdditionalForbidden>(object.additional_properties)) {
          v.additional_value_expr = r("json_value");
        }
        return Out(std::move(out));
      });
}

SchemaResult<std::optional<CollectedVariant<AnyOfFixedObjectVariant>>>
collect_closed_any_of_object_variant_inner(Lowerer& lowerer, const Schema& branch, size_t depth) {
  return collect_closed(lowerer, branch, depth, nullptr);
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::try_lower_open_object_any_of_variants(
    const std::vector<Schema>& branches) {
  const std::optional<GrammarExpr> no;
  const bool profiling = util::switches::profile_compile();
  const Clock::time_point start = Clock::now();
  if (branches.size() < 2) return no;
  const Clock::time_point check_start = Clock::now();
  auto duplicate = has_duplicate_recursive_ref_branches(*this, branches);
  if (!duplicate) return std::unexpected(std::move(duplicate.error()));
  if (*duplicate) return no;
  const double recursive_check_ms = util::elapsed_ms(check_start);

  const Clock::time_point collect_start = Clock::now();
  std::vector<AnyOfObjectVariant> variants;
  bool admit_non_object = false;
  for (const Schema& branch : branches) {
    auto collected = collect_open_any_of_object_variant_inner(*this, branch, 0);
    if (!collected) return std::unexpected(std::move(collected.error()));
    if (!*collected) return no;
    admit_non_object = admit_non_object || (*collected)->admits_non_object;
    variants.push_back(std::move((*collected)->variant));
  }
  const double collect_ms = util::elapsed_ms(collect_start);

  const Clock::time_point lower_start = Clock::now();
  auto result = lower_open_any_of_object_variants_expr_nfa(*this, variants, admit_non_object);
  if (!result) return result;
  if (profiling) {
    util::ProfileLine("json_schema_open_anyof")
        .kv("branches", branches.size())
        .ms("recursive_check_ms", recursive_check_ms)
        .ms("collect_ms", collect_ms)
        .ms("lower_ms", util::elapsed_ms(lower_start))
        .ms("total_ms", util::elapsed_ms(start))
        .kv("success", result->has_value())
        .emit();
  }
  return result;
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::try_lower_closed_object_any_of_variants(
    const std::vector<Schema>& branches, bool object_only) {
  const std::optional<GrammarExpr> no;
  // Small unions read neither the environment nor a clock.
  const bool profiling = branches.size() >= 32 && (util::switches::profile_compile() ||
                                                   util::switches::profile_compile_summary());
  const Clock::time_point start = profiling ? Clock::now() : Clock::time_point{};
  if (branches.size() < 2) return no;
  auto duplicate = has_duplicate_recursive_ref_branches(*this, branches);
  if (!duplicate) return std::unexpected(std::move(duplicate.error()));
  if (*duplicate) return no;

  auto discriminated = try_lower_ordered_string_discriminator_closed_anyof(branches);
  if (!discriminated || *discriminated) return discriminated;

  const Clock::time_point collect_start = profiling ? Clock::now() : Clock::time_point{};
  ClosedCollectStats stats;
  std::vector<AnyOfFixedObjectVariant> variants;
  bool admit_non_object = false;
  for (const Schema& branch : branches) {
    auto collected = collect_closed(*this, branch, 0, profiling ? &stats : nullptr);
    if (!collected) return std::unexpected(std::move(collected.error()));
    if (!*collected) return no;
    admit_non_object = admit_non_object || (*collected)->admits_non_object;
    variants.push_back(std::move((*collected)->variant));
  }
  if (object_only) admit_non_object = false;
  const double collect_ms = profiling ? util::elapsed_ms(collect_start) : 0;

  const Clock::time_point build_start = profiling ? Clock::now() : Clock::time_point{};
  std::optional<GrammarExpr> result =
      lower_closed_any_of_object_variants_expr_nfa(*this, variants, admit_non_object);
  if (profiling) {
    util::ProfileLine("json_schema_closed_anyof")
        .kv("branches", branches.size())
        .kv("variants", variants.size())
        .kv("outcome", result.has_value())
        .ms("collect_ms", collect_ms)
        .ms("property_lower_ms", stats.property_lower_ms)
        .ms("identity_ms", stats.identity_ms)
        .ms("schema_clone_ms", stats.schema_clone_ms)
        .ms("nfa_build_ms", util::elapsed_ms(build_start))
        .ms("elapsed_ms", util::elapsed_ms(start))
        .emit();
  }
  return result;
}

}  // namespace zorvane::json_schema
