// Branch analyses: the small questions the combinator lowerings ask about
// schema tree nodes before they choose how to lower an allOf, anyOf or oneOf
// (does a node constrain anything beyond a type family, are two nodes the
// same up to their locations, which family of values an inline branch holds,
// which string literals it allows, does it refer to a definition), and the
// two rewrites that turn an anyOf of small object branches into one object
// plus a group of property names.
//
// Every answer is conservative: yes (or a result) is a proof, no (or none)
// only means that nothing was proven and the caller tries its next strategy.
// In particular a `not` is never ignored: a node carrying one is not vacuous,
// and a rewrite never drops one.
//
// Nothing here touches a `Lowerer`'s registry; results borrow from or copy
// the nodes they are given. Cost: linear in the subtrees compared, except
// JSON value equality (see json_value.hpp).
// Thread-safety: pure functions over plain data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/json_schema/ast.hpp"
#include "zorvane/json_schema/error.hpp"
#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema::combinators {

// Location of the object part `object_branch_with_single_choice` splits off.
inline constexpr std::string_view kNestedObjectChoiceSibling = "<nested-object-choice-sibling>";

// ---- Vacuity ----
// `True`, or keywords that allow every JSON value: all six families listed
// (or no type list), every keyword group present at its default, no
// const/enum/combinators and no `not`.
[[nodiscard]] bool is_vacuous_json_value_schema(const SchemaKind& kind);
// {"type": "object"} and the like: an object-typed type list that is
// present, an `object` group absent or at its default, nothing else (no
// `not` either). Never holds for `True`, `False` or `Ref`.
[[nodiscard]] bool is_vacuous_object_schema(const Schema& schema);
// {"type": "string"} and the like, by the same rule for strings.
[[nodiscard]] bool is_vacuous_string_schema(const Schema& schema);

// ---- Shape equivalence: structural equality that ignores locations ----
// Properties compare in declared order; JSON values by JSON equality (1 and
// 1.0 differ); `required_order` is not compared (the `required` set is),
// while `propertyNames` and a number's `format` are: equivalent nodes must be
// interchangeable, and those keywords change what a node accepts.
[[nodiscard]] bool schemas_shape_equivalent(const Schema& a, const Schema& b);
[[nodiscard]] bool option_objects_shape_equivalent(const std::optional<ObjectSchema>& a,
                                                   const std::optional<ObjectSchema>& b);
[[nodiscard]] bool option_strings_shape_equivalent(const std::optional<StringSchema>& a,
                                                   const std::optional<StringSchema>& b);
// Absent groups: both absent are equivalent, one absent is not.
[[nodiscard]] bool option_arrays_shape_equivalent(const std::optional<ArraySchema>& a,
                                                  const std::optional<ArraySchema>& b);
[[nodiscard]] bool option_numbers_shape_equivalent(const std::optional<NumberSchema>& a,
                                                   const std::optional<NumberSchema>& b);

// ---- Type intersection shared with the allOf lowering ----
// The types every branch that lists types allows (Integer and Number are
// distinct members); none when no branch lists types. Order follows the
// first branch that lists types.
[[nodiscard]] std::optional<std::vector<SchemaType>> explicit_all_of_type_intersection(
    const std::vector<Schema>& branches);

// ---- Branch pruning for allOf ----
// Drops {"type": "string"}-like branches when another branch is typed
// string-only and constrains more.
[[nodiscard]] std::vector<Schema> drop_vacuous_string_branches(std::vector<Schema> branches);
// Drops untyped single-group branches whose family the explicit types
// exclude; none when the explicit types contradict each other.
[[nodiscard]] std::optional<std::vector<Schema>> drop_vacuous_untyped_family_branches(
    std::vector<Schema> branches);

// ---- Values and literals ----
// Boolean, Integer (any integer kind), Number (a float, even 2.0), String;
// none for null, arrays and objects.
[[nodiscard]] std::optional<SchemaType> value_primitive_type(const JsonValue& value);
// The string literals a string-only node allows through const or enum;
// none when it is not such a node or a value is not a string.
[[nodiscard]] std::optional<std::vector<const JsonValue*>> string_literal_values(
    const SchemaAssertions& assertions);
// The `string` group of a node that holds nothing but string keywords.
[[nodiscard]] const StringSchema* broad_string_assertions(const SchemaAssertions& assertions);

// ---- References and keys ----
// "ref:{normalized reference}" or "loc:{location}". Errors: the reference
// normalisation's message, as a plain error.
[[nodiscard]] std::expected<std::string, SchemaImportError> schema_subsumption_key(
    const Schema& schema);
// A `Ref` node, or one inside allOf/anyOf/oneOf/not (recursively). Property,
// item and additionalProperties schemas are not searched.
[[nodiscard]] bool schema_contains_ref(const Schema& schema);

// ---- Branch families and object shapes ----
enum class BranchFamily : uint8_t { Boolean, String, Number, Integer, Array, Object, Null };
// The primitive type of Boolean/String/Number/Integer; none for the
// structural answers Array, Object and Null.
[[nodiscard]] std::optional<SchemaType> primitive_family_type(BranchFamily family);
[[nodiscard]] std::optional<BranchFamily> supported_inline_branch_family(const Schema& schema);
// The assertions of a closed object (additionalProperties false, at least
// one property, nothing required, no patterns) with no other keyword.
[[nodiscard]] const SchemaAssertions* closed_object_variant_branch(const Schema& schema);

struct ObjectChoiceSplit {
  Schema sibling;                       // at "<nested-object-choice-sibling>"
  bool one_of = false;                  // the choice was a oneOf (else an anyOf)
  const std::vector<Schema>* members;   // borrowed from the split node
};
[[nodiscard]] std::optional<ObjectChoiceSplit> object_branch_with_single_choice(
    const Schema& schema);

// ---- Required-property anyOf ----
// The name of a branch that says only "this one property is present".
[[nodiscard]] const std::string* single_required_object_branch_name(const SchemaKind& kind);
// The same test for the schema inside a `not`.
[[nodiscard]] const std::string* single_required_object_not_name(const SchemaKind& kind);
// The names of a node whose only keyword is an anyOf of such branches.
[[nodiscard]] std::optional<std::vector<std::string>> required_property_any_of_names(
    const Schema& schema);

// An object with declared properties whose anyOf requires one of them: the
// object and the names of which at least one must be present. A node with
// a oneOf, allOf or `not` beside its anyOf is not factored.
[[nodiscard]] std::optional<std::pair<ObjectSchema, std::set<std::string>>>
try_factor_required_property_any_of(const SchemaAssertions& assertions);

// Two branches, each declaring one property and forbidding the other's
// through `not`: the object of both properties and the group of which at
// most one may be present (`one_required` false).
[[nodiscard]] std::optional<std::pair<ObjectSchema, Lowerer::MutuallyExclusiveProperties>>
try_factor_mutually_exclusive_property_not_any_of(const SchemaAssertions& assertions);

// The keywords of a node that holds only object keywords: no const/enum, no
// combinators, no `not`, no other keyword group, an object-typed type list
// (absent, or only "object") and an `object` group; else nullptr.
[[nodiscard]] const SchemaAssertions* object_branch(const Schema& schema);

// ---- Coverage ----
// Whether an anyOf of open objects accepts exactly the JSON objects, so that
// it can be lowered as the generic object: every branch is typed "object"
// (an untyped one also accepts non-objects) and some branch itself accepts
// every object (all its declared property schemas allow every value).
[[nodiscard]] bool open_object_any_of_covers_json_object(const std::vector<Schema>& branches);

}  // namespace zorvane::json_schema::combinators
