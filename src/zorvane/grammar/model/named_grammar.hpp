// NamedGrammar: a grammar as every front end produces it (the zorv parser,
// the Lark and EBNF importers, the JSON Schema lowering): a list of named
// rules whose bodies are GrammarExpr trees, the start rule's name and the
// lexer settings. The grammar transforms rewrite one NamedGrammar into
// another; lowering turns it into the flat, numbered GrammarDef.
//
// Invariants: none enforced. A name may occur more than once in `rules`
// (choice factoring merges duplicates); `start` and `ignore_terminal` are not
// checked against the rules here (lowering reports what does not resolve).
//
// Errors: every fallible operation on grammars reports the grammar error,
// `Error::grammar_parse(message)`, displayed "Grammar parse error: {}".
//
// Ownership: plain values; copying copies every field (LexerDfa handles are
// shared). Threads: plain values, no synchronisation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "zorvane/grammar/model/expr_nfa.hpp"
#include "zorvane/grammar/model/grammar_expr.hpp"

namespace zorvane::grammar {

struct NamedRule {
  std::string name;
  GrammarExpr expr;
  // The rule defines a terminal (a lexer token) rather than a nonterminal.
  bool is_terminal = false;
  // With is_terminal: usable inside other terminal bodies, never a token of
  // its own. Some transforms set it on nonterminal rules they add, where
  // lowering and printing ignore it.
  bool is_internal = false;

  friend bool operator==(const NamedRule&, const NamedRule&) = default;
};

struct NamedGrammar {
  std::vector<NamedRule> rules;
  std::string start;
  std::optional<std::string> ignore_terminal;
  // Terminal rule name -> lexer group name.
  std::map<std::string, std::string> lexer_partitions;
  // Anonymous literal bytes -> lexer group name.
  std::map<std::vector<uint8_t>, std::string> literal_lexer_partitions;
  // Lexer group of every terminal without an explicit one.
  std::optional<std::string> default_lexer_partition;

  friend bool operator==(const NamedGrammar&, const NamedGrammar&) = default;

  // Names of all terminal rules (internal ones included), each once.
  std::unordered_set<std::string> terminal_names_set() const;

  // The non-empty literals that lowering turns into literal terminals:
  // literals reachable through Group, Repeat, Sequence, Choice,
  // SeparatedSequence (separator, then items) and ExprNFA symbols in the
  // bodies of nonterminal rules. Exclude/Intersect operands and terminal
  // rule bodies are not walked. Ordered bytewise.
  std::set<std::vector<uint8_t>> emitted_anonymous_literals() const;

  // Assigns every literal to `partition` (the last assignment wins).
  void set_literal_lexer_partition(std::set<std::vector<uint8_t>> literals,
                                   const std::string& partition);
};

}  // namespace zorvane::grammar
