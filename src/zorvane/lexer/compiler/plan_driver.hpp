// The compile-plan driver: the one entry through which a compile plan of
// terminal expressions becomes a lexer DFA.
//
// A plan lists one expression per group, group operations between groups
// (exclusions, intersections) and the count v of visible groups. No
// expressions give a one-state DFA without groups; one expression is compiled
// directly and minimised; two or more become a product DFA, which is returned
// unminimised (with its build trace when one was asked for) unless
// ZORVANE_FORCE_TOKENIZER_MINIMIZE is present. Only groups 0..v-1 remain.
//
// Errors: none of its own; failures of the expression compiles unwind as
// internal invariant or resource-limit failures and pass through.
// Threads: runs on the caller's thread; the product construction uses the
// current data-parallel pool. Environment switches are read on every call.
#pragma once

#include <optional>
#include <utility>

#include "zorvane/lexer/compiler/product_state_store.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {

struct ExclusionCompilePlan;

struct PlanCompileResult {
  DFA dfa;
  // Present only when a product produced one and no minimisation ran after.
  std::optional<ProductBuildTrace> trace;
};

// Consumes the plan. `compact_trace` (with `want_trace`) lets equal
// expressions share a product coordinate and turns lazy repeat components off.
PlanCompileResult compile_with_plan_internal_options(ExclusionCompilePlan plan, bool want_trace,
                                                     bool compact_trace);

}  // namespace zorvane::lexer
