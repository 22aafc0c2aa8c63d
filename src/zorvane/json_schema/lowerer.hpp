// The state of one JSON Schema lowering (`Lowerer`): it walks the schema tree
// of a loaded document and accumulates the rules and terminals of a named
// grammar, through one registry that keeps names unique, stamps a lexer
// partition class on every emitting terminal and a partition key on every
// pattern terminal. It also holds the structural memo of lowered nodes and
// the reference rules.
//
// Names: generated rules are "{prefix}_{n}" with one counter shared by all
// prefixes; a name taken by a registration is never handed out again. The
// start rule is "start".
//
// What is lowered: true/false, "$ref" (local pointers and registered ids,
// recursion through a rule per target), "type" (single or union) with the
// JSON builtins for unconstrained values, and the keyword families, each in
// its folder (string, number, array, object, combinators for allOf, anyOf
// and oneOf). A combination with no exact grammar is refused with a located
// error rather than widened.
//
// Depth: lowering recurses once per schema level and once per "$ref" hop;
// the nesting is bounded by `kMaxLowerDepth` with a located error, so
// reference chains of any length cannot overflow the stack. Reference
// cycles end at the rule made for each target before its body is lowered.
//
// Ownership: the `Lowerer` borrows the `SchemaDocument` for its whole life
// and owns every rule until `finish_with_early_rule_pruning` moves them into
// the grammar. Thread-safety: one thread at a time; the name provenance
// builder is shared behind its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <vector>

#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/json_schema/ast.hpp"
#include "zorvane/json_schema/config.hpp"
#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/load.hpp"
#include "zorvane/json_schema/name_provenance.hpp"

namespace zorvane::json_schema {

using grammar::GrammarExpr;
using grammar::NamedGrammar;
using grammar::NamedRule;

// Lexer partition class of a terminal; ordered Other < Literal < Pattern.
enum class JsonTerminalPartitionClass : uint8_t { Other = 0, Literal = 1, Pattern = 2 };

// Pattern wins over Literal, Literal over Other.
inline JsonTerminalPartitionClass merge_partition_class(JsonTerminalPartitionClass a,
                                                        JsonTerminalPartitionClass b) {
  return a > b ? a : b;
}

// The string schema a pattern terminal was built from (absent fields order
// before present ones).
struct JsonPatternPartitionKey {
  uint64_t min_length = 0;
  std::optional<uint64_t> max_length;
  std::optional<std::string> pattern;
  std::optional<std::string> format;

  static JsonPatternPartitionKey from(const StringSchema& schema);
  auto operator<=>(const JsonPatternPartitionKey&) const = default;
  bool operator==(const JsonPatternPartitionKey&) const = default;
};

// The memo key: the node relocated to "#", and the context its lowering reads.
struct StructuralSchemaCacheKey {
  Schema schema;
  JsonTerminalPartitionClass terminal_class = JsonTerminalPartitionClass::Other;
  bool additional_properties_context = false;
  std::vector<std::string> active_refs;

