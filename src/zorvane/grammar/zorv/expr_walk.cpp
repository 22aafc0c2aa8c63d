#include "zorvane/grammar/zorv/expr_walk.hpp"

#include <fmt/format.h>

#include <vector>

namespace zorvane::grammar::zorv {

std::string rewrite_depth_message() {
  return fmt::format("grammar expression nesting exceeds the maximum depth of {}", kMaxRewriteDepth);
}

void for_each_node(const GrammarExpr& expr, const std::function<void(const GrammarExpr&)>& f) {
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    f(*e);
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, GrammarExpr::GroupNode> ||
                               std::is_same_v<N, GrammarExpr::RepeatNode>) {
            stack.push_back(n.expr.get());
          } else if constexpr (std::is_same_v<N, GrammarExpr::SequenceNode>) {
            for (const auto& c : n.items) stack.push_back(&c);
          } else if constexpr (std::is_same_v<N, GrammarExpr::ChoiceNode>) {
            for (const auto& c : n.alternatives) stack.push_back(&c);
          } else if constexpr (std::is_same_v<N, GrammarExpr::ExcludeNode> ||
                               std::is_same_v<N, GrammarExpr::IntersectNode>) {
            stack.push_back(n.left.get());
            stack.push_back(n.right.get());
          } else if constexpr (std::is_same_v<N, GrammarExpr::SeparatedSequenceNode>) {
            for (const auto& it : n.items) stack.push_back(&it.expr);
            stack.push_back(n.separator.get());
          } else if constexpr (std::is_same_v<N, GrammarExpr::ExprNfaNode>) {
            for (const auto& s : n.nfa->symbols) stack.push_back(&s);
          }
        },
        e->node());
  }
}

bool contains_ref_if(const GrammarExpr& expr, const std::function<bool(std::string_view)>& pred) {
  bool found = false;
  for_each_node(expr, [&](const GrammarExpr& e) {
    if (found) return;
    if (const auto* r = e.as<GrammarExpr::RefNode>()) found = pred(r->name);
  });
  return found;
}

Result<GrammarExpr> rebuild_with(const GrammarExpr& expr, const ExprRewrite& child, NfaFlags flags) {
  using E = GrammarExpr;
  switch (expr.kind()) {
    case GrammarExprKind::Group: {
      auto c = child(*expr.as<E::GroupNode>()->expr);
      if (!c) return c;
      return E::group(std::move(*c));
    }
    case GrammarExprKind::Sequence:
    case GrammarExprKind::Choice: {
      const auto& src = expr.kind() == GrammarExprKind::Sequence
                            ? expr.as<E::SequenceNode>()->items
                            : expr.as<E::ChoiceNode>()->alternatives;
      std::vector<GrammarExpr> out;
      out.reserve(src.size());
      for (const auto& c : src) {
        auto r = child(c);
        if (!r) return r;
        out.push_back(std::move(*r));
      }
      return expr.kind() == GrammarExprKind::Sequence ? E::sequence(std::move(out))
                                                      : E::choice(std::move(out));
    }
    case GrammarExprKind::Exclude:
    case GrammarExprKind::Intersect: {
      const GrammarExpr* l;
      const GrammarExpr* r;
      if (const auto* x = expr.as<E::ExcludeNode>()) {
        l = x->left.get();
        r = x->right.get();
      } else {
        const auto* y = expr.as<E::IntersectNode>();
        l = y->left.get();
        r = y->right.get();
      }
      auto lr = child(*l);
      if (!lr) return lr;
      auto rr = child(*r);
      if (!rr) return rr;
      return expr.kind() == GrammarExprKind::Exclude ? E::exclude(std::move(*lr), std::move(*rr))
                                                     : E::intersect(std::move(*lr), std::move(*rr));
    }
    case GrammarExprKind::Repeat: {
      const auto* n = expr.as<E::RepeatNode>();
      auto c = child(*n->expr);
      if (!c) return c;
      return E::repeat(std::move(*c), n->quantifier);
    }
    case GrammarExprKind::SeparatedSequence: {
      const auto* n = expr.as<E::SeparatedSequenceNode>();
      std::vector<E::SeparatedItem> items;
      items.reserve(n->items.size());
      for (const auto& it : n->items) {
        auto c = child(it.expr);
        if (!c) return c;
        items.push_back(E::SeparatedItem{std::move(*c), it.quantifier});
      }
      auto sep = child(*n->separator);
      if (!sep) return sep;
      return E::separated_sequence(std::move(items), std::move(*sep), n->allow_empty);
    }
    case GrammarExprKind::ExprNFA: {
      const ExprNFA& src = *expr.as<E::ExprNfaNode>()->nfa;
      std::vector<GrammarExpr> symbols;
      symbols.reserve(src.symbols.size());
      for (const auto& s : src.symbols) {
        auto c = child(s);
        if (!c) return c;
        symbols.push_back(std::move(*c));
      }
      ExprNFA out(src.nfa, std::move(symbols));
      if (flags == NfaFlags::KeepMinimizedAndDirectEmit) {
        out.is_minimized = src.is_minimized;
        out.direct_emit = src.direct_emit;
      }
      return E::expr_nfa(std::move(out));
    }
    default:
      return expr;
  }
}

}  // namespace zorvane::grammar::zorv
