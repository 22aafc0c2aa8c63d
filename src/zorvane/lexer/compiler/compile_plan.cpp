#include "zorvane/lexer/compiler/compile_plan.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/compiler/expr_depth_guard.hpp"
#include "zorvane/lexer/compiler/expr_shape.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {

namespace {

constexpr size_t kParallelPlanMinExprs = 16;
constexpr size_t kParallelPlanMinGroupOps = 128;

struct MaterializedTerminal {
  Expr base;
  std::vector<Expr> exclusions;
  std::vector<Expr> intersections;
};

MaterializedTerminal split_and_materialize(const Expr& expr, NestedGroupOpCache& cache) {
  SplitGroupOps split = split_top_level_group_ops(expr);
  MaterializedTerminal out;
  out.base = materialize_nested_group_ops(std::move(split.base), cache);
  out.exclusions.reserve(split.exclusions.size());
  for (Expr& e : split.exclusions) {
    out.exclusions.push_back(materialize_nested_group_ops(std::move(e), cache));
  }
  out.intersections.reserve(split.intersections.size());
  for (Expr& e : split.intersections) {
    out.intersections.push_back(materialize_nested_group_ops(std::move(e), cache));
  }
  return out;
}

void check_materialized(const MaterializedTerminal& t) {
  ZORVANE_ASSERT(!expr_contains_group_op(t.base),
                 "Expr::Exclude and Expr::Intersect are currently only supported at the top level "
                 "of a terminal expression");
  for (const Expr& e : t.exclusions) {
    ZORVANE_ASSERT(!expr_contains_group_op(e),
                   "nested Expr::Exclude/Expr::Intersect inside an exclusion branch is not "
                   "supported");
  }
  for (const Expr& e : t.intersections) {
    ZORVANE_ASSERT(!expr_contains_group_op(e),
                   "nested Expr::Exclude/Expr::Intersect inside an intersection branch is not "
                   "supported");
  }
}

bool take_parallel_road(std::span<const Expr> exprs) {
  if (exprs.size() < kParallelPlanMinExprs) return false;
  size_t ops = 0;
  for (const Expr& e : exprs) {
    ops += group_op_node_count(e);
    if (ops >= kParallelPlanMinGroupOps) break;
  }
  if (ops < kParallelPlanMinGroupOps) return false;
  return !util::switches::disable_parallel_nested_group_plan();
}

}  // namespace

ExclusionCompilePlan build_exclusion_compile_plan_with_labels_and_cache(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
    NestedGroupOpCache& cache) {
  const size_t n = exprs.size();
  // Splitting and materialising copy subtrees level by level; a hostile
  // depth fails here, before the first copy.
  for (const Expr& e : exprs) detail::check_expr_nesting_depth(e);
  ExclusionCompilePlan plan;
  if (labels.has_value()) {
    ZORVANE_ASSERT(labels->size() == n, "visible profile labels must match expression count");
    plan.labels.emplace();
    plan.labels->reserve(n);
  }
  plan.groups.reserve(n);
  std::vector<MaterializedTerminal> terminals;
  terminals.reserve(n);

  auto add_visible = [&](size_t i, MaterializedTerminal t) {
    check_materialized(t);
    if (plan.labels) {
      plan.labels->push_back({std::string((*labels)[i]), "visible", expr_is_shared(exprs[i])});
    }
    plan.groups.push_back(std::move(t.base));
    terminals.push_back(std::move(t));
  };

  if (take_parallel_road(exprs)) {
    // One fresh cache per terminal; results and counters are folded in
    // input order on this thread, so both roads give the same plan.
    std::vector<std::optional<MaterializedTerminal>> done(n);
    std::vector<NestedGroupOpCache> caches(n);
    tbb::parallel_for(size_t{0}, n, [&](size_t i) {
      done[i] = split_and_materialize(exprs[i], caches[i]);
    });
    for (size_t i = 0; i < n; ++i) {
      cache.hits += caches[i].hits;
      cache.misses += caches[i].misses;
      cache.compiled_ms += caches[i].compiled_ms;
      cache.max_compile_ms = std::max(cache.max_compile_ms, caches[i].max_compile_ms);
      add_visible(i, std::move(*done[i]));
    }
  } else {
    for (size_t i = 0; i < n; ++i) add_visible(i, split_and_materialize(exprs[i], cache));
  }

  uint32_t next = static_cast<uint32_t>(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string label = plan.labels ? (*plan.labels)[i].name : std::string();
    auto add_branches = [&](std::vector<Expr>& operands, GroupRelationTable& table,
                            const char* kind, const char* suffix) {
      for (size_t k = 0; k < operands.size(); ++k) {
        table[static_cast<uint32_t>(i)].insert(next);
        if (plan.labels) {
          plan.labels->push_back(
              {fmt::format("{}::{}#{}", label, suffix, k), kind, expr_is_shared(operands[k])});
        }
        plan.groups.push_back(std::move(operands[k]));
        ++next;
      }
    };
    add_branches(terminals[i].exclusions, plan.exclusions, "internal_exclusion", "exclude");
    add_branches(terminals[i].intersections, plan.intersections, "internal_intersection",
                 "intersect");
  }
  std::erase_if(plan.exclusions, [](const auto& kv) { return kv.second.empty(); });
  std::erase_if(plan.intersections, [](const auto& kv) { return kv.second.empty(); });
  plan.visible_groups = n;
  plan.local_small_product = false;
  return plan;
}

ExclusionCompilePlan build_exclusion_compile_plan_with_labels(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels) {
  NestedGroupOpCache cache;
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels_and_cache(exprs, labels, cache);
  if (cache.misses > 0 && util::switches::profile_tokenizer_timing()) {
    std::string line = fmt::format(
        "[zorvane/profile][tokenizer] nested_group_ops cache_entries={} cache_hits={} "
        "cache_misses={} compiled_ms={:.3f} max_compile_ms={:.3f}\n",
        cache.entries.size(), cache.hits, cache.misses, cache.compiled_ms, cache.max_compile_ms);
    std::fputs(line.c_str(), stderr);
  }
  return plan;
}

std::pair<size_t, size_t> outer_group_op_counts(const Expr& expr) {
  size_t exclusions = 0;
  size_t intersections = 0;
  const Expr* cur = &expr;
  while (true) {
    if (auto* x = cur->as<Expr::ExcludeNode>()) {
      ++exclusions;
      cur = x->expr.get();
    } else if (auto* i = cur->as<Expr::IntersectNode>()) {
      ++intersections;
      cur = i->expr.get();
    } else if (auto* sh = cur->as<Expr::SharedNode>();
               sh != nullptr && (sh->expr->kind() == ExprKind::Intersect ||
                                 sh->expr->kind() == ExprKind::Exclude)) {
      cur = sh->expr.get();
    } else {
      break;
    }
  }
  return {exclusions, intersections};
}

bool expression_supports_deferred_dense_runtime(const Expr& expr) {
  if (outer_group_op_counts(expr) != std::pair<size_t, size_t>{0, 1}) return false;
  std::span<const Expr> one(&expr, 1);
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(one, std::nullopt);
  if (plan.visible_groups != 1 || plan.groups.size() != 2 || !plan.exclusions.empty() ||
      plan.intersections.size() != 1) {
    return false;
  }
  const auto& [key, set] = *plan.intersections.begin();
  return key == 0 && set.size() == 1 && *set.begin() == 1;
}

}  // namespace zorvane::lexer