  bool operator==(const StructuralSchemaCacheKey&) const = default;
};

struct StructuralSchemaCacheEntry {
  StructuralSchemaCacheKey key;
  GrammarExpr expr;
};

// The memo hash of a key: its record encoding read as little-endian words
// (8, then 4, 2, 1 bytes for the tail), h = (rotl(h, 5) ^ w) * 0x517CC1B727220A95.
[[nodiscard]] uint64_t structural_key_hash(const StructuralSchemaCacheKey& key);

// Bound on nested `lower_schema` calls (schema levels plus "$ref" hops).
inline constexpr size_t kMaxLowerDepth = 256;

// ---- Expression helpers ----
[[nodiscard]] GrammarExpr r(std::string name);
[[nodiscard]] GrammarExpr lit(std::string_view text);
// Empty: epsilon; one element: itself; else a sequence.
[[nodiscard]] GrammarExpr seq(std::vector<GrammarExpr> items);
// Drops JSON_INTEGER / JSON_INTEGER_ATOM_* references beside a JSON_NUMBER
// reference; one element: itself; empty: the choice with no alternatives.
[[nodiscard]] GrammarExpr choice(std::vector<GrammarExpr> items);
// Through groups, the name of a reference into `names`, else nullptr.
[[nodiscard]] const std::string* direct_terminal_ref(const GrammarExpr& expr,
                                                     const std::set<std::string>& names);
// Bytes for warning lines: "\t", "\n", "\r", printable ASCII as is, else "\xNN".
[[nodiscard]] std::string format_warning_bytes(std::string_view bytes);

// ---- JSON values against types (literals.cpp) ----
// An integer, or a finite float with no fraction (JSON Schema counts 1.0 as
// an integer).
[[nodiscard]] bool json_value_is_integral(const JsonValue& value);
// Whether the value is of the type ("integer" as above, "number" any number).
[[nodiscard]] bool json_value_has_type(const JsonValue& value, SchemaType type);

// ---- References ----
// The accepted local forms ("#", "#...", "...://...#") unchanged; else
// "only local JSON pointer $ref values are supported, got \"...\"".
[[nodiscard]] std::expected<std::string, std::string> normalize_local_ref(std::string_view reference);

// The pattern caches of the key-colon terminals (json_schema/string).
struct KeyPatternCaches;
[[nodiscard]] std::shared_ptr<KeyPatternCaches> make_key_pattern_caches();

// The state of one subsumption question (combinators/subsumption.hpp).
struct SubsumptionVisit;

class Lowerer {
 public:
  // An empty lowering state over `document` (borrowed for the whole life).
  Lowerer(const SchemaDocument& document, JsonSchemaConfig config);

  // ---- Registry ----
  std::string fresh_rule_name(std::string_view prefix);
  void add_terminal_rule(std::string name, GrammarExpr expr);
  void add_internal_terminal_rule(std::string name, GrammarExpr expr);
  // An expression-NFA body first has its raw regexes hoisted into terminals.
  void add_nonterminal_rule(std::string name, GrammarExpr expr);
  void add_pattern_terminal_rule_with_partition_key(std::string name, GrammarExpr expr,
                                                    JsonPatternPartitionKey key);
  [[nodiscard]] GrammarExpr item_separator_expr() const;

  // ---- Builtins ----
  void install_json_builtins();

  // ---- Dispatch ----
  [[nodiscard]] SchemaResult<GrammarExpr> lower_schema(const Schema& schema);
  [[nodiscard]] SchemaResult<GrammarExpr> lower_value_schema(const Schema& schema);
  [[nodiscard]] SchemaResult<GrammarExpr> lower_for_type(SchemaType type, const Schema& schema,
                                                         const SchemaAssertions& assertions);
  // The "type" list, or the single inferred family; an error for several.
  [[nodiscard]] std::expected<std::vector<SchemaType>, SchemaImportError> selected_types(
      const std::string& location, const SchemaAssertions& assertions) const;
  [[nodiscard]] static std::vector<SchemaType> inferred_constrained_types(
      const SchemaAssertions& assertions);

  // ---- Enum and const (literals.cpp) ----
  // The expression of the value's JSON text as the JSON writer writes it.
  [[nodiscard]] GrammarExpr lower_json_literal(const JsonValue& value) const;
  [[nodiscard]] SchemaResult<GrammarExpr> lower_const(const SchemaAssertions& assertions);
  [[nodiscard]] SchemaResult<GrammarExpr> lower_enum(const SchemaAssertions& assertions);
  // Whether a value passes a node's keywords (enum membership included or
  // not); "$ref" cycles are taken as satisfied where they close.
  [[nodiscard]] SchemaResult<bool> json_literal_satisfies_assertions(
      const JsonValue& value, const SchemaAssertions& assertions) const;
  [[nodiscard]] SchemaResult<bool> json_literal_satisfies_assertions_without_enum_membership(
      const JsonValue& value, const SchemaAssertions& assertions) const;
  [[nodiscard]] SchemaResult<bool> json_literal_satisfies_assertions_inner(
      const JsonValue& value, const SchemaAssertions& assertions, std::set<std::string>& visiting,
      bool check_enum) const;
  [[nodiscard]] SchemaResult<bool> json_literal_satisfies_schema_inner(
      const JsonValue& value, const Schema& schema, std::set<std::string>& visiting) const;
  [[nodiscard]] SchemaResult<bool> object_value_satisfies_schema(
      const JsonValue& value, const ObjectSchema& object, std::set<std::string>& visiting) const;
  [[nodiscard]] SchemaResult<bool> array_value_satisfies_schema(
      const JsonValue& value, const ArraySchema& array, std::set<std::string>& visiting) const;

