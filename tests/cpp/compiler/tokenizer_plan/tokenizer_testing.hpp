// Test helpers for tokenizer planning: the terminals a tokenizer matches
// after a whole string, expression shorthands, and grammars of literal
// terminals.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::compiler::testing {

using lexer::Expr;
using lexer::U8Set;

// Terminals matched exactly when the whole string has been read from state 0.
inline std::set<uint32_t> matched(const lexer::Tokenizer& t, std::string_view s) {
  const uint32_t start = 0;
  lexer::StateIdList states = t.epsilon_closure_states(std::span<const uint32_t>(&start, 1));
  for (char c : s) {
    states = t.step_all(states, static_cast<uint8_t>(c));
    if (states.empty()) return {};
  }
  std::set<uint32_t> out;
  for (uint32_t st : states) {
    for (uint32_t term : t.matched_terminals(st)) out.insert(term);
  }
  return out;
}

// Every string over `alphabet` of length at most `max_len`.
inline std::vector<std::string> all_strings(std::string_view alphabet, size_t max_len) {
  std::vector<std::string> out{""};
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].size() == max_len) continue;
    for (char c : alphabet) out.push_back(out[i] + c);
  }
  return out;
}

inline Expr lit(std::string_view s) { return Expr::u8seq(s); }
inline Expr cls(std::string_view bytes) {
  return Expr::u8class(U8Set::from_bytes(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
}

inline grammar::GrammarDef literal_grammar(const std::vector<std::string>& words) {
  grammar::GrammarDef g;
  for (size_t i = 0; i < words.size(); ++i) {
    g.terminals.push_back(grammar::Terminal::literal(
        static_cast<uint32_t>(i), std::vector<uint8_t>(words[i].begin(), words[i].end())));
    g.rules.push_back(grammar::Rule{0, {grammar::Symbol::terminal(static_cast<uint32_t>(i))}});
  }
  return g;
}

}  // namespace zorvane::compiler::testing
