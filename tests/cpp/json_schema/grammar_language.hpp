// Test helpers: whole-text matching of a lexer expression, and the language
// of a lowered grammar's rule up to a nesting budget as one lexer expression
// (terminals are their resolved expressions, nonterminals are inlined until
// the budget runs out, then match nothing). Enough to read a few levels of
// JSON without a parser.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"

namespace zorvane::json_schema {

using grammar::GrammarExpr;
using grammar::NamedRule;

// Whether `expr` matches the whole of `text`.
inline bool full_match(const lexer::Expr& expr, std::string_view text) {
  std::vector<lexer::Expr> exprs{expr};
  auto tok = lexer::build_regex_monolithic(exprs).into_tokenizer(
      1, std::make_shared<const std::vector<lexer::Expr>>(exprs));
  uint32_t state = 0;
  for (char c : text) {
    auto next = tok.step(state, static_cast<uint8_t>(c));
    if (!next) return false;
    state = *next;
  }
  return tok.matched_terminal_bitset(state).contains(0);
}


inline lexer::Expr inline_rule(const std::vector<NamedRule>& rules,
                        const std::map<std::string, lexer::Expr>& terminals,
                        const GrammarExpr& e, int budget) {
  using grammar::QuantifierKind;
  if (const auto* ref = e.as<GrammarExpr::RefNode>()) {
    if (auto t = terminals.find(ref->name); t != terminals.end()) return t->second;
    if (budget == 0) return lexer::Expr::choice({});
    for (const auto& rule : rules) {
      if (rule.name == ref->name) return inline_rule(rules, terminals, rule.expr, budget - 1);
    }
    ADD_FAILURE() << "no rule " << ref->name;
    return lexer::Expr::choice({});
  }
  if (const auto* l = e.as<GrammarExpr::LiteralNode>()) return lexer::Expr::u8seq(l->bytes);
  if (const auto* g = e.as<GrammarExpr::GroupNode>()) return inline_rule(rules, terminals, *g->expr, budget);
  std::vector<lexer::Expr> parts;
  if (const auto* sq = e.as<GrammarExpr::SequenceNode>()) {
    for (const auto& i : sq->items) parts.push_back(inline_rule(rules, terminals, i, budget));
    return lexer::Expr::seq(std::move(parts));
  }
  if (const auto* ch = e.as<GrammarExpr::ChoiceNode>()) {
    for (const auto& i : ch->alternatives) parts.push_back(inline_rule(rules, terminals, i, budget));
    return lexer::Expr::choice(std::move(parts));
  }
  const auto* rep = e.as<GrammarExpr::RepeatNode>();
  if (rep == nullptr) {
    ADD_FAILURE() << "unexpected node " << e.kind_name();
    return lexer::Expr::choice({});
  }
  auto inner = inline_rule(rules, terminals, *rep->expr, budget);
  switch (rep->quantifier.kind) {
    case QuantifierKind::Optional: return lexer::Expr::repeat(std::move(inner), 0, 1);
    case QuantifierKind::ZeroOrMore: return lexer::Expr::repeat(std::move(inner), 0, std::nullopt);
    case QuantifierKind::OneOrMore: return lexer::Expr::repeat(std::move(inner), 1, std::nullopt);
    case QuantifierKind::Range:
      return lexer::Expr::repeat(std::move(inner), rep->quantifier.min, rep->quantifier.max);
  }
  return inner;
}


}  // namespace zorvane::json_schema
