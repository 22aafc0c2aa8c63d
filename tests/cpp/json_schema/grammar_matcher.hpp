// A whole-text recogniser over a named grammar as the JSON Schema lowering
// leaves it (expression automata, separated sequences, exclusions and
// nonterminal references included, recursion followed to any depth). Terminals are
// matched by their resolved lexer expressions; a nonterminal is expanded
// with a memo per (rule, position). Texts are short: cost is no concern.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"

namespace zorvane::json_schema::testing {

using grammar::GrammarExpr;
using Ends = std::set<size_t>;

class GrammarMatcher {
 public:
  explicit GrammarMatcher(grammar::NamedGrammar g) : g_(std::move(g)) {
    auto t = grammar::resolved_named_terminal_exprs(g_);
    EXPECT_TRUE(t.has_value());
    if (t) terminal_exprs_ = std::move(*t);
    for (const auto& rule : g_.rules) rules_.emplace(rule.name, &rule);
  }

  bool accepts(std::string_view text) {
    text_ = text;
    memo_.clear();
    return ends(GrammarExpr::ref(g_.start), 0, 0).contains(text.size());
  }

 private:
  struct Terminal {
    std::shared_ptr<const std::vector<lexer::Expr>> exprs;
    lexer::Tokenizer tok;
  };

  Ends terminal_ends(const lexer::Expr& expr, const std::string& key, size_t pos) {
    return terminal_ends_lazy([&] { return expr; }, key, pos);
  }

  // The terminal's expression is made only the first time its key is seen
  // (regex nodes are parsed once, not at every position).
  template <typename MakeExpr>
  Ends terminal_ends_lazy(const MakeExpr& make_expr, const std::string& key, size_t pos) {
    auto it = terminals_.find(key);
    if (it == terminals_.end()) {
      auto exprs = std::make_shared<const std::vector<lexer::Expr>>(std::vector<lexer::Expr>{make_expr()});
      auto tok = lexer::build_regex_monolithic(*exprs).into_tokenizer(1, exprs);
      it = terminals_.emplace(key, std::make_unique<Terminal>(Terminal{exprs, std::move(tok)})).first;
    }
    const lexer::Tokenizer& tok = it->second->tok;
    Ends out;
    uint32_t state = 0;
    if (tok.matched_terminal_bitset(state).contains(0)) out.insert(pos);
    for (size_t i = pos; i < text_.size(); ++i) {
      auto next = tok.step(state, static_cast<uint8_t>(text_[i]));
      if (!next) break;
      state = *next;
      if (tok.matched_terminal_bitset(state).contains(0)) out.insert(i + 1);
    }
    return out;
  }

  Ends ends_from(const GrammarExpr& e, const Ends& starts, int depth) {
    Ends out;
    for (size_t p : starts) {
      auto e2 = ends(e, p, depth);
      out.insert(e2.begin(), e2.end());
    }
    return out;
  }

  Ends repeat_ends(const GrammarExpr& e, size_t pos, uint64_t min, std::optional<uint64_t> max,
                   int depth) {
    Ends out;
    Ends cur{pos};
    std::set<size_t> seen;
    for (uint64_t count = 0;; ++count) {
      if (count >= min) out.insert(cur.begin(), cur.end());
      if ((max && count >= *max) || cur.empty()) break;
      Ends next = ends_from(e, cur, depth);
      if (count >= min) {
        // Past the minimum only new positions matter.
        Ends fresh;
        for (size_t p : next) {
          if (seen.insert(p).second) fresh.insert(p);
        }
        next = std::move(fresh);
      }
      cur = std::move(next);
    }
    return out;
  }