  // ---- Numbers (number/number_lowering.cpp) ----
  // A slice of the integer line (inclusive bounds, absent = open) and the
  // terminal that matches it; a document's atoms are disjoint and ordered.
  struct SharedIntegerAtom {
    std::optional<int64_t> lo;
    std::optional<int64_t> hi;
    std::string name;
    bool operator==(const SharedIntegerAtom&) const = default;
  };
  [[nodiscard]] SchemaResult<GrammarExpr> lower_number(const NumberSchema& schema);
  [[nodiscard]] SchemaResult<GrammarExpr> lower_integer(const NumberSchema& schema);
  [[nodiscard]] SchemaResult<std::optional<GrammarExpr>> shared_integer_range_expr(
      std::optional<int64_t> lo, std::optional<int64_t> hi);

  // ---- Arrays (array/array_lowering.cpp) ----
  // "[" items "]" with JSON_ITEM_SEPARATOR between items; tuples are a
  // choice over how many prefix items appear. Bounds that nothing can meet
  // give an expression that matches nothing.
  [[nodiscard]] SchemaResult<GrammarExpr> lower_array(const ArraySchema& array);
  [[nodiscard]] std::vector<grammar::GrammarExpr::SeparatedItem> tuple_tail_items(
      const GrammarExpr& item, uint64_t min, std::optional<uint64_t> max) const;
  [[nodiscard]] SchemaResult<std::vector<grammar::GrammarExpr::SeparatedItem>> fixed_array_items(
      const std::vector<Schema>& schemas);
  // A long tuple as a chain of rules, one per prefix item: the first `min`
  // to `shown` prefix items, or all of them followed by the tail items
  // (`tail` absent for a closed tuple; `max` bounds the whole array).
  [[nodiscard]] GrammarExpr tuple_chain(const std::vector<grammar::GrammarExpr::SeparatedItem>& prefix,
                                        uint64_t min, uint64_t shown, std::optional<GrammarExpr> tail,
                                        std::optional<uint64_t> max);
  // Arrays of string items lexed as one token, or one token per item.
  [[nodiscard]] SchemaResult<std::optional<GrammarExpr>> lower_string_item_array(
      const ArraySchema& array);
  [[nodiscard]] GrammarExpr bounded_homogeneous_array_terminal(const GrammarExpr& item, uint64_t min,
                                                               uint64_t max);
  [[nodiscard]] GrammarExpr unbounded_homogeneous_array_terminal(const GrammarExpr& item,
                                                                 uint64_t min);
  [[nodiscard]] GrammarExpr contextualized_homogeneous_array_terminals(const GrammarExpr& item,
                                                                       uint64_t min,
                                                                       std::optional<uint64_t> max);

  // ---- References ----
  [[nodiscard]] std::expected<const Schema*, std::string> resolve_ref_target(
      std::string_view reference) const;
  [[nodiscard]] SchemaResult<GrammarExpr> lower_ref(std::string_view reference);
  // Whether following "$ref"s from `schema` reaches `pointer`; `visited`
  // collects the pointers already followed (shared by the caller's walks).
  [[nodiscard]] std::expected<bool, std::string> schema_transitively_refs_pointer(
      const Schema& schema, std::string_view pointer, std::set<std::string>& visited) const;

