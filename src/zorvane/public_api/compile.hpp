// The compile entries of the library front: a Grammar, a vocabulary and
// build options to a runnable Constraint (`compile_with`), and the import
// front's dynamic entries underneath it.
//
// Roads of `compile_with`, first match wins:
//   FAST_BUILD                       fast-build road: the grammar and its
//                                    bound children flattened into one named
//                                    grammar, compiled on the dynamic road;
//   BALANCED (template backend,      bounded-template road: the dynamic road
//   no bindings)                     with a vocabulary partition and the
//                                    template parser; exactly one component
//                                    ("a template-parser Constraint currently
//                                    requires one compiled component; union
//                                    composition is not implemented");
//   any, with bindings               unlinked road: not built yet, refused
//                                    with a Compilation error naming
//                                    FAST_BUILD;
//   AUTO, FAST_RUNTIME               a ConstraintSpec, then the static compile;
//                                    refused until the static pipeline lands
//                                    (static_road.hpp: kStaticRoadNotBuilt),
//                                    after the grammar has been read, so
//                                    source errors come first. Never a
//                                    silent switch to another road.
// Boundary triggers are refused (TOKENS and EXACT) until they are built; an
// EXACT trigger on a constraint without a template parser gets its own
// message first.
//
// Errors: those of the import front, the dynamic road, end tokens
// ("duplicate end-token ID") and the messages listed with each entry.
// Threads: runs on the caller's thread; the road fans out on the compile
// pools.
#pragma once

#include <cstdint>
#include <span>

#include "zorvane/dynamic_constraint/dynamic_constraint.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/grammar/zorv/entry.hpp"
#include "zorvane/public_api/build_options.hpp"
#include "zorvane/public_api/grammar.hpp"
#include "zorvane/public_api/import_front.hpp"
#include "zorvane/runtime/constraint/constraint_fwd.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::public_api {

using glr::GlrTableConstruction;

// JSON Schema compiles with LALR tables on the dynamic road, every other
// language with core-merged tables.
GlrTableConstruction dynamic_table_construction(GrammarLanguage language);

// Source text to a dynamic constraint: the dynamic alternatives of the
// source (end-token choice included), each lowered and compiled on the
// dynamic road, joined in order. With ZORVANE_PROFILE_DYNAMIC_TOP present,
// one "[zorvane/profile][dynamic_top]" line.
[[nodiscard]] Result<dynamic_constraint::DynamicConstraint> compile_dynamic_from_source(
    std::string_view source, const vocab::Vocab& vocab, GlrTableConstruction table, ParseStep parse,
    TransformStep transform, std::span<const uint32_t> end_tokens);

// A zorv source with exact-token bindings (and external grammars left as
// late grammar slots behind placeholder token ids) on the dynamic road.
[[nodiscard]] Result<dynamic_constraint::DynamicConstraint> dynamic_from_zorv_with_bindings(
    const vocab::Vocab& vocab, std::string_view source,
    std::span<const grammar::zorv::TerminalBinding> bindings);

// Factors (and, for JSON Schema, prepares) one named grammar, lowers it and
// compiles it on the dynamic road into one constraint. No end-token choice.
[[nodiscard]] Result<runtime::Constraint> compile_dynamic_named_single(
    grammar::NamedGrammar grammar, const vocab::Vocab& vocab, GlrTableConstruction table,
    bool json_schema);

[[nodiscard]] Result<runtime::Constraint> compile_with(const Grammar& grammar,
                                                       const vocab::Vocab& vocab,
                                                       BuildOptions options);

// The largest token id a mask must cover: the larger of the body's largest
// original id and the last end token; absent when neither exists.
std::optional<uint32_t> max_original_token_id(const runtime::Constraint& constraint);

}  // namespace zorvane::public_api
