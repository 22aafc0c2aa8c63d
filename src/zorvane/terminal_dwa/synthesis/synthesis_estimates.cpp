#include "zorvane/terminal_dwa/synthesis/synthesis_estimates.hpp"

#include <algorithm>

#include "zorvane/lexer/compiler/expr_depth_guard.hpp"
#include "zorvane/util/saturating.hpp"

namespace zorvane::terminal_dwa {

using lexer::Expr;
using lexer::ExprKind;

uint64_t minimum_consumed_bytes(const Expr& expr) {
  lexer::detail::ExprDepthGuard guard;
  switch (expr.kind()) {
    case ExprKind::U8Seq:
      return expr.as<Expr::U8SeqNode>()->bytes.size();
    case ExprKind::U8Class:
      return 1;
    case ExprKind::Dfa:
      return expr.as<Expr::DfaNode>()->dfa->min_match_byte_len().value_or(0);
    case ExprKind::Intersect: {
      const auto* x = expr.as<Expr::IntersectNode>();
      return std::max(minimum_consumed_bytes(*x->expr), minimum_consumed_bytes(*x->intersect));
    }
    case ExprKind::Seq: {
      uint64_t sum = 0;
      for (const Expr& c : expr.as<Expr::SeqNode>()->items) sum = util::sat_add(sum, minimum_consumed_bytes(c));
      return sum;
    }
    case ExprKind::Choice: {
      const auto& items = expr.as<Expr::ChoiceNode>()->items;
      if (items.empty()) return 0;
      uint64_t best = UINT64_MAX;
      for (const Expr& c : items) best = std::min(best, minimum_consumed_bytes(c));
      return best;
    }
    case ExprKind::Exclude:
      return minimum_consumed_bytes(*expr.as<Expr::ExcludeNode>()->expr);
    case ExprKind::Repeat: {
      const auto* r = expr.as<Expr::RepeatNode>();
      return util::sat_mul(minimum_consumed_bytes(*r->expr), r->min);
    }
    case ExprKind::Shared:
      return minimum_consumed_bytes(*expr.as<Expr::SharedNode>()->expr);
    case ExprKind::Epsilon:
      break;
  }
  return 0;
}

Volume estimated_expression_state_volume_inner(const Expr& expr, StateVolumeMemo& memo) {
  lexer::detail::ExprDepthGuard guard;
  switch (expr.kind()) {
    case ExprKind::U8Seq:
      return sat_add_volume(expr.as<Expr::U8SeqNode>()->bytes.size(), 1);
    case ExprKind::U8Class:
      return 2;
    case ExprKind::Dfa:
      return std::max<Volume>(expr.as<Expr::DfaNode>()->dfa->num_states(), 1);
    case ExprKind::Intersect: {
      const auto* x = expr.as<Expr::IntersectNode>();
      return sat_mul_volume(estimated_expression_state_volume_inner(*x->expr, memo),
                     estimated_expression_state_volume_inner(*x->intersect, memo));
    }
    case ExprKind::Exclude: {
      const auto* x = expr.as<Expr::ExcludeNode>();
      return sat_mul_volume(estimated_expression_state_volume_inner(*x->expr, memo),
                     estimated_expression_state_volume_inner(*x->exclude, memo));
    }
    case ExprKind::Seq:
    case ExprKind::Choice: {
      const auto& items = expr.kind() == ExprKind::Seq ? expr.as<Expr::SeqNode>()->items
                                                       : expr.as<Expr::ChoiceNode>()->items;
      Volume sum = 1;
      for (const Expr& c : items) sum = sat_add_volume(sum, estimated_expression_state_volume_inner(c, memo));
      return sum;
    }
    case ExprKind::Repeat: {
      const auto* r = expr.as<Expr::RepeatNode>();
      const Volume body = estimated_expression_state_volume_inner(*r->expr, memo);
      const Volume factor = r->max ? sat_add_volume(*r->max, 1) : Volume{2};
      return sat_add_volume(sat_mul_volume(body, factor), 1);
    }
    case ExprKind::Shared: {
      const Expr* inner = expr.as<Expr::SharedNode>()->expr.get();
      if (auto it = memo.find(inner); it != memo.end()) return it->second;
      const Volume v = estimated_expression_state_volume_inner(*inner, memo);
      memo.emplace(inner, v);
      return v;
    }
    case ExprKind::Epsilon:
      break;
  }
  return 1;
}

Volume estimated_synthesis_state_volume(const Expr& expr) {
  StateVolumeMemo memo;
  return estimated_expression_state_volume_inner(expr, memo);
}

}  // namespace zorvane::terminal_dwa
