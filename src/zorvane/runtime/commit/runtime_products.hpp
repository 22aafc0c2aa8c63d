// Runtime product states: a tokenizer state below `runtime_source_state_offset`
// P stands for a set of source states (numbered P + s) that carry the same
// parser stacks. Commits expand product entries into their sources first and
// fold uniform source entries (same stacks, empty accumulators, a known
// source subset) back into one product entry after success.
// ZORVANE_DEBUG_RUNTIME_PRODUCT (presence, read on every call) prints the
// expand/coalesce/keep-source lines on standard error.
#pragma once

#include "zorvane/runtime/commit/parser_state_map.hpp"

namespace zorvane::runtime {
class Constraint;
}

namespace zorvane::runtime::commit {

void expand_runtime_product_states(const Constraint& constraint, ParserStateMap& map);
void coalesce_uniform_runtime_source_states(const Constraint& constraint, ParserStateMap& map);

}  // namespace zorvane::runtime::commit
