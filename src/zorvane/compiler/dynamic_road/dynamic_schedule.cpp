#include "zorvane/compiler/dynamic_road/dynamic_schedule.hpp"

#include <vector>

#include "zorvane/compiler/compile_pool.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler {
namespace {

using grammar::GrammarDef;
using lexer::Expr;

constexpr size_t kTinyMaxTerminals = 16;
constexpr size_t kTinyMaxRules = 64;
constexpr size_t kTinyMaxDirectStates = 64;
constexpr u128 kTinyMaxTotalStates = 4096;
constexpr u128 kTinyMaxSingleStates = 2048;
constexpr size_t kEarlyOverlapMinRulesExclusive = 64;

}  // namespace

bool consume_early_overlap_cost(const Expr& root, size_t& budget) {
  // Explicit stack: user-shaped trees may be deep. Children are pushed in
  // reverse so they are visited left to right.
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    size_t cost = 1;
    if (const auto* s = e->as<Expr::U8SeqNode>()) {
      cost = s->bytes.size() + 1;
    } else if (const auto* d = e->as<Expr::DfaNode>()) {
      const uint64_t states = d->dfa ? d->dfa->num_states() : 0;
      const uint64_t transitions = d->dfa ? d->dfa->transition_count() : 0;
      cost = states > SIZE_MAX - transitions - 1 ? SIZE_MAX : static_cast<size_t>(states + transitions + 1);
    }
    if (cost >= budget) {
      budget = 0;
      return true;
    }
    budget -= cost;
    if (const auto* n = e->as<Expr::IntersectNode>()) {
      stack.push_back(n->intersect.get());
      stack.push_back(n->expr.get());
    } else if (const auto* n = e->as<Expr::ExcludeNode>()) {
      stack.push_back(n->exclude.get());
      stack.push_back(n->expr.get());
    } else if (const auto* n = e->as<Expr::SeqNode>()) {
      for (auto it = n->items.rbegin(); it != n->items.rend(); ++it) stack.push_back(&*it);
    } else if (const auto* n = e->as<Expr::ChoiceNode>()) {
      for (auto it = n->items.rbegin(); it != n->items.rend(); ++it) stack.push_back(&*it);
    } else if (const auto* n = e->as<Expr::RepeatNode>()) {
      stack.push_back(n->expr.get());
    } else if (const auto* n = e->as<Expr::SharedNode>()) {
      if (n->expr) stack.push_back(n->expr.get());
    }
  }
  return false;
}

bool terminals_fit_early_overlap_budget(const GrammarDef& g) {
  size_t budget = kEarlyOverlapBudget;
  for (const grammar::Terminal& t : g.terminals) {
    size_t cost = 1;
    if (const auto* l = t.as<grammar::Terminal::Literal>()) {
      cost = l->bytes.size() + 1;
    } else if (const auto* p = t.as<grammar::Terminal::Pattern>()) {
      cost = p->pattern.size() + 1;
    } else if (const auto* x = t.as<grammar::Terminal::Expr>()) {
      if (consume_early_overlap_cost(x->expr, budget)) return false;
      continue;
    }
    if (cost >= budget) return false;
    budget -= cost;
  }
  return true;
}

bool dynamic_early_overlap_disabled() { return util::switches::disable_dynamic_early_overlap(); }

bool early_overlap_selected(const GrammarDef& g) {
  if (dynamic_early_overlap_disabled()) return false;
  return !g.direct_regular_automaton && !macro_parallelism_disabled() &&
         g.rules.size() > kEarlyOverlapMinRulesExclusive && terminals_fit_early_overlap_budget(g) &&
         !util::switches::profile_dynamic_mask_quotient();
}

bool dynamic_grammar_is_tiny(const GrammarDef& g) {
  return g.terminals.size() <= kTinyMaxTerminals && g.rules.size() <= kTinyMaxRules &&
         (!g.direct_regular_automaton || g.direct_regular_automaton->states.size() <= kTinyMaxDirectStates);
}

bool tiny_single_thread_decision(bool tiny, bool prefactored, bool large_bounded, u128 total, u128 max) {
  return tiny && prefactored && !large_bounded && total <= kTinyMaxTotalStates && max <= kTinyMaxSingleStates;
}

}  // namespace zorvane::compiler
