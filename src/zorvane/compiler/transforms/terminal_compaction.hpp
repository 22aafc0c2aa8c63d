// Unused-terminal compaction, the last pass of every transform chain: the
// terminal list becomes exactly the terminals the grammar still refers to,
// indistinguishable terminals merged, renumbered densely in their old order,
// with every table that names terminals rewritten (rules, ignore terminal,
// names, lexer partitions, residual classes, direct-regular transitions).
//
// Identity: same variant and definition (literal bytes; pattern text and
// utf8 flag; expression by structure; special token id), same ignore status,
// same lexer partition entry and same residual class entry.
//
// An already compact grammar (all used, ids equal positions, no duplicate
// identities) is left untouched and the answer is false.
//
// Errors (InternalInvariant, checked before anything changes): a rule, the
// ignore terminal or a direct-regular transition naming a terminal id not
// below the terminal count.
#pragma once

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"

namespace zorvane::compiler {

// True when the terminal list was rebuilt.
[[nodiscard]] Result<bool> compact_unused_terminals(grammar::GrammarDef& grammar);

}  // namespace zorvane::compiler