  // ---- Raw-regex hoisting and value positions ----
  [[nodiscard]] static bool expr_contains_raw_regex(const GrammarExpr& expr);
  [[nodiscard]] GrammarExpr hoist_raw_regexes_out_of_expr_nfa_symbol(GrammarExpr expr);
  [[nodiscard]] GrammarExpr wrap_programmatic_value_expr(GrammarExpr expr) const { return expr; }

  // ---- Strings (json_schema/string: string_schema, length_bounded,
  // string_literals, constrained_terminal) ----
  [[nodiscard]] SchemaResult<GrammarExpr> lower_string(const StringSchema& schema);
  [[nodiscard]] GrammarExpr lower_string_expr(const StringSchema& schema);
  [[nodiscard]] GrammarExpr lower_lazy_ordinary_bounded_string_terminal_expr(
      const StringSchema& schema) const;
  // Counted repetitions of JSON_STRING_CHAR, one cached terminal per count.
  [[nodiscard]] GrammarExpr string_char_exact_ref(uint64_t n);
  [[nodiscard]] GrammarExpr string_char_upto_ref(uint64_t n);
  [[nodiscard]] GrammarExpr string_char_exact_open_ref(uint64_t n);
  [[nodiscard]] GrammarExpr string_char_upto_close_ref(uint64_t n);
  [[nodiscard]] GrammarExpr string_char_unbounded_ref(uint64_t min, bool open, bool close);
  [[nodiscard]] GrammarExpr repeat_exact_string_char(uint64_t n);
  [[nodiscard]] GrammarExpr split_string_exact_expr(uint64_t n);
  [[nodiscard]] GrammarExpr split_string_exact_open_expr(uint64_t n);
  [[nodiscard]] GrammarExpr split_string_upto_close_expr(uint64_t n);
  [[nodiscard]] GrammarExpr literal_quote_expr() const;
  [[nodiscard]] GrammarExpr lower_string_literal(std::string_view text) const;
  [[nodiscard]] SchemaResult<GrammarExpr> lower_string_property_value_expr(
      const StringSchema& schema);
  struct IsolatedArrayStringItem {
    std::optional<uint64_t> score;
    GrammarExpr expr;
    bool bounded_format = false;
  };
  [[nodiscard]] SchemaResult<std::optional<IsolatedArrayStringItem>>
  lower_isolated_array_string_item_expr(const Schema& item);
  [[nodiscard]] SchemaResult<std::optional<std::pair<GrammarExpr, JsonTerminalPartitionClass>>>
  lower_inline_bounded_array_string_item_expr(const Schema& item);
  [[nodiscard]] SchemaResult<GrammarExpr> lower_constrained_string_terminal_expr_with_pattern_split(
      const StringSchema& schema, bool split);

