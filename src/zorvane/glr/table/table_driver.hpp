// The table construction driver: the one entry through which compilation
// obtains a GLRTable for an analysed grammar. It picks the builder from the
// caller's request, the grammar's shape and size and the override
// ZORVANE_GLR_TABLE_CONSTRUCTION, runs it, and sends tables built by an LR
// builder through the pass pipeline (pass_pipeline.hpp); a direct-regular
// table is returned as built.
//
// Choice without override: `Lalr` -> LALR(1); `LegacyRowBisim` -> LALR(1)
// for at least 40000 rules and at most 512 terminals, else canonical LR(1)
// with same-core merging; `ExperimentalCoreMerged` -> the core-merged builder
// unless the grammar has at least 64 rules, all of them terminals-only or
// nonterminal-then-terminals, and at least 32 of the latter (then legacy).
// A core-merged build that gives nothing falls back to the legacy table; the
// table records the construction that actually made it.
//
// Errors: an override on a grammar with only a direct-regular form is a
// Compilation error; a grammar whose indexes do not fit its own lists, and
// any builder invariant stop, is an InternalInvariant error; a canonical
// LR(1) or LR(0) build past its budget (`budget`; LR(0) uses its state
// limit) is Compilation("resource limit exceeded: ...").
// Parallel work runs on the caller's task arena; tables are identical for any
// thread count.
#pragma once

#include <optional>

#include "zorvane/error/error.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/glr/table/lr1.hpp"

namespace zorvane::glr {

// The value list of ZORVANE_GLR_TABLE_CONSTRUCTION: "legacy",
// "legacy-row-bisim", "row-bisim" -> LegacyRowBisim; "lalr" -> Lalr;
// "core-lac" -> ExperimentalCoreMerged (trimmed, ASCII case-insensitive).
std::optional<GlrTableConstruction> glr_table_construction_override();

// The LR construction for a request without override.
GlrTableConstruction choose_lr_construction(const std::vector<Rule>& rules, uint32_t num_terminals,
                                            GlrTableConstruction requested);

[[nodiscard]] Result<GLRTable> build_table_with_direct_regular_policy(
    const AnalyzedGrammar& grammar, GlrTableConstruction construction, bool allow_compact_direct_regular,
    const Lr1Budget& budget = {});

}  // namespace zorvane::glr
