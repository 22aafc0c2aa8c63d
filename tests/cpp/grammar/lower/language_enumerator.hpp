// Test-only bounded enumeration of grammar languages: every string of at
// most `max_len` bytes over a small alphabet that a NamedGrammar rule, a
// GrammarDef nonterminal or a terminal expression derives. Sets of strings
// are computed bottom-up and rules by fixed point (monotone, and bounded by
// the length, so it terminates). Exclude is evaluated as set difference of
// the bounded sets, which is exact on strings of at most `max_len` bytes but
// not monotone; generators avoid it inside recursion.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "zorvane/grammar/model/expr_nfa.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ast/regex.hpp"

namespace zorvane::grammar::testing {

using Lang = std::set<std::string>;

class Enumerator {
 public:
  Enumerator(std::string alphabet, size_t max_len) : alphabet_(std::move(alphabet)), max_(max_len) {}

  Lang concat(const Lang& a, const Lang& b) const {
    Lang out;
    for (const auto& x : a) {
      for (const auto& y : b) {
        if (x.size() + y.size() <= max_) out.insert(x + y);
      }
    }
    return out;
  }

  Lang star_from(const Lang& base, const Lang& item) const {
    Lang out = base;
    Lang frontier = base;
    while (!frontier.empty()) {
      Lang next;
      for (const auto& s : concat(frontier, item)) {
        if (out.insert(s).second) next.insert(s);
      }
      frontier.swap(next);
    }
    return out;
  }

  Lang repeat(const Lang& item, uint64_t min, std::optional<uint64_t> max) const {
    Lang acc{""};
    for (uint64_t i = 0; i < min; ++i) {
      acc = concat(acc, item);
      if (acc.empty()) return acc;
      if (i > max_ + 2 && !item.contains("")) break;
    }
    if (!max) return star_from(acc, item);
    Lang out = acc;
    Lang cur = acc;
    for (uint64_t i = min; i < *max && i < min + max_ + 2; ++i) {
      cur = concat(cur, item);
      out.insert(cur.begin(), cur.end());
    }
    return out;
  }

  Lang byte_lang(const lexer::U8Set& set) const {
    Lang out;
    for (char c : alphabet_) {
      if (set.contains(static_cast<uint8_t>(c))) out.insert(std::string(1, c));
    }
    return out;
  }

  Lang expr(const lexer::Expr& e) const {
    using E = lexer::Expr;
    if (auto* s = e.as<E::U8SeqNode>()) {
      std::string str(s->bytes.begin(), s->bytes.end());
      return str.size() <= max_ ? Lang{str} : Lang{};
    }
    if (auto* c = e.as<E::U8ClassNode>()) return byte_lang(c->set);
    if (auto* s = e.as<E::SeqNode>()) {
      Lang acc{""};
      for (const auto& i : s->items) acc = concat(acc, expr(i));
      return acc;
    }
    if (auto* c = e.as<E::ChoiceNode>()) {
      Lang out;
      for (const auto& i : c->items) {
        Lang l = expr(i);
        out.insert(l.begin(), l.end());
      }
      return out;
    }
    if (auto* r = e.as<E::RepeatNode>()) return repeat(expr(*r->expr), r->min, r->max);
    if (auto* x = e.as<E::ExcludeNode>()) {
      Lang a = expr(*x->expr);
      for (const auto& s : expr(*x->exclude)) a.erase(s);
      return a;
    }
    if (auto* x = e.as<E::IntersectNode>()) {
      Lang a = expr(*x->expr), b = expr(*x->intersect), out;
      for (const auto& s : a) {
        if (b.contains(s)) out.insert(s);
      }
      return out;
    }
    if (auto* s = e.as<E::SharedNode>()) return expr(*s->expr);
    if (e.kind() == lexer::ExprKind::Epsilon) return {""};
    ADD_FAILURE() << "enumerator cannot read " << e.debug();
    return {};
  }

  Lang terminal(const Terminal& t) const {
    if (auto* l = t.as<Terminal::Literal>()) {
      std::string s(l->bytes.begin(), l->bytes.end());
      return s.size() <= max_ ? Lang{s} : Lang{};
    }
    if (auto* p = t.as<Terminal::Pattern>()) return expr(lexer::parse_regex(p->pattern, p->utf8));
    if (auto* x = t.as<Terminal::Expr>()) return expr(x->expr);
    return {};  // special tokens have no bytes
  }

  // Language of every nonterminal of a flat grammar.
  std::map<uint32_t, Lang> flat(const GrammarDef& def) const {
    std::map<uint32_t, Lang> terms;
    for (const Terminal& t : def.terminals) terms[t.id()] = terminal(t);
    std::map<uint32_t, Lang> nts;
    for (bool changed = true; changed;) {
      changed = false;
      for (const Rule& r : def.rules) {
        Lang acc{""};
        for (const Symbol& s : r.rhs) {
          acc = concat(acc, s.is_terminal() ? terms[s.id] : nts[s.id]);
          if (acc.empty()) break;
        }
        Lang& target = nts[r.lhs];
        for (const auto& s : acc) changed |= target.insert(s).second;
      }
    }
    return nts;
  }

  // Language of every rule of a named grammar (duplicate names are unions).
  std::map<std::string, Lang> named(const NamedGrammar& g) {
    langs_.clear();
    for (bool changed = true; changed;) {
      changed = false;
      for (const NamedRule& r : g.rules) {
        Lang l = gexpr(r.expr);
        Lang& target = langs_[r.name];
        for (const auto& s : l) changed |= target.insert(s).second;
      }
    }
    return langs_;
  }

