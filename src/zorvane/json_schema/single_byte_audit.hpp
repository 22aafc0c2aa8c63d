// Audit of a finished JSON Schema grammar for nonterminals that repeat a
// terminal matching one byte at a time ("*", "+", an open range or a range
// up to 10 or more): the lexer would emit one terminal per byte, which can
// create pathological token-internal terminal paths. A repeated terminal is
// hazardous when more than 9 alphanumeric bytes, or at least one problematic
// byte (space, tab, CR, LF, ASCII punctuation), are single-only: matched as
// the one-byte string but not as two or more copies of the byte.
//
// Terminals of at most 16 bytes are decided by the bounded matcher; longer,
// unbounded or DFA-holding ones by a walk of a one-terminal tokenizer, per
// byte, with per-walk state stamps. The audit changes nothing and cannot
// fail. Cost: one examination per distinct repeated terminal.
// Thread-safety: pure functions (warnings are written by the caller).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/json_schema/prepare.hpp"

namespace zorvane::json_schema {

struct RepeatedTerminalSite {
  grammar::Quantifier repeat;
  std::string nonterminal;
  std::string terminal;
};

struct RepeatedSingleByteTerminalHazard {
  grammar::Quantifier repeat;
  std::string nonterminal;
  std::string terminal;
  std::vector<uint8_t> alphanumeric_bytes;
  std::vector<uint8_t> problematic_bytes;
};

void collect_repeated_terminal_sites(const std::string& rule_name, const grammar::GrammarExpr& expr,
                                     const std::set<std::string>& terminals,
                                     std::vector<RepeatedTerminalSite>& sites);

[[nodiscard]] std::vector<RepeatedSingleByteTerminalHazard>
find_repeated_single_byte_terminal_hazards(const grammar::NamedGrammar& grammar,
                                           const ResolvedTerminalExprs& resolved);

// The bytes b matched as "b" but not as "bb", "bbb", ... (ascending).
[[nodiscard]] std::vector<uint8_t> single_only_bytes(const lexer::Expr& expr);

// The warning line, newline included.
[[nodiscard]] std::string repeated_single_byte_warning_line(
    const RepeatedSingleByteTerminalHazard& hazard);

}  // namespace zorvane::json_schema
