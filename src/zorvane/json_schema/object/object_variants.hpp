// Object variants: a combinator (anyOf, oneOf, allOf) whose branches are all
// object schemas, lowered as one object body automaton in which the branches
// are explored side by side, instead of one object rule per branch.
//
// - Records and schema helpers (variant_records.cpp): the variant records
//   with their position queries, and the pure schema tests the automata ask
//   (structural equality ignoring locations, fixed-value identities, tags of
//   one-string enums).
// - Collection (variant_entry.cpp): the two entries (`Lowerer::try_lower_
//   open_object_any_of_variants`, `Lowerer::try_lower_closed_object_any_of_
//   variants`) read every branch as a variant, or decline.
// - Closed automaton (variant_closed.cpp): closed variants that share leading
//   properties share states; else one state chain per variant.
// - Open automaton (variant_open.cpp): open variants with pattern and
//   additional members; an all-optional variant may track a stricter
//   "shadow owner" so that objects the owner accepts are not read twice.
// - Discriminators (variant_discriminator.cpp): tagged unions (a first
//   property holding one fixed string per branch) as one state per tag, with
//   the payloads of large unions lowered in parallel fragments.
//
// Roads decline (absent) whenever the branches do not fit, never with an
// error; errors come only from lowering keys and values. Every road refuses
// what it cannot read exactly: a branch keyword the variant records cannot
// carry (`not`, `propertyNames`, dependencies, property counts) declines the
// road rather than being dropped. Variant and item indices are 16-bit:
// lists past 65535 decline.
//
// States are explored first-in first-out with keys in a fixed order and
// kept in ordered maps, so the automata do not depend on hashing or threads.
// Thread-safety: like the `Lowerer`, one thread at a time; only the payload
// fragments of a large discriminated union run on pool threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {

// ---- Records ----
struct AnyOfFixedObjectItem {
  std::string name;
  Schema schema;                                // the value schema as lowered
  std::optional<std::string> value_identity;    // the one value it allows, if fixed
  GrammarExpr value_expr;
  bool required = false;
};

// Names of items from `position` up to and including the first required one.
[[nodiscard]] std::vector<std::string> legal_next_item_keys(
    const std::vector<AnyOfFixedObjectItem>& items, size_t position);
// The first item named `key` at or after `position`, unless reaching it
// would skip a required item.
[[nodiscard]] std::optional<size_t> next_item_named(const std::vector<AnyOfFixedObjectItem>& items,
                                                    size_t position, const std::string& key);
// No item at or after `position` is required.
[[nodiscard]] bool item_close_allowed(const std::vector<AnyOfFixedObjectItem>& items,
                                      size_t position);

// One closed variant (additionalProperties false), items in declared order.
struct AnyOfFixedObjectVariant {
  std::vector<AnyOfFixedObjectItem> items;
  [[nodiscard]] std::vector<std::string> legal_next_keys(size_t position) const {
    return legal_next_item_keys(items, position);
  }
};

// One open variant.
struct AnyOfObjectVariant {
  std::vector<AnyOfFixedObjectItem> items;
  std::vector<GrammarExpr> pattern_pair_exprs;  // key-colon then value, per pattern
  std::vector<std::string> pattern_sources;     // the patterns' regex texts
  std::optional<GrammarExpr> additional_value_expr;  // absent: no other keys
  std::set<std::string> property_names;
  [[nodiscard]] std::vector<std::string> legal_next_keys(size_t position) const {
    return legal_next_item_keys(items, position);
  }
  [[nodiscard]] bool close_allowed(size_t position) const {
    return item_close_allowed(items, position);
  }
};

// Largest variant count and item count the 16-bit state fields hold.
inline constexpr size_t kMaxObjectVariantIndex = 65535;
// The exploration of either automaton stops past this many states.
inline constexpr size_t kMaxObjectVariantStates = 4096;

