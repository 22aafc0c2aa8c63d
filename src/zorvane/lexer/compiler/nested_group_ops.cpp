#include "zorvane/lexer/compiler/nested_group_ops.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/compiler/compile_plan.hpp"
#include "zorvane/lexer/compiler/dense_binary_exclusion.hpp"
#include "zorvane/lexer/compiler/expr_depth_guard.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/plan_driver.hpp"
#include "zorvane/util/profile.hpp"

namespace zorvane::lexer {

namespace {

bool is_group_op(const Expr& e) {
  return e.kind() == ExprKind::Intersect || e.kind() == ExprKind::Exclude;
}

// Calls f on every child of `e` in walk order.
template <class F>
void for_each_child(const Expr& e, F&& f) {
  switch (e.kind()) {
    case ExprKind::Repeat:
      f(*e.as<Expr::RepeatNode>()->expr);
      return;
    case ExprKind::Shared:
      f(*e.as<Expr::SharedNode>()->expr);
      return;
    case ExprKind::Seq:
      for (const Expr& item : e.as<Expr::SeqNode>()->items) f(item);
      return;
    case ExprKind::Choice:
      for (const Expr& item : e.as<Expr::ChoiceNode>()->items) f(item);
      return;
    case ExprKind::Intersect: {
      auto* n = e.as<Expr::IntersectNode>();
      f(*n->expr);
      f(*n->intersect);
      return;
    }
    case ExprKind::Exclude: {
      auto* n = e.as<Expr::ExcludeNode>();
      f(*n->expr);
      f(*n->exclude);
      return;
    }
    default:
      return;
  }
}

Expr materialize_impl(Expr expr, NestedGroupOpCache& cache);

// Nodes a deep copy of `e` allocates (a Shared node copies its handle only).
uint64_t owned_node_count(const Expr& e) {
  uint64_t count = 0;
  std::vector<const Expr*> stack{&e};
  while (!stack.empty()) {
    const Expr* cur = stack.back();
    stack.pop_back();
    ++count;
    for_each_child(*cur, [&](const Expr& c) {
      if (cur->kind() != ExprKind::Shared) stack.push_back(&c);
    });
  }
  return count;
}

void charge_entry(NestedGroupOpCache& cache, const Expr& key, const DFA& dfa) {
  cache.held_transitions += dfa.transition_count();
  cache.held_key_nodes += owned_node_count(key);
  if (cache.held_transitions > kMaxNestedGroupOpTransitions ||
      cache.held_key_nodes > kMaxNestedGroupOpKeyNodes) {
    invariant::fail_compilation_resource_limit(fmt::format(
        "nested group operations hold more than {} transitions or {} expression nodes",
        kMaxNestedGroupOpTransitions, kMaxNestedGroupOpKeyNodes));
  }
}

std::shared_ptr<const DFA> compile_operand_handle(Expr operand) {
  if (auto* d = operand.as<Expr::DfaNode>()) return d->dfa;
  return std::make_shared<const DFA>(compile_single_expr_dfa(std::move(operand)));
}

DFA compile_group_op(const Expr& node, NestedGroupOpCache& cache) {
  if (auto* ex = node.as<Expr::ExcludeNode>()) {
    switch (ex->exclude->kind()) {
      case ExprKind::Intersect:
      case ExprKind::Seq:
      case ExprKind::Choice:
      case ExprKind::Exclude:
      case ExprKind::Repeat:
      case ExprKind::Shared: {
        auto left = compile_operand_handle(materialize_impl(*ex->expr, cache));
        auto right = compile_operand_handle(materialize_impl(*ex->exclude, cache));
        if (auto dense = build_dense_binary_exclusion_dfa(*left, *right, expr_u8set(node))) {
          return std::move(*dense);
        }
        break;
      }
      default:
        break;
    }
  }
  std::vector<Expr> one;
  one.push_back(node);
  ExclusionCompilePlan plan =
      build_exclusion_compile_plan_with_labels_and_cache(one, std::nullopt, cache);
  return compile_with_plan_internal_options(std::move(plan), false, false).dfa;
}

}  // namespace

bool expr_contains_group_op(const Expr& expr) {
  detail::ExprDepthGuard guard;
  if (is_group_op(expr)) return true;
  bool found = false;
  for_each_child(expr, [&](const Expr& c) { found = found || expr_contains_group_op(c); });
  return found;
}

size_t group_op_node_count(const Expr& expr) {
  detail::ExprDepthGuard guard;
  size_t count = is_group_op(expr) ? 1 : 0;
  for_each_child(expr, [&](const Expr& c) { count += group_op_node_count(c); });
  return count;
}

void count_nested_group_ops(const Expr& expr, ExprCountMap& counts) {
  detail::ExprDepthGuard guard;
  if (is_group_op(expr)) counts[expr] += 1;
  for_each_child(expr, [&](const Expr& c) { count_nested_group_ops(c, counts); });
}

SplitGroupOps split_top_level_group_ops(const Expr& expr) {
  // The spine is walked iteratively: it may be as long as the input is deep.
  struct Branch {
    bool exclusion;
    const Expr* operand;
  };
  std::vector<Branch> spine;
  const Expr* cur = &expr;
  while (true) {
    while (auto* sh = cur->as<Expr::SharedNode>()) {
      if (!is_group_op(*sh->expr)) break;
      cur = sh->expr.get();
    }
    if (auto* i = cur->as<Expr::IntersectNode>()) {
      spine.push_back({false, i->intersect.get()});
      cur = i->expr.get();
    } else if (auto* x = cur->as<Expr::ExcludeNode>()) {
      spine.push_back({true, x->exclude.get()});
      cur = x->expr.get();
    } else {
      break;
    }
  }
  SplitGroupOps out{*cur, {}, {}};
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    (it->exclusion ? out.exclusions : out.intersections).push_back(*it->operand);
  }
  return out;
}

