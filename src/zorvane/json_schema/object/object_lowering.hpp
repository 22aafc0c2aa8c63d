// Object lowering: the pieces that `Lowerer::lower_object_internal`
// (object_entry.cpp) puts together to turn one object schema into the
// grammar of its canonical JSON text ("{", members in declared order with
// ", " between them and ": " after each key, "}").
//
// - Property items (property_item.cpp): every declared property becomes an
//   `ObjectItem` with two member expressions, one for the opening member and
//   one for a later member; the key terminal swallows what it can of the
//   value's start (a string, null, "[" or "{").
// - Member symbols (member_symbols.cpp): how a member is cut into key and
//   value symbols of an expression automaton, and how a symbol path is laid
//   between two automaton states.
// - Fixed-order bodies (fixed_body.cpp): declared members in order as a
//   determinised expression automaton, with optional groups, an additional
//   tail, or property dependencies (at most 12 members, as the automaton
//   remembers every subset written).
// - Pair lists (pair_list.cpp): undeclared keys (pattern and additional) as
//   a list of key/value pairs under minProperties/maxProperties.
// - Large objects (large_closed.cpp, large_open.cpp): prefix chains (one
//   rule per member, linear in the member count) for closed objects with
//   very long strings and for open objects with many optional members, and
//   a key-trie automaton for closed objects with pattern members.
//
// Every function registers the rules it makes in the `Lowerer` and returns
// one expression; errors are the front end's `SchemaImportError` texts.
// Thread-safety: like the `Lowerer`, one thread at a time.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvane/grammar/lower/expr_nfa_builder.hpp"
#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {

struct ObjectItem {
  std::string name;
  GrammarExpr first_expr;  // the member when it opens the object
  GrammarExpr later_expr;  // the member after others (", " in its key terminal)
  bool required = false;
  bool in_at_least_one = false;
  bool in_at_most_one = false;
};

// Most members a body with property dependencies may have (2^n states).
inline constexpr size_t kMaxDependencyObjectProperties = 12;

// ---- Synthetic required properties ----
// Required names that are not declared, appended as properties (value from
// the matching patternProperties, else additionalProperties); absent when
// every required name is declared.
[[nodiscard]] SchemaResult<std::optional<ObjectSchema>> object_with_required_synthetic_properties(
    Lowerer& lowerer, const ObjectSchema& object);

// ---- Property items ----
[[nodiscard]] SchemaResult<ObjectItem> lower_property_item(
    Lowerer& lowerer, const PropertySchema& property,
    const std::vector<PatternPropertySchema>& pattern_properties, bool required,
    bool in_at_least_one, bool in_at_most_one);

// The patternProperties entry's schema as it applies to a declared property:
// a number-typed property keeps its type through an entry that holds only
// number keywords.
[[nodiscard]] Schema pattern_schema_for_property(const Schema& current, const Schema& entry);

enum class RefBranch : uint8_t { NotFound, Alone, WithRemainder };
struct WithoutRefBranch {
  RefBranch found = RefBranch::NotFound;
  GrammarExpr remainder;  // with `WithRemainder` only
};
[[nodiscard]] WithoutRefBranch without_ref_branch(const GrammarExpr& expr, std::string_view name);
[[nodiscard]] std::optional<GrammarExpr> strip_leading_literal_byte(const GrammarExpr& expr,
                                                                    uint8_t byte);

// ---- Member symbols ----
using PairSymbols = std::array<GrammarExpr, 2>;  // key symbol, value symbol
[[nodiscard]] PairSymbols split_object_pair_symbols(const GrammarExpr& member);
[[nodiscard]] std::vector<PairSymbols> split_object_pair_symbol_paths(const GrammarExpr& member);
[[nodiscard]] bool contains_ref(const GrammarExpr& expr, std::string_view name);
void flatten_structured_literal_key_parts(const GrammarExpr& expr, std::vector<GrammarExpr>& out);
[[nodiscard]] std::optional<std::vector<std::vector<GrammarExpr>>>
structured_literal_key_symbol_paths(const GrammarExpr& symbol);
[[nodiscard]] std::vector<GrammarExpr> split_additional_key_colon_transition(const GrammarExpr& symbol);
[[nodiscard]] std::vector<GrammarExpr> split_literal_key_symbol(const GrammarExpr& key);
[[nodiscard]] std::vector<GrammarExpr> object_pair_path_symbols(const GrammarExpr& key,
                                                                const GrammarExpr& value);
void add_expr_nfa_symbol_path(grammar::ExprNfaBuilder& builder, uint32_t from,
                              const std::vector<GrammarExpr>& path, uint32_t to);

