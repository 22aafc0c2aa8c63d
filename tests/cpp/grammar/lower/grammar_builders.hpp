// Test shorthands for building named grammars and printing flat grammars.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::grammar::testing {

using GE = GrammarExpr;

inline GE lit(std::string_view s) { return GE::literal(s); }
inline GE ref(std::string s) { return GE::ref(std::move(s)); }
inline GE seq(std::vector<GE> items) { return GE::sequence(std::move(items)); }
inline GE alt(std::vector<GE> items) { return GE::choice(std::move(items)); }
inline GE grp(GE e) { return GE::group(std::move(e)); }
inline GE opt(GE e) { return GE::repeat(std::move(e), Quantifier::optional()); }
inline GE star(GE e) { return GE::repeat(std::move(e), Quantifier::zero_or_more()); }
inline GE plus(GE e) { return GE::repeat(std::move(e), Quantifier::one_or_more()); }
inline GE range(GE e, uint64_t lo, std::optional<uint64_t> hi) {
  return GE::repeat(std::move(e), Quantifier::range(lo, hi));
}
inline GE sepseq(std::vector<GE::SeparatedItem> items, GE sep, bool allow_empty) {
  return GE::separated_sequence(std::move(items), std::move(sep), allow_empty);
}

inline NamedRule nt(std::string name, GE body) { return {std::move(name), std::move(body), false, false}; }
inline NamedRule term(std::string name, GE body, bool internal = false) {
  return {std::move(name), std::move(body), true, internal};
}

inline NamedGrammar grammar(std::vector<NamedRule> rules, std::string start) {
  NamedGrammar g;
  g.rules = std::move(rules);
  g.start = std::move(start);
  return g;
}

// "0 -> T1 N2" per rule, joined with "; ".
inline std::string rules_text(const GrammarDef& def) {
  std::string out;
  for (const Rule& r : def.rules) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{} ->", r.lhs);
    if (r.rhs.empty()) out += " eps";
    for (const Symbol& s : r.rhs) out += fmt::format(" {}{}", s.is_terminal() ? 'T' : 'N', s.id);
  }
  return out;
}

// "0=Literal(a); 1=Pattern([ab], utf8); 2=Expr(...); 3=Token(7)".
inline std::string terminals_text(const GrammarDef& def) {
  std::string out;
  for (const Terminal& t : def.terminals) {
    if (!out.empty()) out += "; ";
    if (auto* l = t.as<Terminal::Literal>()) {
      out += fmt::format("{}=Literal({})", l->id, std::string(l->bytes.begin(), l->bytes.end()));
    } else if (auto* p = t.as<Terminal::Pattern>()) {
      out += fmt::format("{}=Pattern({}{})", p->id, p->pattern, p->utf8 ? ", utf8" : "");
    } else if (auto* x = t.as<Terminal::Expr>()) {
      out += fmt::format("{}=Expr({})", x->id, x->expr.debug());
    } else if (auto* k = t.as<Terminal::SpecialToken>()) {
      out += fmt::format("{}=Token({})", k->id, k->token_id);
    }
  }
  return out;
}

template <class K, class V>
std::string map_text(const std::map<K, V>& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}:{}", k, v);
  }
  return out;
}

}  // namespace zorvane::grammar::testing

namespace zorvane::grammar::testing {

// A compact text of an expression, for failure messages.
inline std::string expr_text(const GrammarExpr& e) {
  using G = GrammarExpr;
  auto list = [](const std::vector<GE>& items, const char* sep) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : sep) + expr_text(i);
    return out;
  };
  switch (e.kind()) {
    case GrammarExprKind::Ref: return e.as<G::RefNode>()->name;
    case GrammarExprKind::Group: return "(" + expr_text(*e.as<G::GroupNode>()->expr) + ")";
    case GrammarExprKind::Sequence: return "[" + list(e.as<G::SequenceNode>()->items, " ") + "]";
    case GrammarExprKind::Choice: return "{" + list(e.as<G::ChoiceNode>()->alternatives, " | ") + "}";
    case GrammarExprKind::Epsilon: return "eps";
    case GrammarExprKind::Exclude:
      return "(" + expr_text(*e.as<G::ExcludeNode>()->left) + " - " + expr_text(*e.as<G::ExcludeNode>()->right) + ")";
    case GrammarExprKind::Repeat:
      return expr_text(*e.as<G::RepeatNode>()->expr) + e.as<G::RepeatNode>()->quantifier.postfix();
    case GrammarExprKind::Literal: {
      const auto& b = e.as<G::LiteralNode>()->bytes;
      return "\"" + std::string(b.begin(), b.end()) + "\"";
    }
    case GrammarExprKind::SeparatedSequence: {
      const auto* s = e.as<G::SeparatedSequenceNode>();
      std::string out = expr_text(*s->separator) + (s->allow_empty ? " ~ (" : " ~+ (");
      for (const auto& i : s->items) out += " " + expr_text(i.expr) + (i.quantifier ? i.quantifier->postfix() : "");
      return out + " )";
    }
    case GrammarExprKind::Regex: return "/" + e.as<G::RegexNode>()->pattern + "/";
    default: return std::string(e.kind_name());
  }
}

inline std::string grammar_text(const NamedGrammar& g) {
  std::string out;
  for (const auto& r : g.rules) {
    if (r.name.starts_with("zz")) continue;
    out += r.name + (r.is_terminal ? " := " : " ::= ") + expr_text(r.expr) + "\n";
  }
  return out;
}

}  // namespace zorvane::grammar::testing