  // ---- Key-colon terminals (json_schema/string/key_colon_*) ----
  [[nodiscard]] GrammarExpr lower_literal_key_colon_exact_with_prefix(std::string_view prefix,
                                                                      std::string_view key) const;
  [[nodiscard]] GrammarExpr lower_literal_key_colon_with_prefix(std::string_view prefix,
                                                                std::string_view key) const;
  [[nodiscard]] GrammarExpr lower_literal_key_colon_with_prefix_and_suffix(
      std::string_view prefix, std::string_view key, uint8_t suffix) const;
  [[nodiscard]] GrammarExpr lower_literal_key_colon_with_prefix_and_literal_value(
      std::string_view prefix, std::string_view key, std::string_view value) const;
  [[nodiscard]] GrammarExpr lower_literal_key_colon_with_prefix_and_json_string(
      std::string_view prefix, std::string_view key) const;
  [[nodiscard]] SchemaResult<GrammarExpr> lower_literal_key_colon_with_prefix_and_string_schema(
      std::string_view prefix, std::string_view key, const StringSchema& schema);
  [[nodiscard]] std::expected<bool, std::string> property_name_matches_pattern_cached(
      const std::string& pattern, std::string_view name);
  [[nodiscard]] std::expected<std::string, std::string> pattern_key_colon_regex_cached(
      bool with_provenance, const std::string& pattern);
  [[nodiscard]] std::expected<JsonNamePredicateProvenance, std::string>
  pattern_key_predicate_provenance_cached(const std::string& pattern);
  [[nodiscard]] std::expected<std::vector<std::string>, std::string>
  pattern_overlapping_literal_keys(const std::string& pattern);
  [[nodiscard]] SchemaResult<GrammarExpr> lower_pattern_key_colon_terminal(const std::string& pattern);
  [[nodiscard]] SchemaResult<std::optional<GrammarExpr>> shared_pattern_overlap_literal_rule(
      const std::string& pattern);
  [[nodiscard]] SchemaResult<GrammarExpr> lower_pattern_key_colon_appearance(
      const std::string& pattern, const std::set<std::string>& object_names);
  [[nodiscard]] SchemaResult<GrammarExpr> lower_additional_key_colon(
      const std::set<std::string>& excluded, const std::vector<std::string>& local_patterns);
  [[nodiscard]] SchemaResult<GrammarExpr> shared_additional_key_colon_base();
  [[nodiscard]] SchemaResult<GrammarExpr> shared_additional_excluded_key_colon();
  [[nodiscard]] SchemaResult<GrammarExpr> lower_additional_key_colon_shared(
      const std::set<std::string>& excluded, const std::vector<std::string>& local_patterns);
  [[nodiscard]] SchemaResult<GrammarExpr> lower_additional_key_colon_expanded_addback(
      const std::set<std::string>& excluded, const std::vector<std::string>& local_patterns);
  [[nodiscard]] SchemaResult<GrammarExpr> lower_pattern_key_colon_addback(
      const std::string& pattern, const std::set<std::string>& excluded,
      const std::vector<std::string>& local_patterns);
  [[nodiscard]] SchemaResult<GrammarExpr> exclude_local_pattern_key_colons(
      GrammarExpr expr, const std::vector<std::string>& local_patterns);
  [[nodiscard]] SchemaResult<void> record_shared_additional_key_provenance();

  // ---- Objects (json_schema/object) ----
  // The group inputs of anyOf factoring: names of which at most one (exactly
  // one with `one_required`) may be present.
  struct MutuallyExclusiveProperties {
    std::set<std::string> names;
    bool one_required = false;
  };
  // The object schema at `location` as "{" body "}"; `at_least_one_of`
  // names properties of which at least one must be present.
  [[nodiscard]] SchemaResult<GrammarExpr> lower_object_internal(
      const ObjectSchema& object, std::string_view location,
      const std::optional<std::set<std::string>>& at_least_one_of = std::nullopt,
      const std::optional<MutuallyExclusiveProperties>& mutually_exclusive = std::nullopt);
  // Object variants (object/variant_*.cpp): a list of object branches as one
  // body; absent when the road does not apply (the caller takes its general
  // road). `object_only` leaves non-object values out whatever the branches say.
  [[nodiscard]] SchemaResult<std::optional<GrammarExpr>> try_lower_closed_object_any_of_variants(
      const std::vector<Schema>& branches, bool object_only);
  [[nodiscard]] SchemaResult<std::optional<GrammarExpr>> try_lower_open_object_any_of_variants(
      const std::vector<Schema>& branches);
  // Closed objects of two required properties, the first a distinct string tag.
  [[nodiscard]] SchemaResult<std::optional<GrammarExpr>> try_lower_ordered_string_discriminator_closed_anyof(
      const std::vector<Schema>& branches);
  // Fixed-order object bodies built once per shape (object/fixed_body.cpp);
  // made on first use.
  struct FixedObjectTemplates;
  std::shared_ptr<FixedObjectTemplates> fixed_object_templates;

