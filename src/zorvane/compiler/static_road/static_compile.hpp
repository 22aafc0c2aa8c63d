// The static compile road: a flat grammar, a vocabulary and a GLR table
// construction become a finished `Constraint` whose masks come from its
// static tables (the parser DWA over the terminal DWA families, the possible
// matches and their token and tokenizer-state id maps).
//
// Three nested entries:
//   compile_owned_with_table_construction            the public static entry;
//       prints the compile summary itself when a summary switch is on;
//   compile_owned_profiled_with_table_construction   the same, also returning
//       the phase profile with prepare_ms and total_ms set;
//   compile_prepared_with_profile_and_table_construction   a grammar that has
//       already been through the transform chain; runs the task graph on the
//       compile pool (prepare_ms and total_ms are 0 in its profile).
// The task graph builds the tokenizer, the analysis, the GLR table, the
// templates, the flat transition table, the classification cache, the
// terminal DWA families, the possible matches and the parser DWA as lanes of
// one fork-join scope; the lanes meet at two join states and three result
// slots; after the scope the results are reconciled onto one id map and the
// constraint is materialised.
//
// Errors: the transform chain's own Errors pass through; every stop inside
// the graph (a lane's fixed message such as "[zorvane] grammar precondition
// violations:\n{}" or "terminal DAG join state poisoned", a broken
// invariant, a step whose provider is not part of this build: "static
// compile step unavailable: {step}") becomes an InternalInvariant Error with
// that message, and a resource limit Compilation("resource limit exceeded:
// {}"). Nothing unwinds out of these entries.
//
// Threads: the caller blocks until the graph has finished; the vocabulary is
// borrowed and shared read-only by the lanes. With
// ZORVANE_DISABLE_MACRO_PARALLELISM on the lanes run inline in program order
// and the compile is sequential; either way the tables do not depend on the
// thread count.
#pragma once

#include <utility>

#include "zorvane/compiler/static_road/compile_phase_profile.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::compiler::static_road {

using ProfiledConstraint = std::pair<runtime::Constraint, CompilePhaseProfile>;

[[nodiscard]] Result<runtime::Constraint> compile_owned_with_table_construction(
    grammar::GrammarDef grammar, const vocab::Vocab& vocab, glr::GlrTableConstruction table_construction);

[[nodiscard]] Result<ProfiledConstraint> compile_owned_profiled_with_table_construction(
    grammar::GrammarDef grammar, const vocab::Vocab& vocab, glr::GlrTableConstruction table_construction);

[[nodiscard]] Result<ProfiledConstraint> compile_prepared_with_profile_and_table_construction(
    grammar::GrammarDef grammar, const vocab::Vocab& vocab, glr::GlrTableConstruction table_construction);

}  // namespace zorvane::compiler::static_road