// ---- Fixed-order bodies ----
// Bodies without a tail keyed by their shape: the item count, each item's
// required flag, and the labels of (key, value, separator, key, value) per
// item in the order the symbols were first seen. A later body of the same
// shape copies the automaton and puts its own symbols in.
struct FixedObjectTemplateKey {
  size_t item_count = 0;
  std::vector<uint8_t> required;
  std::vector<int32_t> labels;
  auto operator<=>(const FixedObjectTemplateKey&) const = default;
};
struct Lowerer::FixedObjectTemplates {
  std::map<FixedObjectTemplateKey, grammar::ExprNFA> cache;
  uint64_t hits = 0;
  uint64_t misses = 0;
};

[[nodiscard]] GrammarExpr lower_fixed_object_body_exprnfa(Lowerer& lowerer,
                                                          const std::vector<ObjectItem>& items,
                                                          const std::optional<GrammarExpr>& tail,
                                                          bool require_at_least_one,
                                                          bool exactly_one);
[[nodiscard]] GrammarExpr lower_fixed_object_body_exprnfa_without_group(
    Lowerer& lowerer, const std::vector<ObjectItem>& items, const std::optional<GrammarExpr>& tail);
// Error "property dependencies support at most 12 fixed properties".
[[nodiscard]] SchemaResult<GrammarExpr> lower_fixed_object_body_exprnfa_with_property_dependencies(
    Lowerer& lowerer, const std::vector<ObjectItem>& items,
    const std::map<std::string, std::set<std::string>>& dependencies);

// Members counted against minProperties/maxProperties: the fixed order with
// an optional tail of pairs, each member labelled whole. Absent when the
// automaton would pass `kMaxCountedObjectStates` states.
inline constexpr uint64_t kMaxCountedObjectStates = uint64_t{1} << 16;
[[nodiscard]] std::optional<GrammarExpr> lower_counted_object_body(
    Lowerer& lowerer, const std::vector<ObjectItem>& items, const std::optional<GrammarExpr>& tail,
    uint64_t min_properties, std::optional<uint64_t> max_properties);

// ---- Large objects ----
// One past the index of the last required item (0 when none is required).
[[nodiscard]] size_t past_last_required_item(const std::vector<ObjectItem>& items);
// Prefix rules P(1)..P(m) over items[first..] named from `base`: P(i) is
// every admissible member list ending with item first+i-1 (only optional
// members skipped; with `honour_required` false every member may be).
// Returns the rule names in order.
std::vector<std::string> add_object_prefix_rules(Lowerer& lowerer, const std::vector<ObjectItem>& items,
                                                 size_t first, bool honour_required,
                                                 std::string_view base);
// Closed objects as a chain of prefix rules; no automaton is built.
[[nodiscard]] GrammarExpr lower_large_closed_object_prefix_chain(Lowerer& lowerer,
                                                                 const std::vector<ObjectItem>& items);
// Closed objects with pattern members after the declared ones, pattern keys
// cut so that the determinised body shares their common beginnings.
[[nodiscard]] GrammarExpr lower_large_closed_pattern_object_key_trie(
    Lowerer& lowerer, const std::vector<ObjectItem>& items, const std::vector<GrammarExpr>& pattern_pairs);
// Open objects: declared members as a prefix chain, then optionally free
// members (`free_pair` matches one undeclared member), or free members only.
[[nodiscard]] GrammarExpr lower_large_optional_open_object_fused_prefix_chain(
    Lowerer& lowerer, const std::vector<ObjectItem>& items, const GrammarExpr& free_pair);
// Likewise after a leading run of `required_run` required members (the rest
// optional); the first member after the run takes its opening form.
[[nodiscard]] GrammarExpr lower_required_prefix_large_optional_open_object_fused_prefix_chain(
    Lowerer& lowerer, const std::vector<ObjectItem>& items, size_t required_run, const GrammarExpr& free_pair);

// ---- Pair lists and undeclared keys ----
[[nodiscard]] GrammarExpr dynamic_pair_list_body(const Lowerer& lowerer, const GrammarExpr& pair,
                                                 uint64_t min_properties,
                                                 std::optional<uint64_t> max_properties);
[[nodiscard]] SchemaResult<std::optional<GrammarExpr>> try_lower_pattern_map_pair_list_object(
    Lowerer& lowerer, const ObjectSchema& object);
[[nodiscard]] SchemaResult<GrammarExpr> lower_object_additional_key_colon(
    Lowerer& lowerer, const std::set<std::string>& names, const std::vector<std::string>& regexes,
    const std::optional<std::string>& property_names_pattern);

}  // namespace zorvane::json_schema