  // ---- anyOf branch pruning (combinators/subsumption.cpp) ----
  // Whether `a` provably accepts every value `b` accepts (false: not proven).
  // Errors: an unresolvable or non-local "$ref" met on the way.
  [[nodiscard]] SchemaResult<bool> schema_subsumes(const Schema& a, const Schema& b,
                                                   SubsumptionVisit& visited);
  // The same for two object branches (see `combinators::object_branch`).
  [[nodiscard]] SchemaResult<bool> object_schema_subsumes(const SchemaAssertions& a,
                                                          const SchemaAssertions& b,
                                                          SubsumptionVisit& visited);
  // The object branch a schema reaches through its "$ref" chain; nullptr
  // when it reaches something else (or a reference cycle).
  [[nodiscard]] SchemaResult<const SchemaAssertions*> object_branch_resolved(const Schema& schema);
  // Removes every object branch that another branch subsumes (of two that
  // subsume each other the earlier stays); the rest keep their order.
  [[nodiscard]] SchemaResult<std::vector<Schema>> drop_subsumed_open_object_any_of_branches(
      std::vector<Schema> branches);
  // Compatibility mode: only branches that declare nothing but properties
  // can be removed; no profile line.
  [[nodiscard]] SchemaResult<std::vector<Schema>>
  drop_pellarin_plain_subsumed_open_object_any_of_branches(std::vector<Schema> branches);

  // ---- Isolated fragments (fragments.cpp) ----
  // A fragment is a `Lowerer` for one independent piece of the document,
  // used by one pool thread: it copies the document-wide tables (config,
  // reference index, shared exclusions, integer atoms, shared partition
  // keys, memo switch), shares the compiled-pattern caches, and starts every
  // table of generated rules empty, with the JSON builtins installed and its
  // rule counter at `counter_start`. Its builtins follow the calling thread's
  // compatibility mode and literal-splitting setting, which must equal the
  // document's for the merge to succeed (`lower_in_isolated_fragments` sees
  // to that). With name provenance on, it interns into a builder of its own.
  [[nodiscard]] Lowerer isolated_fragment_lowerer(uint64_t counter_start) const;
  // Counter starts of the fragments of one batch: base + i * stride.
  static constexpr uint64_t kIsolatedFragmentCounterBase = 1000000000;
  static constexpr uint64_t kIsolatedFragmentCounterStride = 1000000;
  struct IsolatedFragmentParts {
    std::vector<NamedRule> rules;
    std::map<std::string, JsonTerminalPartitionClass> terminal_classes;
    std::map<std::string, JsonPatternPartitionKey> pattern_partition_keys;
    std::optional<JsonNameProvenanceSidecar> name_provenance;
  };
  // What a finished fragment hands back to the document `Lowerer`.
  [[nodiscard]] IsolatedFragmentParts take_isolated_parts() &&;
  // Appends a fragment's rules (a rule whose name is taken must equal the
  // held one, else "isolated JSON Schema lowering produced conflicting rule
  // {name}"), merges its terminal classes (Pattern over Literal over Other)
  // and partition keys (a different key for a held name fails with "...
  // conflicting pattern partition key for terminal {name}"), and folds its
  // name provenance, if given, into the document's builder. Rules appended
  // before a failure stay.
  [[nodiscard]] std::expected<void, std::string> append_isolated_rules(
      std::vector<NamedRule> rules, std::map<std::string, JsonTerminalPartitionClass> classes,
      std::map<std::string, JsonPatternPartitionKey> keys,
      const std::optional<JsonNameProvenanceSidecar>& provenance = std::nullopt);
  // Runs `task(fragment, i)` for i < count on the calling thread's pool, each
  // in fragment i (counter start base + i * stride) under the caller's
  // compatibility mode and literal-splitting setting; then merges the
  // fragments in index order. Results in index order; the error of the
  // lowest failing index, or the merge's error as a plain text. Output does
  // not depend on the pool's thread count or scheduling.
  [[nodiscard]] SchemaResult<std::vector<GrammarExpr>> lower_in_isolated_fragments(
      size_t count, const std::function<SchemaResult<GrammarExpr>(Lowerer&, size_t)>& task);

