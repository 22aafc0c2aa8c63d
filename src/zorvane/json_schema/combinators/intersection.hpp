// Schema intersection for allOf: operations that take two schema tree nodes
// (or two object keyword groups) and build one node that accepts exactly
// what both accept, before anything is lowered to grammar rules.
//
// Every merge is exact or gives up: where the conjunction cannot be written
// as one node of the tree (two different regexes or formats, two different
// multipleOf values, a closed object beside patternProperties whose matches
// are unknown here) the result is
// absent and the caller refuses the schema rather than accept more than the
// schema allows. A proven contradiction is not a give-up: it yields a node
// that matches nothing (a `False` node, or a `False` property slot).
//
// The operations keep no state and never change their inputs.
// Thread-safety: plain functions over plain data.
#pragma once

#include <optional>
#include <vector>

#include "zorvane/json_schema/ast.hpp"

namespace zorvane::json_schema::combinators {

// Location of the node `all_of_schema` builds.
inline constexpr std::string_view kMergedAllOfProperty = "<merged-allOf-property>";

// A node whose only keyword is allOf [a, b], in that order. Proves nothing.
[[nodiscard]] Schema all_of_schema(Schema a, Schema b);

// True, or a keyword node without any keyword: accepts every JSON value.
[[nodiscard]] bool is_vacuous_schema(const Schema& schema);

// The types both lists allow (absent = every type). "integer" lies inside
// "number", so number and integer meet at integer. Order follows `a`.
[[nodiscard]] std::optional<std::vector<SchemaType>> intersect_types(
    const std::optional<std::vector<SchemaType>>& a, const std::optional<std::vector<SchemaType>>& b);

// The object keywords both a and b impose, or absent when that cannot be
// written as one object group (see the header comment). A property declared
// on one side only takes the other side's additionalProperties as well (a
// closed side makes it a `False` slot); propertyNames of both sides hold.
[[nodiscard]] std::optional<ObjectSchema> merge_two_objects(const ObjectSchema& a,
                                                            const ObjectSchema& b);

// Two keyword nodes without combinators (no allOf/anyOf/oneOf/not) as one,
// or absent when some keyword pair has no exact merge. "enum"/"const" are
// intersected as value sets; the other keywords of the result still filter
// them when the result is lowered. Strings take the tighter length bounds;
// arrays meet item by item (the items of both sides as one conjunction, the
// tighter item counts).
[[nodiscard]] std::optional<SchemaAssertions> merge_assertions(const SchemaAssertions& a,
                                                               const SchemaAssertions& b);

}  // namespace zorvane::json_schema::combinators
