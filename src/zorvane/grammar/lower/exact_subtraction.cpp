// Exact alternative subtraction: A - B with A a nonterminal rule keeps A's
// top-level alternatives except those structurally equal to one of B's,
// compared on a canonical form that inlines nonterminal rules and drops
// groups. Lowering asks here first wherever it meets a subtraction; without
// a rewrite the difference becomes a lexer-level exclusion.

#include <fmt/format.h>

#include "zorvane/grammar/lower/depth_guard.hpp"
#include "zorvane/grammar/lower/lowerer.hpp"
#include "zorvane/grammar/model/expr_nfa.hpp"

namespace zorvane::grammar {

namespace {

using G = GrammarExpr;

const GrammarExpr& strip_groups(const GrammarExpr& e) {
  const GrammarExpr* cur = &e;
  while (auto* g = cur->as<G::GroupNode>()) cur = g->expr.get();
  return *cur;
}

std::vector<GrammarExpr> top_level_alternatives(const GrammarExpr& expr) {
  const GrammarExpr& s = strip_groups(expr);
  if (auto* c = s.as<G::ChoiceNode>()) return c->alternatives;
  return {s};
}

}  // namespace

// Inlining rules can grow a form exponentially (a = b b, b = c c, ...); a
// form that would exceed this many nodes is refused rather than built.
constexpr uint64_t kMaxCanonicalNodes = uint64_t{1} << 20;

Result<GrammarExpr> Lowerer::canonical_exact_expr(const GrammarExpr& expr) {
  std::unordered_set<std::string> in_progress;
  std::unordered_map<std::string, GrammarExpr> cache;
  uint64_t budget = kMaxCanonicalNodes;
  return canonical_exact_expr_inner(expr, in_progress, cache, budget);
}

Result<GrammarExpr> Lowerer::canonical_exact_expr_inner(
    const GrammarExpr& original, std::unordered_set<std::string>& in_progress,
    std::unordered_map<std::string, GrammarExpr>& cache, uint64_t& budget) {
  // Inlining follows chains of rules, so the depth is bounded here too.
  ZORVANE_LOWERING_DEPTH_GUARD();
  const GrammarExpr& expr = strip_groups(original);
  auto canon = [&](const GrammarExpr& e) {
    return canonical_exact_expr_inner(e, in_progress, cache, budget);
  };
  // Every node of the form is paid for, cached rule forms again at each use.
  const uint64_t cost = expr.kind() == GrammarExprKind::Ref ? 0 : 1;
  auto charge = [&](uint64_t n) -> bool {
    if (n > budget) return false;
    budget -= n;
    return true;
  };
  if (!charge(cost)) {
    return std::unexpected(Error::grammar_parse(
        "exact alternative subtraction operand is too large to compare (more than 1048576 nodes)"));
  }
  switch (expr.kind()) {
    case GrammarExprKind::Ref: {
      const std::string& name = expr.as<G::RefNode>()->name;
      auto flag = terminal_rule_flags.find(name);
      if (flag != terminal_rule_flags.end() && flag->second) return expr;
      auto body = rule_exprs.find(name);
      if (body == rule_exprs.end()) return expr;
      if (auto it = cache.find(name); it != cache.end()) {
        if (!charge(grammar_expr_node_count(it->second))) {
          return std::unexpected(Error::grammar_parse(
              "exact alternative subtraction operand is too large to compare (more than 1048576 nodes)"));
        }
        return it->second;
      }
      if (in_progress.contains(name)) return expr;
      in_progress.insert(name);
      auto form = canon(*body->second);
      in_progress.erase(name);
      if (!form) return form;
      cache.insert_or_assign(name, *form);
      return form;
    }
    case GrammarExprKind::Sequence:
    case GrammarExprKind::Choice: {
      const bool seq = expr.kind() == GrammarExprKind::Sequence;
      const auto& items = seq ? expr.as<G::SequenceNode>()->items : expr.as<G::ChoiceNode>()->alternatives;
      std::vector<GrammarExpr> out;
      out.reserve(items.size());
      for (const GrammarExpr& i : items) {
        auto c = canon(i);
        if (!c) return c;
        out.push_back(std::move(*c));
      }
      return seq ? GrammarExpr::sequence(std::move(out)) : GrammarExpr::choice(std::move(out));
    }
    case GrammarExprKind::Exclude:
    case GrammarExprKind::Intersect: {
      const bool ex = expr.kind() == GrammarExprKind::Exclude;
      const GrammarExpr& l = ex ? *expr.as<G::ExcludeNode>()->left : *expr.as<G::IntersectNode>()->left;
      const GrammarExpr& r = ex ? *expr.as<G::ExcludeNode>()->right : *expr.as<G::IntersectNode>()->right;
      auto cl = canon(l);
      if (!cl) return cl;
      auto cr = canon(r);
      if (!cr) return cr;
      return ex ? GrammarExpr::exclude(std::move(*cl), std::move(*cr))
                : GrammarExpr::intersect(std::move(*cl), std::move(*cr));
    }
    case GrammarExprKind::Repeat: {
      const auto* r = expr.as<G::RepeatNode>();
      auto c = canon(*r->expr);
      if (!c) return c;
      return GrammarExpr::repeat(std::move(*c), r->quantifier);
    }
    case GrammarExprKind::SeparatedSequence: {
      const auto* s = expr.as<G::SeparatedSequenceNode>();
      std::vector<GrammarExpr::SeparatedItem> items;
      for (const auto& item : s->items) {
        auto c = canon(item.expr);
        if (!c) return c;
        items.push_back({std::move(*c), item.quantifier});
      }
      auto sep = canon(*s->separator);
      if (!sep) return sep;
      return GrammarExpr::separated_sequence(std::move(items), std::move(*sep), s->allow_empty);
    }
    case GrammarExprKind::ExprNFA: {
      ExprNFA copy = *expr.as<G::ExprNfaNode>()->nfa;
      for (GrammarExpr& sym : copy.symbols) {
        auto c = canon(sym);
        if (!c) return c;
        sym = std::move(*c);
      }
      return GrammarExpr::expr_nfa(std::move(copy));
    }
    default:
      return expr;
  }
}

Result<std::vector<GrammarExpr>> Lowerer::exact_subtraction_alternatives(
    const std::string& left_name, const GrammarExpr& right) {
  ZORVANE_LOWERING_DEPTH_GUARD();
  switch (right.kind()) {
    case GrammarExprKind::Ref: {
      const std::string& name = right.as<G::RefNode>()->name;
      auto flag = terminal_rule_flags.find(name);
      if (flag == terminal_rule_flags.end() || flag->second) {
        return std::unexpected(Error::grammar_parse(fmt::format(
            "{0} - {1} requires {1} to name a nonterminal rule", left_name, name)));
      }
      auto body = rule_exprs.find(name);
      if (body == rule_exprs.end()) {
        return std::unexpected(Error::grammar_parse(
            fmt::format("unknown rule referenced in exact alternative subtraction: {}", name)));
      }
      return top_level_alternatives(*body->second);
    }
    case GrammarExprKind::Group:
      return top_level_alternatives(*right.as<G::GroupNode>()->expr);
    case GrammarExprKind::Choice: {
      std::vector<GrammarExpr> out;
      for (const GrammarExpr& alt : right.as<G::ChoiceNode>()->alternatives) {
        auto part = exact_subtraction_alternatives(left_name, alt);
        if (!part) return part;
        for (GrammarExpr& e : *part) out.push_back(std::move(e));
      }
      return out;
    }
    default:
      return std::vector<GrammarExpr>{right};
  }
}

Result<std::optional<GrammarExpr>> Lowerer::exact_nonterminal_subtraction_expr(
    const GrammarExpr& expr) {
  const auto* ex = expr.as<G::ExcludeNode>();
  if (!ex) return std::optional<GrammarExpr>();
  const auto* ref = strip_groups(*ex->left).as<G::RefNode>();
  if (!ref) return std::optional<GrammarExpr>();
  auto flag = terminal_rule_flags.find(ref->name);
  if (flag == terminal_rule_flags.end() || flag->second) return std::optional<GrammarExpr>();
  auto body = rule_exprs.find(ref->name);
  if (body == rule_exprs.end()) {
    return std::unexpected(Error::grammar_parse(fmt::format(
        "unknown nonterminal referenced in exact alternative subtraction: {}", ref->name)));
  }
  std::vector<GrammarExpr> kept = top_level_alternatives(*body->second);
  std::vector<GrammarExpr> canon;
  canon.reserve(kept.size());
  for (const GrammarExpr& k : kept) {
    auto c = canonical_exact_expr(k);
    if (!c) return std::unexpected(std::move(c.error()));
    canon.push_back(std::move(*c));
  }
  auto removals = exact_subtraction_alternatives(ref->name, *ex->right);
  if (!removals) return std::unexpected(std::move(removals.error()));
  for (const GrammarExpr& r : *removals) {
    auto c = canonical_exact_expr(r);
    if (!c) return std::unexpected(std::move(c.error()));
    for (size_t i = 0; i < canon.size(); ++i) {
      if (canon[i] == *c) {
        canon.erase(canon.begin() + static_cast<ptrdiff_t>(i));
        kept.erase(kept.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
  }
  if (kept.size() == 1) return std::optional<GrammarExpr>(std::move(kept[0]));
  return std::optional<GrammarExpr>(GrammarExpr::choice(std::move(kept)));
}

}  // namespace zorvane::grammar