  // ---- anyOf and oneOf (combinators/any_of_lowering.cpp, one_of_lowering.cpp,
  // string_discriminators.cpp) ----
  // One anyOf branch and the node's object keywords as one object; absent
  // when either is not a plain object or the merge is not exact.
  [[nodiscard]] SchemaResult<std::optional<ObjectSchema>> try_merge_single_object_any_of_with_siblings(
      const SchemaAssertions& assertions);
  // Closed object variants beside branches typed away from objects.
  [[nodiscard]] SchemaResult<std::optional<GrammarExpr>> try_lower_mixed_closed_object_any_of_variants(
      const std::vector<Schema>& branches, bool object_typed_node);
  // Non-recursive "$ref" branches (and "$ref" members of a branch's allOf)
  // replaced by their targets; recursive ones stay references.
  [[nodiscard]] SchemaResult<std::vector<Schema>> inline_all_of_refs(const std::vector<Schema>& branches);
  [[nodiscard]] SchemaResult<Schema> inline_refs_in_all_of_branch(const Schema& branch);
  [[nodiscard]] SchemaResult<Schema> inline_all_of_ref_target(const std::string& reference,
                                                              const Schema& branch);
  // True: no value of the primitive family (Boolean, String, Number,
  // Integer) satisfies the schema; false: not proven. `visited` holds the
  // reference texts being followed (restored on return).
  [[nodiscard]] SchemaResult<bool> schema_definitely_excludes_primitive_type(
      const Schema& schema, SchemaType family, std::set<std::string>& visited);
  // The first schema on a "$ref" chain (at most 4 hops) with an object-like
  // view, as written.
  [[nodiscard]] SchemaResult<std::optional<Schema>> object_like_distribution_schema_inner(
      const Schema& schema, size_t depth);
  // Tagged-union merges of oneOf branches (one object whose tag admits every
  // branch's string); absent when the branches are not such a union.
  [[nodiscard]] SchemaResult<std::optional<ObjectSchema>>
  try_merge_singleton_string_discriminator_one_of_objects(const std::vector<Schema>& schemas);
  [[nodiscard]] SchemaResult<std::optional<ObjectSchema>>
  try_merge_distributed_singleton_string_discriminator_one_of(const std::vector<Schema>& schemas);
  // oneOf branches each allOf [shared base, tagged object part]: the open
  // object variants of them, or absent.
  [[nodiscard]] SchemaResult<std::optional<std::vector<Schema>>> branch_internal_object_variants(
      const std::vector<Schema>& branches);

  // ---- Finishing (consumes the state) ----
  [[nodiscard]] static SchemaResult<JsonSchemaNamedGrammar> finish_with_early_rule_pruning(
      Lowerer lowerer, bool early_rule_pruning);

  // ---- State (public: the lowering Parts and tests read and set it) ----
  std::vector<NamedRule> rules;
  std::set<std::string> used_rule_names;
  uint64_t next_rule_id = 0;
  std::map<std::string, JsonTerminalPartitionClass> terminal_classes;
  JsonTerminalPartitionClass current_terminal_class = JsonTerminalPartitionClass::Other;
  std::map<std::string, JsonPatternPartitionKey> pattern_partition_keys;
  std::set<JsonPatternPartitionKey> shared_pattern_partition_keys;
  JsonSchemaConfig config;
  const SchemaDocument* document;
  std::map<std::string, const Schema*> ref_target_index;
  std::map<std::string, std::string> ref_rules;
  // Numbers: the document's integer atoms (filled before lowering) and
  // whether their terminals were added.
  std::vector<SharedIntegerAtom> shared_integer_atoms;
  bool shared_integer_atoms_installed = false;
  std::unordered_map<uint64_t, std::vector<StructuralSchemaCacheEntry>> structural_memo;
  struct ActiveFrame {
    uint64_t hash;
    StructuralSchemaCacheKey key;
    size_t ref_rule_count;
  };
  std::vector<ActiveFrame> active_frames;
  bool structural_memo_enabled = true;
  uint64_t memo_hits = 0;
  uint64_t memo_misses = 0;
  std::set<std::string> active_closed_any_of_refs;
  std::shared_ptr<JsonNameProvenanceBuilder> name_provenance;
  std::set<std::string> shared_additional_excluded_keys;
  std::vector<std::string> shared_additional_excluded_patterns;

