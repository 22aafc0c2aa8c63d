// Schema-level helpers shared by the choice lowerings (anyOf, oneOf) and the
// discriminator merges: the keywords that stand beside a combinator and how
// they are attached to each branch, the object-only views of a node, and the
// merge of several object groups into one.
//
// Every rewrite here keeps the language or gives up (absent): a node's `not`
// or a keyword group that the object view could not carry makes the view
// absent rather than silently dropped, so a caller that lowers the view
// never accepts what the node forbids.
// Plain functions over plain data; thread-safe.
#pragma once

#include <optional>
#include <vector>

#include "zorvane/json_schema/ast.hpp"

namespace zorvane::json_schema::combinators {

inline constexpr std::string_view kCombinatorSiblings = "<combinator-siblings>";
inline constexpr std::string_view kMergedObjectLike = "<merged-allOf-object-like>";
inline constexpr std::string_view kClosedRequiredConflict =
    "<merged-allOf-object-like:closed-required-conflict>";

// Absent, or naming only "object" (an empty list counts).
[[nodiscard]] bool object_typed(const std::optional<std::vector<SchemaType>>& types);
// Present and object-typed.
[[nodiscard]] bool explicitly_object_typed(const std::optional<std::vector<SchemaType>>& types);

// The keywords of a combinator node other than its combinators, as a node at
// "<combinator-siblings>"; absent when there are none.
[[nodiscard]] std::optional<Schema> sibling_assertion_schema(const SchemaAssertions& assertions);

// A copy of an object-typed node (object group or a choice inside) whose type
// is exactly "object"; absent otherwise.
[[nodiscard]] std::optional<Schema> push_object_only_type_into_branch(const Schema& branch);

// The branch as it must hold beside `siblings`: unchanged without siblings;
// with siblings that only say "type: object", the branch typed object;
// otherwise allOf [siblings, branch].
[[nodiscard]] Schema branch_with_siblings(Schema branch, std::optional<Schema> siblings);

// A keyword node that states object keywords and nothing the object reading
// would lose: no const/enum, no combinators, no `not`, object-typed, with an
// object group; array, string and number groups only where a type list
// confines the node to objects anyway.
[[nodiscard]] const SchemaAssertions* plain_object_schema(const Schema& schema);

// The object groups of every branch merged into one (each branch must pass
// `plain_object_schema`); absent when a branch does not or the merge is not
// exact.
[[nodiscard]] std::optional<ObjectSchema> try_merge_all_of_objects(const std::vector<Schema>& branches);

// The object-only view of a node: its object group (typed object when the
// node lists types), "type: object" for a vacuous object node, or the merge
// of a pure allOf; absent otherwise.
[[nodiscard]] std::optional<Schema> object_like_schema(const Schema& schema);

// The object-like views of all branches merged into one node at
// "<merged-allOf-object-like>", or `False` when two closed objects require
// names the other forbids; absent when some branch has no view or the merge
// is not exact.
[[nodiscard]] std::optional<Schema> merge_all_of_object_like_schema(const std::vector<Schema>& branches);

}  // namespace zorvane::json_schema::combinators