  Ends ends(const GrammarExpr& e, size_t pos, int depth) {
    if (depth > 400) {
      ADD_FAILURE() << "recursion too deep";
      return {};
    }
    using G = GrammarExpr;
    if (const auto* ref = e.as<G::RefNode>()) {
      if (auto t = terminal_exprs_.find(ref->name); t != terminal_exprs_.end()) {
        return terminal_ends(t->second, ref->name, pos);
      }
      auto key = std::make_pair(ref->name, pos);
      if (auto m = memo_.find(key); m != memo_.end()) return m->second;
      auto r = rules_.find(ref->name);
      if (r == rules_.end()) {
        ADD_FAILURE() << "no rule " << ref->name;
        return {};
      }
      memo_[key] = {};  // a left-recursive loop ends here
      Ends out = ends(r->second->expr, pos, depth + 1);
      memo_[key] = out;
      return out;
    }
    if (const auto* l = e.as<G::LiteralNode>()) {
      std::string_view bytes(reinterpret_cast<const char*>(l->bytes.data()), l->bytes.size());
      if (text_.substr(pos).starts_with(bytes)) return {pos + bytes.size()};
      return {};
    }
    if (e.as<G::EpsilonNode>() != nullptr) return {pos};
    if (const auto* g = e.as<G::GroupNode>()) return ends(*g->expr, pos, depth + 1);
    if (const auto* sq = e.as<G::SequenceNode>()) {
      Ends cur{pos};
      for (const auto& item : sq->items) cur = ends_from(item, cur, depth + 1);
      return cur;
    }
    if (const auto* ch = e.as<G::ChoiceNode>()) {
      Ends out;
      for (const auto& a : ch->alternatives) {
        auto x = ends(a, pos, depth + 1);
        out.insert(x.begin(), x.end());
      }
      return out;
    }
    if (const auto* ex = e.as<G::ExcludeNode>()) {
      Ends left = ends(*ex->left, pos, depth + 1);
      Ends right = ends(*ex->right, pos, depth + 1);
      for (size_t p : right) left.erase(p);
      return left;
    }
    if (const auto* rp = e.as<G::RepeatNode>()) {
      const auto& q = rp->quantifier;
      switch (q.kind) {
        case grammar::QuantifierKind::Optional: return repeat_ends(*rp->expr, pos, 0, 1, depth + 1);
        case grammar::QuantifierKind::ZeroOrMore: return repeat_ends(*rp->expr, pos, 0, {}, depth + 1);
        case grammar::QuantifierKind::OneOrMore: return repeat_ends(*rp->expr, pos, 1, {}, depth + 1);
        case grammar::QuantifierKind::Range: return repeat_ends(*rp->expr, pos, q.min, q.max, depth + 1);
      }
    }
    if (const auto* ss = e.as<G::SeparatedSequenceNode>()) {
      // (position, started) pairs, item by item.
      std::set<std::pair<size_t, bool>> cur{{pos, false}};
      for (const auto& item : ss->items) {
        uint64_t min = 1;
        std::optional<uint64_t> max = 1;
        if (item.quantifier) {
          switch (item.quantifier->kind) {
            case grammar::QuantifierKind::Optional: min = 0; break;
            case grammar::QuantifierKind::ZeroOrMore: min = 0; max.reset(); break;
            case grammar::QuantifierKind::OneOrMore: max.reset(); break;
            case grammar::QuantifierKind::Range: min = item.quantifier->min; max = item.quantifier->max; break;
          }
        }
        std::set<std::pair<size_t, bool>> out;
        auto layer = cur;
        std::set<std::pair<size_t, bool>> seen;
        for (uint64_t count = 0;; ++count) {
          if (count >= min) out.insert(layer.begin(), layer.end());
          if ((max && count >= *max) || layer.empty()) break;
          std::set<std::pair<size_t, bool>> next;
          for (auto [p, started] : layer) {
            Ends from{p};
            if (started) from = ends(*ss->separator, p, depth + 1);
            for (size_t q : ends_from(item.expr, from, depth + 1)) {
              if (count < min || seen.insert({q, true}).second) next.insert({q, true});
            }
          }
          layer = std::move(next);
        }
        cur = std::move(out);
      }
      Ends result;
      for (auto [p, started] : cur) {
        if (started || ss->allow_empty) result.insert(p);
      }
      return result;
    }
    if (const auto* nn = e.as<G::ExprNfaNode>()) {
      const grammar::ExprNFA& a = *nn->nfa;
      std::set<std::pair<uint32_t, size_t>> seen;
      std::vector<std::pair<uint32_t, size_t>> work;
      for (uint32_t s : a.nfa.start_states) work.push_back({s, pos});
      Ends out;
      while (!work.empty()) {
        auto [s, p] = work.back();
        work.pop_back();
        if (!seen.insert({s, p}).second) continue;
        const auto& st = a.nfa.states[s];
        if (st.is_accepting) out.insert(p);
        for (uint32_t t : st.epsilons) work.push_back({t, p});
        for (const auto& [label, targets] : st.transitions) {
          for (size_t q : ends(a.symbols[label], p, depth + 1)) {
            for (uint32_t t : targets) work.push_back({t, q});
          }
        }
      }
      return out;
    }
    if (const auto* i = e.as<G::IntersectNode>()) {
      Ends left = ends(*i->left, pos, depth + 1);
      Ends right = ends(*i->right, pos, depth + 1);
      Ends out;
      for (size_t p : left) {
        if (right.contains(p)) out.insert(p);
      }
      return out;
    }
    if (const auto* d = e.as<G::LexerDfaNode>()) {
      return terminal_ends(lexer::Expr::dfa(d->dfa), fmt::format("\x01" "dfa:{}", static_cast<const void*>(&d->dfa)), pos);
    }
    if (const auto* rx = e.as<G::RegexNode>()) {
      return terminal_ends_lazy([&] { return lexer::parse_regex(rx->pattern, true); }, "\x01regex:" + rx->pattern,
                                pos);
    }
    ADD_FAILURE() << "unexpected node " << e.kind_name();
    return {};
  }

  grammar::NamedGrammar g_;
  std::map<std::string, lexer::Expr> terminal_exprs_;
  std::map<std::string, const grammar::NamedRule*> rules_;
  std::map<std::string, std::unique_ptr<Terminal>> terminals_;
  std::map<std::pair<std::string, size_t>, Ends> memo_;
  std::string_view text_;
};

}  // namespace zorvane::json_schema::testing
