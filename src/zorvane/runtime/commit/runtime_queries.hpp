// The constraint's decode-time queries over tokenizer states, as free
// functions beside the record: the start state map of a fresh sequence, the
// start and reset tokenizer states, the runtime product state layout, the
// TSIDs and liveness of a runtime tokenizer state, and the dynamic-mask
// vocabulary that decoding uses.
//
// Every lookup with an unknown id answers none (or false) instead of
// failing. `dynamic_mask_vocab_for_runtime` may build the constraint's lazy
// vocabulary once (concurrent first callers wait for that one build); the
// rest only read. Threads: any number, on a shared constraint.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"

namespace zorvane::runtime {

class Constraint;
class DynamicMaskVocab;
}
namespace zorvane::glr {
struct GLRTable;
}
namespace zorvane::weight {
class Weight;
}
namespace zorvane::runtime {

// The message of an operation that needs the retained LR table on a
// constraint that has none (a broken invariant: a constraint without a
// template parser always retains its table).
inline constexpr const char* kLrAccessForbidden =
    "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; route this "
    "operation through native parser programs";
// The retained LR table; unwinds as an invariant violation when absent.
const glr::GLRTable& retained_lr_table(const Constraint& constraint);

// The parser state map of a fresh sequence: tokenizer state 0 with the
// single stack [0], closed over the table's control terminals (a template
// parser's start is not closed: installing refuses parsers with control
// closure). Unwinds as an
// invariant violation when closing needs a parse table the constraint does
// not retain.
ParserStateMap initial_state_map(const Constraint& constraint);

// Tokenizer state 0, or the start-state product alias when the constraint
// has runtime product states.
uint32_t start_tokenizer_state(const Constraint& constraint);
// Whether lexing restarts at `state` after a completed terminal.
bool is_reset_tokenizer_state(const Constraint& constraint, uint32_t state);
// Whether the parser has control terminals: a template parser only through a
// composition, otherwise the retained table's control set.
bool parser_has_controls(const Constraint& constraint);

// The TSIDs of a runtime tokenizer state; none when the state is unknown.
std::optional<std::vector<uint32_t>> runtime_internal_tsids_for_tokenizer_state(
    const Constraint& constraint, uint32_t state);
// The possible-match weight of a terminal (per TSID, the tokens that may
// match it from that lexer position), borrowed from the constraint; null
// when it has none.
const weight::Weight* runtime_possible_match_weight(const Constraint& constraint, uint32_t terminal);
// The terminals that have a possible-match weight, ascending.
std::vector<uint32_t> runtime_possible_match_terminals(const Constraint& constraint);
// Whether lexing from `state` can still complete some terminal.
Result<bool> exact_runtime_tokenizer_state_has_future(
    const Constraint& constraint, uint32_t state);
// The dynamic-mask vocabulary decoding uses: the eager one when it is
// initialised and either the lexer has no run-time components or it carries a
// mask tokenizer for them, else the lazy one, built on first use.
const DynamicMaskVocab& dynamic_mask_vocab_for_runtime(const Constraint& constraint);

}  // namespace zorvane::runtime