  Lang gexpr(const GrammarExpr& e) {
    using G = GrammarExpr;
    switch (e.kind()) {
      case GrammarExprKind::Ref:
        return langs_[e.as<G::RefNode>()->name];
      case GrammarExprKind::Group:
        return gexpr(*e.as<G::GroupNode>()->expr);
      case GrammarExprKind::Sequence: {
        Lang acc{""};
        for (const auto& i : e.as<G::SequenceNode>()->items) acc = concat(acc, gexpr(i));
        return acc;
      }
      case GrammarExprKind::Choice: {
        Lang out;
        for (const auto& i : e.as<G::ChoiceNode>()->alternatives) {
          Lang l = gexpr(i);
          out.insert(l.begin(), l.end());
        }
        return out;
      }
      case GrammarExprKind::Epsilon:
        return {""};
      case GrammarExprKind::Exclude: {
        Lang a = gexpr(*e.as<G::ExcludeNode>()->left);
        for (const auto& s : gexpr(*e.as<G::ExcludeNode>()->right)) a.erase(s);
        return a;
      }
      case GrammarExprKind::Intersect: {
        Lang a = gexpr(*e.as<G::IntersectNode>()->left);
        Lang b = gexpr(*e.as<G::IntersectNode>()->right), out;
        for (const auto& s : a) {
          if (b.contains(s)) out.insert(s);
        }
        return out;
      }
      case GrammarExprKind::Repeat: {
        const auto* r = e.as<G::RepeatNode>();
        Lang item = gexpr(*r->expr);
        switch (r->quantifier.kind) {
          case QuantifierKind::Optional:
            return repeat(item, 0, 1);
          case QuantifierKind::ZeroOrMore:
            return repeat(item, 0, std::nullopt);
          case QuantifierKind::OneOrMore:
            return repeat(item, 1, std::nullopt);
          case QuantifierKind::Range:
            return repeat(item, r->quantifier.min, r->quantifier.max);
        }
        return {};
      }
      case GrammarExprKind::Literal: {
        const auto& b = e.as<G::LiteralNode>()->bytes;
        std::string s(b.begin(), b.end());
        return s.size() <= max_ ? Lang{s} : Lang{};
      }
      case GrammarExprKind::CharClass: {
        const auto* c = e.as<G::CharClassNode>();
        return expr(lexer::parse_regex((c->negated ? "[^" : "[") + c->body + "]", c->utf8));
      }
      case GrammarExprKind::Regex:
        return expr(lexer::parse_regex(e.as<G::RegexNode>()->pattern, true));
      case GrammarExprKind::AnyByte:
        return byte_lang(lexer::U8Set::full());
      case GrammarExprKind::SeparatedSequence: {
        const auto* s = e.as<G::SeparatedSequenceNode>();
        const Lang sep = gexpr(*s->separator);
        // (strings so far, whether some item is present)
        Lang none{""}, some;
        for (const auto& item : s->items) {
          // Items that come out empty count as absent (no separator), so a
          // present occurrence is made of non-empty strings only.
          Lang x = gexpr(item.expr);
          const bool nullable = x.erase("") > 0;
          uint64_t lo = 1;
          std::optional<uint64_t> hi = 1;
          bool may_skip = nullable;
          if (item.quantifier) {
            switch (item.quantifier->kind) {
              case QuantifierKind::Optional: may_skip = true; break;
              case QuantifierKind::ZeroOrMore: may_skip = true; hi = std::nullopt; break;
              case QuantifierKind::OneOrMore: hi = std::nullopt; break;
              case QuantifierKind::Range:
                lo = std::max<uint64_t>(item.quantifier->min, 1);
                hi = item.quantifier->max;
                may_skip = may_skip || item.quantifier->min == 0;
                break;
            }
          }
          Lang block;
          if (!hi || *hi >= lo) {
            const Lang tail = repeat(concat(sep, x), lo - 1, hi ? std::optional<uint64_t>(*hi - 1) : std::nullopt);
            block = concat(x, tail);
          }
          Lang next_some = concat(some, concat(sep, block));
          Lang from_none = concat(none, block);
          next_some.insert(from_none.begin(), from_none.end());
          if (may_skip) next_some.insert(some.begin(), some.end());
          some = std::move(next_some);
          if (!may_skip) none.clear();
        }
        Lang out = some;
        if (s->allow_empty) out.insert(none.begin(), none.end());
        return out;
      }
      case GrammarExprKind::ExprNFA: {
        const ExprNFA& a = *e.as<G::ExprNfaNode>()->nfa;
        std::vector<Lang> at(a.nfa.states.size());
        for (uint32_t s : a.nfa.start_states) {
          if (s < at.size()) at[s].insert("");
        }
        std::vector<Lang> sym;
        for (const auto& x : a.symbols) sym.push_back(gexpr(x));
        for (bool changed = true; changed;) {
          changed = false;
          for (size_t p = 0; p < at.size(); ++p) {
            const auto& st = a.nfa.states[p];
            for (uint32_t t : st.epsilons) {
              for (const auto& s : Lang(at[p])) changed |= at[t].insert(s).second;
            }
            for (const auto& [label, targets] : st.transitions) {
              Lang step = concat(at[p], sym[static_cast<size_t>(label)]);
              for (uint32_t t : targets) {
                for (const auto& s : step) changed |= at[t].insert(s).second;
              }
            }
          }
        }
        Lang out;
        for (size_t p = 0; p < at.size(); ++p) {
          if (a.nfa.states[p].is_accepting) out.insert(at[p].begin(), at[p].end());
        }
        return out;
      }
      default:
        ADD_FAILURE() << "enumerator cannot read " << e.kind_name();
        return {};
    }
  }

 private:
  std::string alphabet_;
  size_t max_;
  std::map<std::string, Lang> langs_;
};

}  // namespace zorvane::grammar::testing
