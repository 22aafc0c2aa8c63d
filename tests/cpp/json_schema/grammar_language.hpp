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
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"

namespace zorvane::json_schema {

using grammar::GrammarExpr;
using grammar::NamedRule;

// Whole-text matching against one expression, its automaton built once.
class LanguageMatcher {
 public:
  explicit LanguageMatcher(const lexer::Expr& expr)
      : exprs_(std::make_shared<const std::vector<lexer::Expr>>(std::vector<lexer::Expr>{expr})),
        tok_(lexer::build_regex_monolithic(*exprs_).into_tokenizer(1, exprs_)) {}

  bool operator()(std::string_view text) const {
    uint32_t state = 0;
    for (char c : text) {
      auto next = tok_.step(state, static_cast<uint8_t>(c));
      if (!next) return false;
      state = *next;
    }
    return tok_.matched_terminal_bitset(state).contains(0);
  }

 private:
  std::shared_ptr<const std::vector<lexer::Expr>> exprs_;
  lexer::Tokenizer tok_;
};

// Whether `expr` matches the whole of `text`.
inline bool full_match(const lexer::Expr& expr, std::string_view text) {
  return LanguageMatcher(expr)(text);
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
  if (e.as<GrammarExpr::EpsilonNode>() != nullptr) return lexer::Expr::seq({});
  if (const auto* x = e.as<GrammarExpr::RegexNode>()) return lexer::parse_regex(x->pattern, true);
  if (const auto* d = e.as<GrammarExpr::LexerDfaNode>()) return lexer::Expr::dfa(d->dfa);
  if (const auto* i = e.as<GrammarExpr::IntersectNode>()) {
    return lexer::Expr::intersect(inline_rule(rules, terminals, *i->left, budget),
                                  inline_rule(rules, terminals, *i->right, budget));
  }
  if (const auto* ss = e.as<GrammarExpr::SeparatedSequenceNode>()) {
    // The first present item starts the text; every later occurrence
    // follows a separator.
    using grammar::QuantifierKind;
    const lexer::Expr sep = inline_rule(rules, terminals, *ss->separator, budget);
    struct Entry { lexer::Expr item; uint64_t min; std::optional<uint64_t> max; };
    std::vector<Entry> entries;
    for (const auto& it : ss->items) {
      uint64_t mn = 1;
      std::optional<uint64_t> mx = 1;
      if (it.quantifier) {
        switch (it.quantifier->kind) {
          case QuantifierKind::Optional: mn = 0; mx = 1; break;
          case QuantifierKind::ZeroOrMore: mn = 0; mx = std::nullopt; break;
          case QuantifierKind::OneOrMore: mn = 1; mx = std::nullopt; break;
          case QuantifierKind::Range: mn = it.quantifier->min; mx = it.quantifier->max; break;
        }
      }
      entries.push_back({inline_rule(rules, terminals, it.expr, budget), mn, mx});
    }
    std::vector<lexer::Expr> starts;
    bool all_optional = true;
    for (size_t j = 0; j < entries.size() && all_optional; ++j) {
      const Entry& first = entries[j];
      all_optional = first.min == 0;
      if (first.max && *first.max == 0) continue;
      std::vector<lexer::Expr> seq{first.item};
      const uint64_t rest_min = first.min > 0 ? first.min - 1 : 0;
      std::optional<uint64_t> rest_max;
      if (first.max) rest_max = *first.max - 1;
      seq.push_back(lexer::Expr::repeat(lexer::Expr::seq({sep, first.item}), rest_min, rest_max));
      for (size_t k = j + 1; k < entries.size(); ++k) {
        seq.push_back(lexer::Expr::repeat(lexer::Expr::seq({sep, entries[k].item}),
                                          entries[k].min, entries[k].max));
      }
      starts.push_back(lexer::Expr::seq(std::move(seq)));
    }
    if (ss->allow_empty && all_optional) starts.push_back(lexer::Expr::seq({}));
    return lexer::Expr::choice(std::move(starts));
  }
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
