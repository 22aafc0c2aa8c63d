// Non-empty lowering: symbols and rules that derive exactly the non-empty
// strings of an expression or a named rule. Separated sequences need them so
// that a separator only stands between items that are present. "No symbol"
// means the expression has no non-empty string.

#include <fmt/format.h>

#include "zorvane/grammar/lower/depth_guard.hpp"
#include "zorvane/grammar/lower/expr_nfa_builder.hpp"
#include "zorvane/grammar/lower/lowerer.hpp"

namespace zorvane::grammar {

namespace {

using G = GrammarExpr;

const GrammarExpr& strip_groups(const GrammarExpr& e) {
  const GrammarExpr* cur = &e;
  while (auto* g = cur->as<G::GroupNode>()) cur = g->expr.get();
  return *cur;
}

lexer::Expr remove_empty_string(lexer::Expr e) {
  if (!e.is_nullable()) return e;
  return lexer::optimize(lexer::Expr::exclude(std::move(e), lexer::Expr::epsilon()));
}

}  // namespace

Result<std::optional<Symbol>> Lowerer::lower_nonnullable_expr_symbol(const GrammarExpr& original) {
  ZORVANE_LOWERING_DEPTH_GUARD();
  const GrammarExpr* cur = &strip_groups(original);
  // Optional adds only the empty string, so its non-empty part is the child's.
  while (auto* r = cur->as<G::RepeatNode>()) {
    if (r->quantifier.kind != QuantifierKind::Optional) break;
    cur = &strip_groups(*r->expr);
  }
  const GrammarExpr& expr = *cur;
  switch (expr.kind()) {
    case GrammarExprKind::Ref: {
      auto s = lower_nonnullable_named_rule(expr.as<G::RefNode>()->name);
      if (!s) return std::unexpected(std::move(s.error()));
      return std::optional<Symbol>(*s);
    }
    case GrammarExprKind::Epsilon:
      return std::optional<Symbol>();
    case GrammarExprKind::Literal:
      if (expr.as<G::LiteralNode>()->bytes.empty()) return std::optional<Symbol>();
      return nonnullable_terminal_symbol(expr);
    case GrammarExprKind::Intersect:
    case GrammarExprKind::SpecialToken:
    case GrammarExprKind::CharClass:
    case GrammarExprKind::Regex:
    case GrammarExprKind::AnyByte:
      return nonnullable_terminal_symbol(expr);
    case GrammarExprKind::Exclude: {
      auto rewrite = exact_nonterminal_subtraction_expr(expr);
      if (!rewrite) return std::unexpected(std::move(rewrite.error()));
      if (*rewrite) return lower_nonnullable_expr_symbol(**rewrite);
      return nonnullable_terminal_symbol(expr);
    }
    default: {
      const NonterminalId n = anonymous_nonterminal();
      if (auto r = emit_nonnullable_expr(n, expr); !r) return std::unexpected(std::move(r.error()));
      return std::optional<Symbol>(Symbol::nonterminal(n));
    }
  }
}

Result<std::optional<Symbol>> Lowerer::nonnullable_terminal_symbol(const GrammarExpr& original) {
  const GrammarExpr& expr = strip_groups(original);
  switch (expr.kind()) {
    case GrammarExprKind::Exclude:
    case GrammarExprKind::Intersect:
    case GrammarExprKind::CharClass:
    case GrammarExprKind::Regex:
    case GrammarExprKind::AnyByte:
    case GrammarExprKind::LexerDfa: {
      std::unordered_set<std::string> visiting;
      auto converted =
          grammar_expr_to_expr(expr, terminal_rule_exprs, resolved_terminal_exprs, visiting);
      if (!converted) return std::unexpected(std::move(converted.error()));
      const std::string name = fmt::format("__nonnullable_terminal_{}", anonymous_count);
      return std::optional<Symbol>(
          Symbol::terminal(register_terminal_expr(name, remove_empty_string(std::move(*converted)))));
    }
    case GrammarExprKind::Literal: {
      const auto& bytes = expr.as<G::LiteralNode>()->bytes;
      if (bytes.empty()) return std::optional<Symbol>();
      return std::optional<Symbol>(Symbol::terminal(literal_terminal_id(bytes)));
    }
    case GrammarExprKind::SpecialToken: {
      const uint32_t token = expr.as<G::SpecialTokenNode>()->token_id;
      return std::optional<Symbol>(
          Symbol::terminal(special_terminal_id(fmt::format("@token({})", token), token)));
    }
    default:
      return std::optional<Symbol>();
  }
}

Result<Symbol> Lowerer::lower_nonnullable_named_rule(const std::string& name) {
  ZORVANE_LOWERING_DEPTH_GUARD();
  if (auto it = nonempty_rule_memo.find(name); it != nonempty_rule_memo.end()) {
    return Symbol::nonterminal(it->second);
  }
  auto body = rule_exprs.find(name);
  if (body == rule_exprs.end()) {
    return std::unexpected(
        Error::grammar_parse(fmt::format("unknown rule referenced from SeparatedSequence: {}", name)));
  }
  auto flag = terminal_rule_flags.find(name);
  const bool is_terminal = flag != terminal_rule_flags.end() && flag->second;
  auto nullable = nullable_rules.find(name);
  const bool is_nullable = nullable != nullable_rules.end() && nullable->second;
  if (!is_nullable && (!is_terminal || !internal_terminal_names.contains(name))) {
    return Symbol::nonterminal(nonterminal_id(name));
  }
  const NonterminalId n = anonymous_nonterminal();
  nonempty_rule_memo[name] = n;
  if (!is_terminal) {
    if (auto r = emit_nonnullable_expr(n, *body->second); !r) {
      return std::unexpected(std::move(r.error()));
    }
  } else {
    auto e = resolve_terminal_expr(name, *body->second);
    if (!e) return std::unexpected(std::move(e.error()));
    lexer::Expr nonempty = remove_empty_string(std::move(*e));
    if (nonempty.kind() != lexer::ExprKind::Epsilon) {
      const TerminalId t =
          register_terminal_expr(fmt::format("__nonnullable_ref_{}", name), std::move(nonempty));
      add_rule(n, {Symbol::terminal(t)});
    }
  }
  return Symbol::nonterminal(n);
}

Result<void> Lowerer::emit_nonnullable_expr(NonterminalId lhs, const GrammarExpr& expr,
                                           bool exclusive) {
  ZORVANE_LOWERING_DEPTH_GUARD();
  switch (expr.kind()) {
    case GrammarExprKind::Group:
      return emit_nonnullable_expr(lhs, *expr.as<G::GroupNode>()->expr, exclusive);
    case GrammarExprKind::Ref: {
      auto s = lower_nonnullable_named_rule(expr.as<G::RefNode>()->name);
      if (!s) return std::unexpected(std::move(s.error()));
      add_rule(lhs, {*s});
      return {};
    }
    case GrammarExprKind::Epsilon:
      return {};
    case GrammarExprKind::Choice: {
      const auto& alts = expr.as<G::ChoiceNode>()->alternatives;
      for (const GrammarExpr& alt : alts) {
        if (auto r = emit_nonnullable_expr(lhs, alt, exclusive && alts.size() <= 1); !r) return r;
      }
      return {};
    }
    case GrammarExprKind::Sequence: {
      const auto& items = expr.as<G::SequenceNode>()->items;
      if (items.empty()) return {};
      bool all_nullable = true;
      for (const GrammarExpr& item : items) {
        if (!grammar_expr_is_nullable(item, nullable_rules)) {
          all_nullable = false;
          break;
        }
      }
      if (!all_nullable) {
        std::vector<Symbol> rhs;
        for (const GrammarExpr& item : items) {
          auto s = lower_expr_terminalish(item);
          if (!s) return std::unexpected(std::move(s.error()));
          rhs.push_back(*s);
        }
        add_rule(lhs, std::move(rhs));
        return {};
      }
      // Every item may be empty: one rule per item that carries the
      // non-empty part, the others in their full (nullable) form.
      for (size_t i = 0; i < items.size(); ++i) {
        auto s = lower_nonnullable_expr_symbol(items[i]);
        if (!s) return std::unexpected(std::move(s.error()));
        if (!*s) continue;
        std::vector<Symbol> rhs;
        for (size_t j = 0; j < items.size(); ++j) {
          if (j == i) {
            rhs.push_back(**s);
            continue;
          }
          auto t = lower_expr_terminalish(items[j]);
          if (!t) return std::unexpected(std::move(t.error()));
          rhs.push_back(*t);
        }
        add_rule(lhs, std::move(rhs));
      }
      return {};
    }
    case GrammarExprKind::Exclude: {
      auto rewrite = exact_nonterminal_subtraction_expr(expr);
      if (!rewrite) return std::unexpected(std::move(rewrite.error()));
      if (*rewrite) return emit_nonnullable_expr(lhs, **rewrite, exclusive);
      auto s = nonnullable_terminal_symbol(expr);
      if (!s) return std::unexpected(std::move(s.error()));
      if (*s) add_rule(lhs, {**s});
      return {};
    }
    case GrammarExprKind::Intersect:
    case GrammarExprKind::Literal:
    case GrammarExprKind::SpecialToken:
    case GrammarExprKind::CharClass:
    case GrammarExprKind::Regex:
    case GrammarExprKind::LexerDfa:
    case GrammarExprKind::AnyByte: {
      auto s = nonnullable_terminal_symbol(expr);
      if (!s) return std::unexpected(std::move(s.error()));
      if (*s) add_rule(lhs, {**s});
      return {};
    }
    case GrammarExprKind::Repeat: {
      const auto* r = expr.as<G::RepeatNode>();
      const Quantifier& q = r->quantifier;
      if (q.kind == QuantifierKind::Optional) return emit_nonnullable_expr(lhs, *r->expr, exclusive);
      if (q.kind == QuantifierKind::Range && q.max && *q.max < q.min) {
        return std::unexpected(Error::grammar_parse(fmt::format(
            "repetition range {{{},{}}} has a maximum below its minimum", q.min, *q.max)));
      }
      auto s = lower_nonnullable_expr_symbol(*r->expr);
      if (!s) return std::unexpected(std::move(s.error()));
      if (!*s) return {};
      if (q.kind != QuantifierKind::Range) {
        // lhs -> lhs s must not repeat the strings of other alternatives
        // that share lhs; those get a nonterminal of their own.
        if (!exclusive) {
          const NonterminalId own = anonymous_nonterminal();
          add_rule(own, {**s});
          add_rule(own, repeat_rhs(own, **s));
          add_rule(lhs, {Symbol::nonterminal(own)});
          return {};
        }
        add_rule(lhs, {**s});
        add_rule(lhs, repeat_rhs(lhs, **s));
        return {};
      }
      // A nullable child lets all copies but one be empty, so one non-empty
      // copy is enough then (x{2,} with x = "ab"* derives "ab").
      const uint64_t m =
          grammar_expr_is_nullable(*r->expr, nullable_rules) ? 1 : std::max<uint64_t>(q.min, 1);
      const uint8_t shape = repeat_shape();
      if (q.max) {
        if (*q.max < m) return {};
        auto x = repeat_range_nonterminal(**s, m, *q.max, shape);
        if (!x) return std::unexpected(std::move(x.error()));
        add_rule(lhs, {Symbol::nonterminal(*x)});
        return {};
      }
      const NonterminalId star = anonymous_nonterminal();
      add_rule(star, {});
      add_rule(star, repeat_rhs(star, **s));
      auto e = repeat_exact_nonterminal(**s, m, shape);
      if (!e) return std::unexpected(std::move(e.error()));
      add_rule(lhs, {Symbol::nonterminal(*e), Symbol::nonterminal(star)});
      return {};
    }
    case GrammarExprKind::SeparatedSequence: {
      const auto* s = expr.as<G::SeparatedSequenceNode>();
      auto inner = lower_separated_sequence_inner(s->items, *s->separator, sep_shape());
      if (!inner) return std::unexpected(std::move(inner.error()));
      add_rule(lhs, {inner->first});
      return {};
    }
    case GrammarExprKind::ExprNFA: {
      const ExprNFA& nfa = *expr.as<G::ExprNfaNode>()->nfa;
      const LabelDfa d = determinize_and_minimize(nfa);
      const uint64_t count = d.states.size();
      auto f = expr_nfa_state_nonterminals(count, d.start_state);
      if (!f) return std::unexpected(std::move(f.error()));
      auto g = expr_nfa_state_nonterminals(count, d.start_state);
      if (!g) return std::unexpected(std::move(g.error()));
      add_rule((*f)[d.start_state], {});
      for (size_t p = 0; p < count; ++p) {
        for (const auto& [label, q] : d.states[p].transitions) {
          if (q >= count) {
            return std::unexpected(Error::grammar_parse(fmt::format(
                "ExprNFA transition from state {} targets out-of-range state {}", p, q)));
          }
          if (label < 0 || static_cast<size_t>(label) >= nfa.symbols.size()) {
            return std::unexpected(Error::grammar_parse(
                fmt::format("ExprNFA transition label {} is not a valid symbol index", label)));
          }
          const GrammarExpr& x = nfa.symbols[static_cast<size_t>(label)];
          if (grammar_expr_is_nullable(x, nullable_rules)) {
            auto t = lower_expr_terminalish(x);
            if (!t) return std::unexpected(std::move(t.error()));
            add_rule((*f)[q], {Symbol::nonterminal((*f)[p]), *t});
          }
          auto s = lower_nonnullable_expr_symbol(x);
          if (!s) return std::unexpected(std::move(s.error()));
          if (*s) add_rule((*g)[q], {Symbol::nonterminal((*f)[p]), **s});
          auto t = lower_expr_terminalish(x);
          if (!t) return std::unexpected(std::move(t.error()));
          add_rule((*g)[q], {Symbol::nonterminal((*g)[p]), *t});
        }
      }
      for (size_t fs = 0; fs < count; ++fs) {
        if (d.states[fs].is_accepting) add_rule(lhs, {Symbol::nonterminal((*g)[fs])});
      }
      return {};
    }
  }
  return {};
}

}  // namespace zorvane::grammar
