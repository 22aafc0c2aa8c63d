// The saved form of a projected-quotient list, as a saved dynamic constraint
// carries it (record encoding, util/record.hpp):
//   u64 count, then per pair:
//     u32 terminal,
//     the quotient's `dfa` in its own saved form (lexer/dfa/dfa_wire.hpp),
//     full_states (u64 length, u32 each), projected_states (u64, u32 each),
//     byte_to_class (u64, u8 each), class_representatives (u64, u8 each),
//     class_targets (u64, u32 each).
// Reading checks only the encoding; whether a quotient fits the tokenizer
// it is loaded with is `validate_exact_projection`'s job, which the loader
// runs on every pair before installing anything. Pure functions.
#pragma once

#include "zorvane/error/error.hpp"
#include "zorvane/lexer/quotient/terminal_projected_quotient.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::lexer {

// Errors: Serialization from the DFA writer (a reserved transition target).
[[nodiscard]] Result<void> write_terminal_quotient_list(util::RecordWriter& w, const TerminalQuotientList& list);
// Throws util::DecodeError with the decoding message on malformed input (use
// inside util::read_record).
TerminalQuotientList read_terminal_quotient_list(util::RecordReader& r);

}  // namespace zorvane::lexer
