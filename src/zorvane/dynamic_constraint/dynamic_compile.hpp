// The compile entry of dynamic constraints: runs the dynamic compile road
// (compiler/dynamic_road/dynamic_compile.hpp) and wraps its constraint as a
// single-alternative `DynamicConstraint` whose composition grammar is the
// road's transformed grammar.
//
// `finalize_runtime` true: the constraint carries the vocabulary's runtime
// dynamic-mask vocabulary and its runtime caches are built, ready for
// `start`. false: it carries an empty `DynamicMaskVocab` for the caller to
// replace and finalize.
//
// Errors: those of the road (GrammarParse, Compilation, InternalInvariant);
// invariant stops and resource limits never escape this entry.
#pragma once

#include "zorvane/compiler/dynamic_road/dynamic_compile.hpp"
#include "zorvane/dynamic_constraint/dynamic_constraint.hpp"

namespace zorvane::dynamic_constraint {

using compiler::DynamicParserBackend;

[[nodiscard]] Result<DynamicConstraint> compile_dynamic_owned_impl(grammar::GrammarDef grammar,
                                                                   const vocab::Vocab& vocab,
                                                                   glr::GlrTableConstruction construction,
                                                                   bool finalize_runtime,
                                                                   DynamicParserBackend backend);

// The ordinary compile: finalized, the backend of `ordinary_dynamic_backend`
// and the default table construction of grammar languages.
[[nodiscard]] Result<DynamicConstraint> compile_dynamic(grammar::GrammarDef grammar, const vocab::Vocab& vocab);

}  // namespace zorvane::dynamic_constraint
