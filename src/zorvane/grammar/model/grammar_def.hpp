// GrammarDef: the flat, numbered grammar that lowering produces and that
// analysis, normalisation, the table builders and the compile pipeline
// consume: productions over integer symbols, a table of terminals with their
// lexical definitions, display names, lexer settings and, for a grammar that
// lowering recognised as regular, an explicit automaton over terminals.
//
// Nonterminal and terminal ids are separate u32 number spaces. Field order
// is the declaration order of the JSON array form (grammar_def_json.hpp) and
// of the record form of rule lists and automata (grammar_def_record.hpp).
//
// Invariants: none enforced on values built in memory. The readers refuse
// ids and state indices that point nowhere (see their headers).
//
// Ownership: plain values owning everything (`clone` is a deep copy; an Expr
// terminal's Dfa/Shared handles are shared as lexer::Expr copies them).
// Threads: plain values; the queries are const and may run concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"

namespace zorvane::grammar {

using NonterminalId = uint32_t;
using TerminalId = uint32_t;

// Inside analysed rules a Terminal symbol with this id stands for the end of
// input, so no terminal of a grammar may carry it.
inline constexpr TerminalId kEndOfInputTerminal = 0xFFFFFFFFu;

enum class SymbolKind : uint32_t { Terminal = 0, Nonterminal = 1 };

struct Symbol {
  SymbolKind kind = SymbolKind::Terminal;
  uint32_t id = 0;

  static constexpr Symbol terminal(TerminalId id) { return {SymbolKind::Terminal, id}; }
  static constexpr Symbol nonterminal(NonterminalId id) { return {SymbolKind::Nonterminal, id}; }
  bool is_terminal() const { return kind == SymbolKind::Terminal; }
  bool is_nonterminal() const { return kind == SymbolKind::Nonterminal; }

  friend bool operator==(const Symbol&, const Symbol&) = default;
  friend auto operator<=>(const Symbol&, const Symbol&) = default;

  // "Terminal(3)", "Nonterminal(5)".
  std::string debug() const;
};

struct Rule {
  NonterminalId lhs = 0;
  std::vector<Symbol> rhs;  // empty: an empty production

  friend bool operator==(const Rule&, const Rule&) = default;
};

enum class TerminalKind : uint32_t { Literal = 0, Pattern = 1, Expr = 2, SpecialToken = 3 };

struct Terminal {
  struct Literal {
    TerminalId id = 0;
    std::vector<uint8_t> bytes;
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  struct Pattern {
    TerminalId id = 0;
    std::string pattern;  // full-match byte regex
    bool utf8 = false;
    friend bool operator==(const Pattern&, const Pattern&) = default;
  };
  struct Expr {
    TerminalId id = 0;
    lexer::Expr expr;
    friend bool operator==(const Expr&, const Expr&) = default;
  };
  struct SpecialToken {
    TerminalId id = 0;
    uint32_t token_id = 0;
    friend bool operator==(const SpecialToken&, const SpecialToken&) = default;
  };
  using Value = std::variant<Literal, Pattern, Expr, SpecialToken>;

  Value value;

  static Terminal literal(TerminalId id, std::vector<uint8_t> bytes);
  static Terminal pattern(TerminalId id, std::string pattern, bool utf8);
  static Terminal expr(TerminalId id, lexer::Expr expr);
  static Terminal special_token(TerminalId id, uint32_t token_id);

  TerminalKind kind() const { return static_cast<TerminalKind>(value.index()); }
  TerminalId id() const;
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  // Literal: the bytes as UTF-8 (invalid sequences become U+FFFD); Pattern:
  // the pattern; Expr: the expression's debug text; SpecialToken:
  // "@token({})".
  std::string name() const;
  // Whether the terminal matches the empty string (a Pattern is parsed in
  // its utf8 mode first; a SpecialToken never is).
  bool is_nullable() const;

  friend bool operator==(const Terminal&, const Terminal&) = default;
};

struct DirectRegularState {
  bool is_accepting = false;
  // Terminal id -> target states (ascending terminal id).
  std::map<TerminalId, std::vector<uint32_t>> transitions;
  std::vector<uint32_t> epsilons;

  friend bool operator==(const DirectRegularState&, const DirectRegularState&) = default;
  // "DirectRegularState { is_accepting: true, transitions: {0: [0]}, epsilons: [] }"
  std::string debug() const;
};

// Nondeterministic: several targets per terminal, epsilon edges and several
// start states are allowed. States are indexed from 0.
struct DirectRegularAutomaton {
  std::vector<DirectRegularState> states;
  std::vector<uint32_t> start_states;

  friend bool operator==(const DirectRegularAutomaton&, const DirectRegularAutomaton&) = default;
  // "DirectRegularAutomaton { states: [...], start_states: [0] }"
  std::string debug() const;
};

struct GrammarDef {
  std::vector<Rule> rules;
  NonterminalId start = 0;
  std::vector<Terminal> terminals;
  std::map<NonterminalId, std::string> nonterminal_names;
  std::map<TerminalId, std::string> terminal_names;
  std::optional<TerminalId> ignore_terminal;
  // Terminal id -> lexer group name.
  std::map<TerminalId, std::string> lexer_partitions;
  // Terminal id -> residual-isolation class (lowering leaves it empty).
  std::map<TerminalId, uint32_t> residual_isolation_classes;
  bool requires_global_terminal_observation = false;
  std::optional<DirectRegularAutomaton> direct_regular_automaton;

  GrammarDef clone() const { return *this; }
  friend bool operator==(const GrammarDef&, const GrammarDef&) = default;

  // 0 without rules; else one more than the largest nonterminal id used as a
  // lhs or in any rhs (`start` and the names are not consulted).
  uint32_t num_nonterminals() const;
  // Whether `start` derives the empty string: through the direct-regular
  // automaton (breadth-first over epsilons and nullable terminals) or the
  // rules (counter-based fixed point).
  bool start_is_nullable() const;
  // The `terminal_names` entry; else the name of the first terminal with the
  // id; else "T{id}".
  std::string terminal_display_name(TerminalId id) const;
};

}  // namespace zorvane::grammar