// ---- Schema equality and value identities ----
// Equal trees when every JSON-pointer location is ignored.
[[nodiscard]] bool schemas_structurally_equal(const Schema& a, const Schema& b);
// "ref:{reference}" for a $ref, "string:{JSON text}" for a plain one-string
// enum (type absent or only string), else absent.
[[nodiscard]] std::optional<std::string> exact_property_value_identity(const Schema& schema);
// The string of a one-string enum, whatever else the node says.
[[nodiscard]] std::optional<std::string> singleton_string_enum_value(const Schema& schema);
// The same, only for type string and no other constraint.
[[nodiscard]] std::optional<std::string> plain_singleton_string_enum_value(const Schema& schema);

// ---- Collection ----
// Some keyword item has a type list that is empty or only "object"
// (recursing into nested allOf; references not followed).
[[nodiscard]] bool all_of_has_explicit_object_only_type(const std::vector<Schema>& items);
// Two $ref branches naming the same target that refers back to itself.
[[nodiscard]] SchemaResult<bool> has_duplicate_recursive_ref_branches(
    const Lowerer& lowerer, const std::vector<Schema>& branches);

template <typename Variant>
struct CollectedVariant {
  Variant variant;
  bool admits_non_object = false;  // the branch lets any non-object value through
};
[[nodiscard]] SchemaResult<std::optional<CollectedVariant<AnyOfObjectVariant>>>
collect_open_any_of_object_variant_inner(Lowerer& lowerer, const Schema& branch, size_t depth);
[[nodiscard]] SchemaResult<std::optional<CollectedVariant<AnyOfFixedObjectVariant>>>
collect_closed_any_of_object_variant_inner(Lowerer& lowerer, const Schema& branch, size_t depth);

// ---- Closed automaton ----
struct AnyOfFixedObjectCursor {
  uint16_t variant = 0;
  uint16_t position = 0;
  auto operator<=>(const AnyOfFixedObjectCursor&) const = default;
};
// Some property of the first variant has the same name and value in all.
[[nodiscard]] bool closed_any_of_variants_have_shareable_property(
    const std::vector<AnyOfFixedObjectVariant>& variants);
struct SharedKeyTransition {
  GrammarExpr value;
  std::vector<AnyOfFixedObjectCursor> cursors;
};
// All cursors (at least two) read `key` with the same value: the value and
// the advanced cursors; else absent.
[[nodiscard]] std::optional<SharedKeyTransition> shared_closed_any_of_key_transition(
    const std::vector<AnyOfFixedObjectVariant>& variants,
    const std::vector<AnyOfFixedObjectCursor>& cursors, const std::string& key);
// "{" body "}" (or that beside every non-object value); absent past the
// state limit or the 16-bit indices.
[[nodiscard]] std::optional<GrammarExpr> lower_closed_any_of_object_variants_expr_nfa(
    Lowerer& lowerer, const std::vector<AnyOfFixedObjectVariant>& variants, bool admit_non_object);

// ---- Open automaton ----
[[nodiscard]] std::optional<size_t> select_shadow_owner_for_variant(
    const std::vector<AnyOfObjectVariant>& variants, size_t index);
// The JSON values `value` does not match, for the two string forms it knows.
[[nodiscard]] std::optional<GrammarExpr> invalid_residual_value_for_owner(const GrammarExpr& value);
[[nodiscard]] GrammarExpr non_string_json_value_expr();
[[nodiscard]] SchemaResult<std::optional<GrammarExpr>> lower_open_any_of_object_variants_expr_nfa(
    Lowerer& lowerer, const std::vector<AnyOfObjectVariant>& variants, bool admit_non_object);

// ---- Discriminators ----
[[nodiscard]] SchemaResult<std::optional<GrammarExpr>> try_lower_discriminator_value_open_any_of_objects(
    Lowerer& lowerer, const std::vector<AnyOfObjectVariant>& variants, bool admit_non_object);
[[nodiscard]] bool schema_contains_any_ref(const Schema& schema);
// Fewest entries that are lowered in parallel fragments.
inline constexpr size_t kParallelDiscriminatorPayloads = 64;
inline constexpr size_t kMaxDiscriminatorPayloadChunks = 4;
// [begin, end) runs of the payload entries, one per fragment: min(n, 4)
// runs of ceil(n / k) (the last may be shorter). The cut does not depend on
// the pool, so the rule names do not either.
[[nodiscard]] std::vector<std::pair<size_t, size_t>> discriminator_payload_chunks(size_t entries);

}  // namespace zorvane::json_schema
