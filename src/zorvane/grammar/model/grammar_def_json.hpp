// The JSON form of GrammarDef: the tooling input (`compile_grammar_def_json`
// reads it) and a writer that produces the canonical object form.
//
// Reading follows the shared JSON reader's rules (util/json_reader.hpp):
// records as objects keyed by field name or as arrays in declaration order;
// `rules`, `start`, `terminals` required, the other seven fields optional
// with empty defaults (an array of 3 to 10 elements is a GrammarDef); unknown
// keys skipped; a key given twice fails with "duplicate field `{}`"; at most
// 127 arrays and objects open at once ("recursion limit exceeded"). Symbols
// are {"Terminal": 3} / {"Nonterminal": 5}; terminals are {"Literal": {"id":
// 0, "bytes": [104, 105]}} and likewise Pattern {id, pattern, utf8}, Expr
// {id, expr} (the lexer expression's own JSON form) and SpecialToken {id,
// token_id}; u32-keyed maps are objects whose keys are decimal ids in quotes.
// Every failure message ends with " at line {} column {}".
//
// References are checked after the form, because consumers index arrays by
// them: a Terminal symbol, `ignore_terminal` or automaton transition naming
// no terminal of the table, a terminal id of 4294967295 (reserved for the
// end of input), a `start` at or past the nonterminal count of a grammar
// with rules, and automaton state indices at or past the state count fail
// with "invalid value: integer `{}`, expected {}" at the offending value.
//
// Writing produces the object form with every field, members in declaration
// order, no whitespace; map keys as quoted decimal ids. Reading the written
// text gives an equal GrammarDef, and writing that again gives the same
// bytes. A terminal expression holding a lexer DFA has no JSON form: writing
// such a grammar fails with a Serialization error.
//
// Threads: pure functions of their arguments.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/util/json_reader.hpp"

namespace zorvane::grammar {

// Parses `text` and reads one GrammarDef (form and reference checks above).
[[nodiscard]] std::expected<GrammarDef, util::JsonError> grammar_def_from_json(
    std::string_view text);
// Reads from an already parsed value; throws util::JsonFail.
GrammarDef grammar_def_from_json_value(const util::JsonValue& v);

// The canonical object form.
[[nodiscard]] Result<std::string> grammar_def_to_json(const GrammarDef& def);

}  // namespace zorvane::grammar
