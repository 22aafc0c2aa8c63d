// The static compile's task-graph closure: runs every lane in one scope of
// the current pool, then reconciles the results onto one id map, fixes the
// runtime tokenizer and materialises the constraint with its phase profile.
// Internal to the static road; the driver (static_compile.hpp) installs it
// on the compile pool.
#pragma once

#include <utility>

#include "zorvane/compiler/static_road/compile_phase_profile.hpp"
#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::compiler::static_road {

struct StaticGraphOptions {
  // false: stop after the static tables are filled, before the runtime
  // caches (tests read the tables of a constraint not yet finalised).
  bool finalize_runtime = true;
};

std::pair<runtime::Constraint, CompilePhaseProfile> run_static_task_graph(const grammar::GrammarDef& grammar,
                                                                          const vocab::Vocab& vocab,
                                                                          glr::GlrTableConstruction construction,
                                                                          AdaptiveOverride adaptive,
                                                                          const StaticGraphOptions& options = {});

}  // namespace zorvane::compiler::static_road
