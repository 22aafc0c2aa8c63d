#include "zorvane/compiler/tokenizer_plan/exact_runtime_tokenizer.hpp"

#include <map>
#include <memory>

#include "tbb/parallel_for.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/compiler/compile_plan.hpp"
#include "zorvane/lexer/compiler/plan_driver.hpp"

namespace zorvane::compiler {

using lexer::DFA;
using lexer::Expr;

lexer::DFA DeferredDfa::finish_runtime() && {
  return std::move(std::get<Dfa>(value_).dfa);
}

std::pair<DFA, std::set<uint32_t>> isolate_component_nullable_start(DFA dfa,
                                                                   uint32_t terminal_count) {
  lexer::Tokenizer t = lexer::Regex(std::move(dfa)).into_tokenizer(terminal_count, nullptr);
  std::set<uint32_t> drained = t.isolate_start_state_and_drain_nullable_terminals();
  return {t.dfa(), std::move(drained)};
}

lexer::Tokenizer build_exact_partitioned_runtime_tokenizer(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
    std::span<const uint32_t> lexer_partitions,
    const lexer::ResidualIsolationClasses& classes) {
  const size_t n = exprs.size();
  ZORVANE_ASSERT(lexer_partitions.size() == n, "one lexer partition id is required per terminal");
  ZORVANE_ASSERT(classes.size() == n, "one residual isolation class entry is required per terminal");
  ZORVANE_ASSERT(!labels || labels->size() == n, "one profile label is required per terminal");

  std::map<uint32_t, std::vector<size_t>> partitions;
  for (size_t t = 0; t < n; ++t) partitions[lexer_partitions[t]].push_back(t);
  for (const auto& [pid, ids] : partitions) {
    std::optional<uint32_t> common;
    bool any_protected = false;
    bool any_unprotected = false;
    for (size_t t : ids) {
      ZORVANE_ASSERT(t < n, "terminal index {} out of range", t);
      if (classes[t]) {
        ZORVANE_ASSERT(!common || *common == *classes[t],
                       "one lexer partition cannot contain distinct protected residual classes");
        common = classes[t];
        any_protected = true;
      } else {
        any_unprotected = true;
      }
    }
    ZORVANE_ASSERT(!(any_protected && any_unprotected),
                   "one lexer partition cannot mix protected and unprotected residual coordinates");
  }

  // The deferred dense-cell plan is not part of this version and declines,
  // so every partition is compiled through its plan into a plain DFA.
  std::vector<std::pair<uint32_t, std::vector<size_t>>> work(partitions.begin(), partitions.end());
  std::vector<std::optional<DeferredDfa>> compiled(work.size());
  tbb::parallel_for(size_t{0}, work.size(), [&](size_t i) {
    const auto& ids = work[i].second;
    std::vector<Expr> part;
    std::vector<std::string> part_labels;
    for (size_t id : ids) {
      part.push_back(exprs[id].clone());
      if (labels) part_labels.push_back((*labels)[id]);
    }
    std::optional<std::span<const std::string>> l;
    if (labels) l = std::span<const std::string>(part_labels);
    lexer::ExclusionCompilePlan plan = lexer::build_exclusion_compile_plan_with_labels(part, l);
    compiled[i] = DeferredDfa::from_dfa(
        lexer::compile_with_plan_internal_options(std::move(plan), false, false).dfa);
  });

  DFA root = DFA::new_(1);
  root.ensure_group_capacity(n);
  lexer::BitSet root_futures(n);
  for (size_t i = 0; i < work.size(); ++i) {
    const auto& ids = work[i].second;
    DFA component = std::move(*compiled[i]).finish_runtime();
    component = isolate_component_nullable_start(std::move(component),
                                                 static_cast<uint32_t>(ids.size()))
                    .first;
    ZORVANE_ASSERT(component.num_states() > 0, "a lexer component needs a start state");
    for (uint64_t g : component.states()[0].possible_future_group_ids.iter()) {
      if (g < ids.size() && ids[g] < n) root_futures.set(ids[g]);
    }
    std::vector<uint64_t> map(ids.begin(), ids.end());
    const uint32_t start = root.append_rebased_component(std::move(component), map);
    root.add_epsilon_transition(0, start);
  }
  root.set_possible_future_group_ids(0, std::move(root_futures));
  auto stored = std::make_shared<const std::vector<Expr>>(exprs.begin(), exprs.end());
  return lexer::Tokenizer::from_parts(std::move(root), static_cast<uint32_t>(n), std::move(stored));
}

}  // namespace zorvane::compiler
