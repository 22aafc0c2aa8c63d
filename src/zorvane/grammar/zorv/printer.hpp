// The zorv printer: a NamedGrammar back to zorv source text in the legacy
// dialect (no header, "::=" declarations, "@token(id)" special tokens). The
// text re-parses to an equal grammar for everything the zorv parser can
// produce; node kinds without source syntax (LexerDfa, a nested ExprNFA,
// out-of-range FA labels) print as descriptive placeholders, so such output
// is a dump, not source.
//
// Layout: "start S;", optional "ignore I;", the lexer groups, one empty
// line, then one declaration per rule. Lines end with "\n"; only fa bodies
// are indented (two spaces).
//
// Depth: the expression printers recurse per nesting level; past
// kMaxPrintDepth levels the remaining subtree prints as
// "/*nesting-too-deep*/ eps" instead of growing the stack (the printer has
// no error path).
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::grammar::zorv {

inline constexpr size_t kMaxPrintDepth = 1000;

std::string to_zorv(const NamedGrammar& grammar);

std::string dump_nt_expr_with_flavor(const GrammarExpr& expr);
std::string dump_set_operand(const GrammarExpr& expr);
std::string dump_nt_seq(const GrammarExpr& expr);
std::string dump_nt_postfix(const GrammarExpr& expr);
std::string dump_nt_atom(const GrammarExpr& expr);
std::string dump_quantifier(const Quantifier& quantifier);

std::string format_literal(std::string_view bytes);
std::string escape_bytes_for_delimiter(std::string_view bytes, char delimiter);

// (group name, member texts) in ascending group-name order.
std::vector<std::pair<std::string, std::vector<std::string>>> lexer_groups_for_dump(
    const NamedGrammar& grammar);

}  // namespace zorvane::grammar::zorv
