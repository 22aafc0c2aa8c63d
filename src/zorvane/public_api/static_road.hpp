// The one call from the library front into the static compile road: a flat
// grammar, a vocabulary and a GLR table construction to a finished
// Constraint, with resource limits and broken invariants caught.
//
// The static road's pipeline is not part of this build yet: the call
// refuses every grammar with the Compilation error kStaticRoadNotBuilt,
// which names the road and the optimizations that work today. When the
// pipeline lands, this is the only function to switch on.
#pragma once

#include "zorvane/error/error.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/runtime/constraint/constraint_fwd.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::public_api {

inline constexpr const char* kStaticRoadNotBuilt =
    "the static compile road (optimization AUTO or FAST_RUNTIME) is not built yet; compile with "
    "optimization=Optimization.FAST_BUILD or Optimization.BALANCED";

[[nodiscard]] Result<runtime::Constraint> compile_static_grammar_def(grammar::GrammarDef grammar,
                                                                     const vocab::Vocab& vocab,
                                                                     glr::GlrTableConstruction table);

}  // namespace zorvane::public_api
