#include "zorvane/compiler/tokenizer_plan/shared_factoring.hpp"

#include <chrono>

#include "absl/container/flat_hash_map.h"
#include "tbb/parallel_for.h"
#include "tbb/task_arena.h"
#include "zorvane/compiler/tokenizer_plan/expr_factoring.hpp"
#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler {

using grammar::GrammarDef;
using lexer::Expr;
using lexer::ExprKind;
using Clock = std::chrono::steady_clock;

namespace {

struct WalkEntry {
  int state = 1;  // 1 met once, 2 repeated
  Expr::Handle handle;
};

// Insertion order keeps the repeated list deterministic.
struct WalkTable {
  absl::flat_hash_map<const Expr*, size_t> index;
  std::vector<WalkEntry> entries;
};

// Pushes the children a walk continues with (operands left to right).
template <class F>
void for_children(const Expr& e, F&& f) {
  switch (e.kind()) {
    case ExprKind::Intersect: {
      const auto* x = e.as<Expr::IntersectNode>();
      f(*x->expr);
      f(*x->intersect);
      break;
    }
    case ExprKind::Exclude: {
      const auto* x = e.as<Expr::ExcludeNode>();
      f(*x->expr);
      f(*x->exclude);
      break;
    }
    case ExprKind::Seq:
      for (const Expr& c : e.as<Expr::SeqNode>()->items) f(c);
      break;
    case ExprKind::Choice:
      for (const Expr& c : e.as<Expr::ChoiceNode>()->items) f(c);
      break;
    case ExprKind::Repeat:
      f(*e.as<Expr::RepeatNode>()->expr);
      break;
    default:
      break;
  }
}

void collect(const Expr& root, WalkTable& table) {
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* s = e->as<Expr::SharedNode>()) {
      auto [it, inserted] = table.index.try_emplace(s->expr.get(), table.entries.size());
      if (!inserted) {
        table.entries[it->second].state = 2;
        continue;
      }
      table.entries.push_back(WalkEntry{1, s->expr});
      stack.push_back(s->expr.get());
      continue;
    }
    // Reverse so that children are visited in order.
    std::vector<const Expr*> kids;
    for_children(*e, [&](const Expr& c) { kids.push_back(&c); });
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

void propagate(const Expr& root, WalkTable& table, std::vector<size_t>& work) {
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* s = e->as<Expr::SharedNode>()) {
      auto it = table.index.find(s->expr.get());
      ZORVANE_ASSERT(it != table.index.end(), "all reachable shared nodes were discovered");
      WalkEntry& entry = table.entries[it->second];
      if (entry.state == 1) {
        entry.state = 2;
        work.push_back(it->second);
      }
      continue;
    }
    for_children(*e, [&](const Expr& c) { stack.push_back(&c); });
  }
}

}  // namespace

bool expression_tree_reaches_budget(const Expr& expr, uint64_t& remaining) {
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (remaining < 2) {
      remaining = 0;
      return true;
    }
    --remaining;
    if (const auto* s = e->as<Expr::SharedNode>()) {
      stack.push_back(s->expr.get());
      continue;
    }
    std::vector<const Expr*> kids;
    for_children(*e, [&](const Expr& c) { kids.push_back(&c); });
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return false;
}

std::vector<Expr> prepare_factored_terminal_expressions(const GrammarDef& grammar) {
  const bool profiling = util::switches::profile_compile_summary_on();
  const auto start = Clock::now();
  size_t repeated_count = 0;
  double collect_ms = 0.0;
  double shared_factor_ms = 0.0;

  // The table keeps a handle on every keyed shared expression while the
  // factored terminals are built, so no key address can be reused.
  WalkTable table;
  SharedFactorCache cache;
  if (!util::switches::disable_shared_factoring()) {
    for (const auto& t : grammar.terminals) collect(terminal_expr(t), table);
    std::vector<size_t> work;
    for (size_t i = 0; i < table.entries.size(); ++i) {
      if (table.entries[i].state == 2) work.push_back(i);
    }
    while (!work.empty()) {
      const size_t i = work.back();
      work.pop_back();
      propagate(*table.entries[i].handle, table, work);
    }
    std::vector<size_t> repeated;
    for (size_t i = 0; i < table.entries.size(); ++i) {
      if (table.entries[i].state == 2) repeated.push_back(i);
    }
    if (profiling) {
      collect_ms = util::elapsed_ms(start);
      repeated_count = repeated.size();
    }
    if (!repeated.empty()) {
      const auto t0 = Clock::now();
      std::vector<Expr::Handle> factored(repeated.size());
      tbb::parallel_for(size_t{0}, repeated.size(), [&](size_t k) {
        factored[k] = std::make_shared<const Expr>(
            factor_regex_expr(table.entries[repeated[k]].handle->clone()));
      });
      for (size_t k = 0; k < repeated.size(); ++k) {
        const auto& handle = table.entries[repeated[k]].handle;
        cache.entries.emplace(handle.get(), std::make_pair(handle, std::move(factored[k])));
      }
      if (profiling) shared_factor_ms = util::elapsed_ms(t0);
    }
  }

  const size_t n = grammar.terminals.size();
  auto factor_one = [&](size_t i) {
    Expr e = terminal_expr(grammar.terminals[i]);
    return cache.empty() ? factor_regex_expr(std::move(e))
                         : factor_regex_expr_with_shared_cache(std::move(e), cache);
  };
  bool parallel = false;
  if (tbb::this_task_arena::max_concurrency() >= 2) {
    uint64_t remaining = kParallelFactoringNodeBudget;
    for (const auto& t : grammar.terminals) {
      const auto* x = t.as<grammar::Terminal::Expr>();
      if (x != nullptr && expression_tree_reaches_budget(x->expr, remaining)) {
        parallel = true;
        break;
      }
    }
  }
  std::vector<Expr> out(n);
  if (parallel) {
    tbb::parallel_for(size_t{0}, n, [&](size_t i) { out[i] = factor_one(i); });
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = factor_one(i);
  }
  if (profiling) {
    util::ProfileLine("shared_terminal_factoring")
        .kv("repeated", repeated_count)
        .ms("collect_ms", collect_ms)
        .ms("shared_factor_ms", shared_factor_ms)
        .ms("total_ms", util::elapsed_ms(start))
        .emit();
  }
  return out;
}

}  // namespace zorvane::compiler
