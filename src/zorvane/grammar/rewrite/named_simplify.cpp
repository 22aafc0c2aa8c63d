#include "zorvane/grammar/rewrite/named_simplify.hpp"

#include "zorvane/grammar/model/expr_nfa.hpp"

namespace zorvane::grammar::named_simplify {

namespace {

using G = GrammarExpr;

bool is_empty_language(const GrammarExpr& e) {
  const auto* c = e.as<G::ChoiceNode>();
  return c != nullptr && c->alternatives.empty();
}

const G::RepeatNode* plain_repeat(const GrammarExpr& e, QuantifierKind kind) {
  const auto* r = e.as<G::RepeatNode>();
  return r != nullptr && r->quantifier.kind == kind ? r : nullptr;
}

// Applies the row of `q` (Optional, ZeroOrMore or OneOrMore) to a simplified s.
GrammarExpr merge_repeat(GrammarExpr s, QuantifierKind q) {
  if (is_empty_language(s)) return q == QuantifierKind::OneOrMore ? G::choice({}) : G::epsilon();
  if (s.kind() == GrammarExprKind::Epsilon) return G::epsilon();
  auto take_inner = [](GrammarExpr& outer) { return std::move(*outer.as_mut<G::RepeatNode>()->expr); };
  const bool opt = plain_repeat(s, QuantifierKind::Optional) != nullptr;
  const bool star = plain_repeat(s, QuantifierKind::ZeroOrMore) != nullptr;
  const bool plus = plain_repeat(s, QuantifierKind::OneOrMore) != nullptr;
  if (opt || star || plus) {
    GrammarExpr y = take_inner(s);
    if (q == QuantifierKind::Optional && opt) return G::repeat(std::move(y), Quantifier::optional());
    if (q == QuantifierKind::OneOrMore && plus) return G::repeat(std::move(y), Quantifier::one_or_more());
    return G::repeat(std::move(y), Quantifier::zero_or_more());
  }
  Quantifier quant = q == QuantifierKind::Optional     ? Quantifier::optional()
                     : q == QuantifierKind::ZeroOrMore ? Quantifier::zero_or_more()
                                                       : Quantifier::one_or_more();
  return G::repeat(std::move(s), quant);
}

GrammarExpr simplify(GrammarExpr expr, size_t depth) {
  if (depth > kMaxSimplifyDepth) return expr;
  switch (expr.kind()) {
    case GrammarExprKind::Sequence: {
      std::vector<GrammarExpr> out;
      for (auto& item : expr.as_mut<G::SequenceNode>()->items) {
        GrammarExpr s = simplify(std::move(item), depth + 1);
        if (is_empty_language(s)) return G::choice({});
        if (s.kind() == GrammarExprKind::Epsilon) continue;
        if (auto* inner = s.as_mut<G::SequenceNode>()) {
          for (auto& x : inner->items) out.push_back(std::move(x));
          continue;
        }
        out.push_back(std::move(s));
      }
      if (out.empty()) return G::epsilon();
      if (out.size() == 1) return std::move(out.front());
      return G::sequence(std::move(out));
    }
    case GrammarExprKind::Choice: {
      std::vector<GrammarExpr> out;
      for (auto& alt : expr.as_mut<G::ChoiceNode>()->alternatives) {
        GrammarExpr s = simplify(std::move(alt), depth + 1);
        if (auto* inner = s.as_mut<G::ChoiceNode>()) {
          for (auto& x : inner->alternatives) out.push_back(std::move(x));
          continue;
        }
        out.push_back(std::move(s));
      }
      if (out.size() == 1) return std::move(out.front());
      return G::choice(std::move(out));
    }
    case GrammarExprKind::Repeat: {
      auto* r = expr.as_mut<G::RepeatNode>();
      const Quantifier q = r->quantifier;
      GrammarExpr s = simplify(std::move(*r->expr), depth + 1);
      if (q.kind != QuantifierKind::Range) return merge_repeat(std::move(s), q.kind);
      if (is_empty_language(s)) return q.min >= 1 ? G::choice({}) : G::epsilon();
      if (q.min == 1 && q.max == 1) return s;
      if (q.min == 0 && q.max == 1) return merge_repeat(std::move(s), QuantifierKind::Optional);
      if (q.min == 0 && q.max == 0) return G::epsilon();
      return G::repeat(std::move(s), q);
    }
    case GrammarExprKind::Exclude: {
      auto* n = expr.as_mut<G::ExcludeNode>();
      return G::exclude(simplify(std::move(*n->left), depth + 1), simplify(std::move(*n->right), depth + 1));
    }
    case GrammarExprKind::Intersect: {
      auto* n = expr.as_mut<G::IntersectNode>();
      return G::intersect(simplify(std::move(*n->left), depth + 1), simplify(std::move(*n->right), depth + 1));
    }
    case GrammarExprKind::SeparatedSequence: {
      auto* n = expr.as_mut<G::SeparatedSequenceNode>();
      for (auto& item : n->items) item.expr = simplify(std::move(item.expr), depth + 1);
      *n->separator = simplify(std::move(*n->separator), depth + 1);
      return expr;
    }
    case GrammarExprKind::ExprNFA: {
      for (auto& s : expr.as_mut<G::ExprNfaNode>()->nfa->symbols) s = simplify(std::move(s), depth + 1);
      return expr;
    }
    default: return expr;
  }
}

}  // namespace

GrammarExpr simplify_expr(GrammarExpr expr) { return simplify(std::move(expr), 0); }

GrammarExpr simplify_optional(GrammarExpr inner) {
  return merge_repeat(simplify(std::move(inner), 1), QuantifierKind::Optional);
}

void simplify_named_grammar_expressions(NamedGrammar& grammar) {
  for (auto& r : grammar.rules) r.expr = simplify_expr(std::move(r.expr));
}

}  // namespace zorvane::grammar::named_simplify