std::optional<Expr> lift_single_nested_intersection(const Expr& expr) {
  auto* seq = expr.as<Expr::SeqNode>();
  if (seq == nullptr || seq->items.empty()) return std::nullopt;
  const Expr::IntersectNode* found = nullptr;
  size_t at = 0;
  for (size_t i = 0; i < seq->items.size(); ++i) {
    const Expr& item = seq->items[i];
    const Expr::IntersectNode* node = item.as<Expr::IntersectNode>();
    if (node == nullptr) {
      if (auto* sh = item.as<Expr::SharedNode>()) node = sh->expr->as<Expr::IntersectNode>();
    }
    if (node == nullptr) continue;
    if (found != nullptr) return std::nullopt;
    found = node;
    at = i;
  }
  if (found == nullptr) return std::nullopt;
  std::vector<Expr> first = seq->items;
  std::vector<Expr> second = seq->items;
  first[at] = *found->expr;
  second[at] = *found->intersect;
  return Expr::intersect(optimize(Expr::seq(std::move(first))),
                         optimize(Expr::seq(std::move(second))));
}

std::optional<Expr> rebuild_single_visible_group_expression(
    std::span<const Expr> components, const GroupRelationTable& exclusions,
    const GroupRelationTable& intersections) {
  if (components.empty()) return std::nullopt;
  for (const auto& [key, set] : exclusions) {
    if (key != 0) return std::nullopt;
  }
  for (const auto& [key, set] : intersections) {
    if (key != 0) return std::nullopt;
  }
  std::vector<bool> used(components.size(), false);
  used[0] = true;
  Expr acc = components[0];
  auto apply = [&](const GroupRelationTable& table, bool exclusion) {
    for (const auto& [key, set] : table) {
      for (uint32_t index : set) {
        if (index == 0 || index >= components.size() || used[index]) return false;
        used[index] = true;
        acc = exclusion ? Expr::exclude(std::move(acc), components[index])
                        : Expr::intersect(std::move(acc), components[index]);
      }
    }
    return true;
  };
  if (!apply(exclusions, true) || !apply(intersections, false)) return std::nullopt;
  if (std::find(used.begin(), used.end(), false) != used.end()) return std::nullopt;
  return optimize(std::move(acc));
}

Expr materialize_nested_group_ops(Expr expr, NestedGroupOpCache& cache) {
  // Operands and subtree keys are copied per level below; a hostile depth is
  // refused before any copy is made.
  detail::check_expr_nesting_depth(expr);
  return materialize_impl(std::move(expr), cache);
}

namespace {

Expr materialize_impl(Expr expr, NestedGroupOpCache& cache) {
  detail::ExprDepthGuard guard;
  switch (expr.kind()) {
    case ExprKind::U8Seq:
    case ExprKind::U8Class:
    case ExprKind::Dfa:
    case ExprKind::Epsilon:
      return expr;
    case ExprKind::Seq:
      for (Expr& item : expr.as_mut<Expr::SeqNode>()->items) {
        item = materialize_impl(std::move(item), cache);
      }
      return expr;
    case ExprKind::Choice:
      for (Expr& item : expr.as_mut<Expr::ChoiceNode>()->items) {
        item = materialize_impl(std::move(item), cache);
      }
      return expr;
    case ExprKind::Repeat: {
      auto* r = expr.as_mut<Expr::RepeatNode>();
      *r->expr = materialize_impl(std::move(*r->expr), cache);
      return expr;
    }
    case ExprKind::Shared: {
      // Without a group operation inside, the materialised copy would equal
      // the held expression: keep the node and its handle. With one, the
      // result is the materialised innermost non-Shared expression whatever
      // the number of wrappers, so only that one is copied (one copy per
      // wrapper would be quadratic in a long chain).
      const Expr& held = *expr.as<Expr::SharedNode>()->expr;
      if (!expr_contains_group_op(held)) return expr;
      return materialize_impl(detail::strip_shared(held), cache);
    }
    case ExprKind::Intersect:
    case ExprKind::Exclude:
      break;
  }
  if (!cache.entries.empty()) {
    if (auto it = cache.entries.find(expr); it != cache.entries.end()) {
      cache.hits += 1;
      return Expr::dfa(it->second);
    }
  }
  cache.misses += 1;
  auto start = std::chrono::steady_clock::now();
  auto handle = std::make_shared<const DFA>(compile_group_op(expr, cache));
  double elapsed = util::elapsed_ms(start);
  cache.compiled_ms += elapsed;
  cache.max_compile_ms = std::max(cache.max_compile_ms, elapsed);
  charge_entry(cache, expr, *handle);
  cache.entries.emplace(std::move(expr), handle);
  return Expr::dfa(std::move(handle));
}

}  // namespace

}  // namespace zorvane::lexer
