// JSON forms (read only) of the byte-set types: BitSet, U8Set and
// CharTransitions<uint32_t>. Each is a record, accepted as an object keyed by
// field name or as an array of the field values in declaration order; other
// keys are skipped:
//   BitSet           {"words": [u64...], "len": u64}       or [words, len]
//   U8Set            {"lo": u128, "hi": u128}              or [lo, hi]
//   CharTransitions  {"entries": [[byte, target], ...]}    or [entries]
//
// Like the binary readers (records.hpp), these refuse values that would
// break the types' invariants and lead to out-of-bounds reads later: a
// BitSet whose word count is not ceil(len / 64), and transition bytes that
// are not strictly increasing ("invalid value: ..., expected ...").
//
// The expression reader and the lexer DFA reader both use these. Failures
// throw util::JsonFail; wrap the outermost read in util::read_json.
// Pure functions; the values read are owned by the caller.
#pragma once

#include <cstdint>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/char_transitions.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/util/json_reader.hpp"

namespace zorvane::lexer {

BitSet bit_set_from_json(const util::JsonValue& v);
U8Set u8_set_from_json(const util::JsonValue& v);
CharTransitions<uint32_t> char_transitions_from_json(const util::JsonValue& v);

}  // namespace zorvane::lexer
