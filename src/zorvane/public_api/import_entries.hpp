// The import front's compile entries beyond the plain dynamic one: source
// text (or a named grammar) through the front steps to one road of the
// compile pipeline.
//
//   compile_from_source            static road; end tokens installed on the
//                                  constraint (phase "compile_from_source");
//   compile_dynamic_from_source_with_vocab_partition
//                                  dynamic road with a vocabulary partition
//                                  (finalized), one constraint per dynamic
//                                  alternative, joined in order;
//   compile_bounded_template_from_source
//                                  the bounded-template road of BALANCED:
//                                  dynamic road with a vocabulary partition
//                                  and prepared template parsers, each
//                                  alternative's boundary summary stored and
//                                  its template parser installed;
//   lower_source_for_vocab_partition
//                                  a source named by its language text
//                                  ("ebnf", "lark", "json_schema", "zorv")
//                                  lowered to the flat grammar.
//
// Errors: GrammarParse from the front steps ("unsupported grammar source
// kind {}" for an unknown language text, quoted); the pipeline's errors
// unchanged. Nothing is partly built on failure.
// Threads: caller's thread; the pipeline fans out on the compile pools.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "zorvane/dynamic_constraint/dynamic_constraint.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/public_api/import_front.hpp"
#include "zorvane/runtime/constraint/constraint_fwd.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::public_api {

[[nodiscard]] Result<runtime::Constraint> compile_from_source(std::string_view source, const vocab::Vocab& vocab,
                                                              std::string_view label,
                                                              glr::GlrTableConstruction table, ParseStep parse,
                                                              TransformStep transform,
                                                              std::span<const uint32_t> end_tokens);

[[nodiscard]] Result<dynamic_constraint::DynamicConstraint> compile_dynamic_from_source_with_vocab_partition(
    std::string_view source, const vocab::Vocab& vocab, glr::GlrTableConstruction table, ParseStep parse,
    TransformStep transform);

[[nodiscard]] Result<dynamic_constraint::DynamicConstraint> compile_bounded_template_from_source(
    std::string_view source, const vocab::Vocab& vocab, glr::GlrTableConstruction table, ParseStep parse,
    TransformStep transform);

[[nodiscard]] Result<grammar::GrammarDef> lower_source_for_vocab_partition(std::string_view language,
                                                                           std::string_view source);

// Stores the constraint's boundary candidate summary once. Boundary
// candidate analysis is not built yet, so the summary stored is the
// unknown one (the analysis is deferred).
void persist_boundary_candidate_summary(runtime::Constraint& constraint, const vocab::Vocab& vocab);

}  // namespace zorvane::public_api
