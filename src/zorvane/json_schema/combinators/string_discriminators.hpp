// Singleton-string discriminators: tagged unions whose branches are the same
// object except for one required property fixed to a different string in
// each branch. Such branches are disjoint (the strings differ), so their
// union - whether written as oneOf, anyOf or distributed from an allOf - is
// one object whose tag admits every string, and one object grammar replaces
// one object rule per branch.
//
// A singleton literal is the one string a schema admits, from a string
// "const" or a one-string "enum". Extractors refuse a node whose other
// keywords could reject the literal (a non-string const beside the enum, a
// const missing from the enum, keywords beside an allOf), so a merged enum
// never admits a string that its branch forbids.
// Pure functions over plain data; the Lowerer merges (lowerer.hpp) also read
// the document's reference targets.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/json_schema/ast.hpp"

namespace zorvane::json_schema::combinators {

// The literal of a node that admits one string and whose string keywords
// are empty; an allOf of such nodes and plain string types agrees on one.
[[nodiscard]] std::optional<std::string> extract_singleton_string_literal(const Schema& schema);
// The literal of a node with no keyword group and no combinator at all.
[[nodiscard]] std::optional<std::string> extract_unconstrained_singleton_string_literal(
    const Schema& schema);

// No patternProperties, dependentRequired, propertyNames or property counts,
// and every required name declared.
[[nodiscard]] bool is_singleton_string_discriminator_object_candidate(const ObjectSchema& object);
// The one required property whose schema is a singleton literal.
[[nodiscard]] std::optional<std::pair<std::string, std::string>>
required_singleton_string_discriminator_property(const ObjectSchema& object);
// Same closedness, required names, counts and property names in the same
// order (the property schemas are not compared).
[[nodiscard]] bool singleton_string_discriminator_object_metadata_matches(const ObjectSchema& a,
                                                                          const ObjectSchema& b);
// The object of a property schema that is itself a candidate object.
[[nodiscard]] std::optional<ObjectSchema> singleton_string_discriminator_child_object(
    const Schema& schema);
[[nodiscard]] bool singleton_string_literals_are_distinct(const std::vector<std::string>& literals);

struct DiscriminatorMerge {
  ObjectSchema object;
  size_t differing_positions = 0;  // 0 or 1
};
// Objects equal position by position except one required property (possibly
// nested in required child objects) that holds distinct literals.
[[nodiscard]] std::optional<DiscriminatorMerge> merge_singleton_string_discriminator_objects(
    const std::vector<ObjectSchema>& objects, bool literal_allowed);

// Plain object branches whose only difference is one required property fixed
// to distinct literals (shape-equivalent everywhere else).
[[nodiscard]] std::optional<ObjectSchema> try_merge_required_singleton_property_one_of_objects(
    const std::vector<Schema>& schemas);

// Every branch an object (or an allOf of object parts) with the same
// required discriminator name and distinct literals.
[[nodiscard]] bool object_choice_branches_have_singleton_discriminator(
    const std::vector<Schema>& schemas);

}  // namespace zorvane::json_schema::combinators
