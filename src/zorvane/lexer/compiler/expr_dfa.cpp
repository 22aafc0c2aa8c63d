#include "zorvane/lexer/compiler/expr_dfa.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "absl/container/flat_hash_map.h"
#include "zorvane/lexer/compiler/byte_nfa_builder.hpp"
#include "zorvane/lexer/compiler/compile_plan.hpp"
#include "zorvane/lexer/compiler/deterministic_prefix.hpp"
#include "zorvane/lexer/compiler/direct_component.hpp"
#include "zorvane/lexer/compiler/expr_depth_guard.hpp"
#include "zorvane/lexer/compiler/plan_driver.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {

namespace {

using Clock = std::chrono::steady_clock;

bool profiling() { return util::switches::profile_tokenizer_timing(); }

void emit(const std::string& line) { std::fputs(line.c_str(), stderr); }

// The byte-NFA road: prefix-shared layout, epsilon condensation,
// determinisation and minimisation. Durations land in the out-parameters
// when timing is on.
DFA nfa_road(Expr expr, bool timed, double* nfa_ms, double* condense_ms, double* determinize_ms) {
  auto t0 = Clock::now();
  // Simplification copies what each Shared node holds, once per wrapper; a
  // hostile depth fails here first.
  detail::check_expr_nesting_depth(expr);
  NFA nfa{build_states(1), 0};
  NumberedExprList list;
  list.emplace_back(0, optimize(std::move(expr)));
  append_prefix_shared_expressions(nfa, std::move(list));
  if (timed) *nfa_ms = util::elapsed_ms(t0);
  auto t1 = Clock::now();
  nfa.condense_epsilon_sccs();
  if (timed) *condense_ms = util::elapsed_ms(t1);
  auto t2 = Clock::now();
  DFA dfa = nfa.to_minimized_dfa();
  if (dfa.num_groups() == 0) dfa.ensure_group_capacity(1);
  if (timed) {
    (void)dfa.transition_count();
    *determinize_ms = util::elapsed_ms(t2);
  }
  return dfa;
}

}  // namespace

DFA compile_terminal_expr_dfa(Expr expr) {
  std::vector<Expr> one;
  one.push_back(std::move(expr));
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(one, std::nullopt);
  return compile_with_plan_internal_options(std::move(plan), false, false).dfa;
}

DFA expr_build(Expr expr) { return compile_terminal_expr_dfa(std::move(expr)); }

DFA compile_single_expr_dfa(Expr expr) {
  const bool timed = profiling();
  auto t0 = Clock::now();
  if (auto direct = compile_product_component_dfa_direct_with_options_and_cache(expr, false, nullptr)) {
    double direct_ms = timed ? util::elapsed_ms(t0) : 0.0;
    DFA dfa = std::move(direct->dfa);
    dfa.ensure_group_capacity(1);
    dfa.set_group_u8set(0, expr_u8set(expr));
    if (direct->recompute_futures) dfa.recompute_possible_futures();
    if (timed) {
      emit(fmt::format(
          "[zorvane/profile][tokenizer] single_expr_path path=direct states={} transitions={} "
          "direct_ms={:.3f}\n",
          dfa.num_states(), dfa.transition_count(), direct_ms));
    }
    return dfa;
  }
  double direct_attempt_ms = timed ? util::elapsed_ms(t0) : 0.0;
  double nfa_ms = 0, condense_ms = 0, determinize_ms = 0;
  DFA dfa = nfa_road(std::move(expr), timed, &nfa_ms, &condense_ms, &determinize_ms);
  if (timed) {
    emit(fmt::format(
        "[zorvane/profile][tokenizer] single_expr_path path=nfa_dfa states={} transitions={} "
        "direct_attempt_ms={:.3f} nfa_ms={:.3f} condense_ms={:.3f} determinize_ms={:.3f}\n",
        dfa.num_states(), dfa.transition_count(), direct_attempt_ms, nfa_ms, condense_ms,
        determinize_ms));
  }
  return dfa;
}

DFA compile_expr_to_dfa(Expr expr) {
  return nfa_road(std::move(expr), false, nullptr, nullptr, nullptr);
}

void append_prefix_shared_expressions(NFA& nfa, NumberedExprList list) {
  struct TrieKeyHash {
    size_t operator()(const std::pair<uint32_t, DeterministicPrefixAtom>& k) const {
      return absl::HashOf(k.first, k.second);
    }
  };
  absl::flat_hash_map<std::pair<uint32_t, DeterministicPrefixAtom>, uint32_t, TrieKeyHash> trie;
  std::vector<std::pair<uint32_t, uint32_t>> finals;
  std::vector<std::tuple<uint32_t, uint32_t, Expr>> tails;
  for (auto& [group, expr] : list) {
    std::vector<DeterministicPrefixAtom> atoms;
    Expr rest = deterministic_prefix::collect(expr, atoms);
    uint32_t s = 0;
    for (const DeterministicPrefixAtom& a : atoms) {
      auto key = std::make_pair(s, a);
      if (auto it = trie.find(key); it != trie.end()) {
        s = it->second;
        continue;
      }
      uint32_t t = nfa_add_state(nfa);
      Expr step = std::holds_alternative<uint8_t>(a.value)
                      ? Expr::u8seq(std::vector<uint8_t>{std::get<uint8_t>(a.value)})
                      : Expr::u8class(std::get<U8Set>(a.value));
      append_compiled_expr(step, nfa, s, t);
      trie.emplace(std::move(key), t);
      s = t;
    }
    if (rest.kind() == ExprKind::Epsilon) {
      finals.emplace_back(s, group);
    } else {
      tails.emplace_back(s, group, std::move(rest));
    }
  }
  for (const auto& [r, group] : finals) nfa.states[r].finalizers.insert(group);
  for (auto& [r, group, rest] : tails) {
    uint32_t t = nfa_add_state(nfa);
    append_compiled_expr(rest, nfa, r, t);
    nfa.states[t].finalizers.insert(group);
  }
}

U8Set expr_u8set(const Expr& expr) {
  detail::ExprDepthGuard guard;
  switch (expr.kind()) {
    case ExprKind::U8Seq: {
      U8Set s;
      for (uint8_t b : expr.as<Expr::U8SeqNode>()->bytes) s.insert(b);
      return s;
    }
    case ExprKind::U8Class:
      return expr.as<Expr::U8ClassNode>()->set;
    case ExprKind::Dfa: {
      U8Set s;
      for (const DFAState& st : expr.as<Expr::DfaNode>()->dfa->states()) {
        for (const auto& [byte, target] : st.transitions) s.insert(byte);
      }
      return s;
    }
    case ExprKind::Epsilon:
      return U8Set();
    case ExprKind::Intersect: {
      auto* n = expr.as<Expr::IntersectNode>();
      return expr_u8set(*n->expr).intersection(expr_u8set(*n->intersect));
    }
    case ExprKind::Exclude:
      return expr_u8set(*expr.as<Expr::ExcludeNode>()->expr);
    case ExprKind::Seq: {
      U8Set s;
      for (const Expr& item : expr.as<Expr::SeqNode>()->items) s.union_with(expr_u8set(item));
      return s;
    }
    case ExprKind::Choice: {
      U8Set s;
      for (const Expr& item : expr.as<Expr::ChoiceNode>()->items) s.union_with(expr_u8set(item));
      return s;
    }
    case ExprKind::Repeat:
      return expr_u8set(*expr.as<Expr::RepeatNode>()->expr);
    case ExprKind::Shared:
      return expr_u8set(*expr.as<Expr::SharedNode>()->expr);
  }
  return U8Set();
}

}  // namespace zorvane::lexer