  // String lowering: the counted-repetition terminal names by key.
  struct StringCharRuleCaches {
    std::map<uint64_t, std::string> exact, upto, exact_open, upto_close, upto_wrapped;
    std::map<std::tuple<uint64_t, bool, bool>, std::string> unbounded;
    std::map<std::pair<uint64_t, uint64_t>, std::string> bounded_wrapped;
  };
  StringCharRuleCaches string_char_rules;
  // Key-colon terminals: the compiled-pattern and key-colon regex caches
  // (shared with fragment lowerers, each behind its own mutex) and the memos
  // of one lowering.
  std::shared_ptr<KeyPatternCaches> key_pattern_caches;
  std::map<std::string, std::vector<std::string>> pattern_overlap_memo;
  std::map<std::string, std::string> pattern_terminal_memo;
  std::map<std::string, std::string> pattern_overlap_rule_memo;
  std::map<std::pair<std::string, std::vector<std::string>>, std::string> pattern_appearance_memo;
  std::string shared_additional_base_rule;
  std::string shared_additional_excluded_rule;
  std::map<std::pair<std::vector<std::string>, std::vector<std::string>>, std::string>
      additional_local_memo;

 private:
  [[nodiscard]] SchemaResult<GrammarExpr> lower_schema_memoized(const Schema& schema);
  [[nodiscard]] SchemaResult<GrammarExpr> lower_kind(const Schema& schema);
  [[nodiscard]] SchemaResult<GrammarExpr> lower_assertions(const Schema& schema,
                                                           const SchemaAssertions& assertions);
  [[nodiscard]] SchemaResult<GrammarExpr> lower_untyped_single_family_assertions(
      SchemaType family, const Schema& schema, const SchemaAssertions& assertions);
  // json_schema/combinators/any_of_lowering.cpp, one_of_lowering.cpp
  [[nodiscard]] SchemaResult<GrammarExpr> lower_any_of(const Schema& schema,
                                                       const SchemaAssertions& assertions);
  [[nodiscard]] SchemaResult<GrammarExpr> lower_one_of(const Schema& schema,
                                                       const SchemaAssertions& assertions);
  // The choice of the branches lowered in order.
  [[nodiscard]] SchemaResult<GrammarExpr> lower_choice_of(const std::vector<Schema>& branches);
  // json_schema/combinators/all_of_lowering.cpp
  [[nodiscard]] SchemaResult<GrammarExpr> lower_all_of(const Schema& schema,
                                                       const SchemaAssertions& assertions);
  [[nodiscard]] SchemaResult<GrammarExpr> lower_terminal_intersection(
      const std::string& location, const std::vector<Schema>& parts);
  // Reference targets copied into choice branches by one inlining pass, and
  // the nesting of copies in progress: shared targets would otherwise be
  // copied exponentially often (combinators/any_of_lowering.cpp).
  size_t inline_copies_ = 0;
  size_t inline_depth_ = 0;
  // Nested questions of `schema_definitely_excludes_primitive_type` (one_of_lowering.cpp).
  size_t exclusion_depth_ = 0;
  [[nodiscard]] SchemaResult<bool> schema_excludes_primitive_type_inner(
      const Schema& schema, SchemaType family, std::set<std::string>& visited);
  // allOf nodes lowered so far (distributed alternatives included);
  // bounded, as nested distributions multiply.
  size_t all_of_alternatives_ = 0;
  void hoist_expr_nfa(grammar::ExprNFA& nfa);

  size_t depth_ = 0;
};

// Closed object variants sharing their common properties, as one closed
// object and the group of the names they add (at most one present); absent
// when the anyOf is not of that form (combinators/any_of_lowering.cpp).
[[nodiscard]] std::optional<std::pair<ObjectSchema, Lowerer::MutuallyExclusiveProperties>>
try_factor_closed_object_variant_any_of(const SchemaAssertions& assertions);

}  // namespace zorvane::json_schema
