// Product components (see product_component.hpp).
#include "zorvane/lexer/compiler/product_component.hpp"

#include <chrono>
#include <limits>

#include "tbb/parallel_for.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/compiler/bounded_repeat.hpp"
#include "zorvane/lexer/compiler/compile_plan.hpp"
#include "zorvane/lexer/compiler/direct_component.hpp"
#include "zorvane/lexer/compiler/dfa_helpers.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/expr_shape.hpp"
#include "zorvane/lexer/compiler/plan_driver.hpp"
#include "zorvane/lexer/compiler/product_classes.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/lexer/compiler/zero_min_repeat.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {
namespace {

// Upper bounds below this stay ordinary DFAs: expanding them is cheap.
constexpr uint64_t kVirtualRepeatMinUpperBound = 32;

const Expr& strip_shared(const Expr& e) {
  const Expr* cur = &e;
  while (const auto* s = cur->as<Expr::SharedNode>()) cur = s->expr.get();
  return *cur;
}

// Component states of a virtual repeat are q * m + r with q <= max; every one
// of them must be a u32. A bound below the minimum matches nothing, which the
// general road builds exactly, so such repeats are not made virtual either.
bool virtual_repeat_fits(uint64_t min, uint64_t max, size_t base_states) {
  if (min > max || max >= UINT32_MAX || base_states == 0) return false;
  uint64_t total = 0;
  return !__builtin_mul_overflow(max + 1, static_cast<uint64_t>(base_states), &total) &&
         total <= UINT32_MAX;
}

std::optional<ProductComponent> try_virtual_repeat(const Expr& expr,
                                                   const RepeatBaseCache* cache) {
  const auto* rep = expr.as<Expr::RepeatNode>();
  if (rep == nullptr || !rep->max || *rep->max < kVirtualRepeatMinUpperBound) return std::nullopt;
  auto base = cached_direct_bounded_repeat_base_dfa_unconditionally(*rep->expr, cache);
  if (!base || !*base) return std::nullopt;
  if (!virtual_repeat_fits(rep->min, *rep->max, (*base)->num_states())) return std::nullopt;
  return ProductComponent{ProductComponent::VirtualRepeat{static_cast<uint32_t>(rep->min),
                                                          static_cast<uint32_t>(*rep->max),
                                                          std::move(*base)}};
}

}  // namespace

ProductComponent ProductComponent::fixed_sequence(std::vector<U8Set> sets) {
  const size_t n = sets.size();
  std::vector<bool> live(n + 1, true);
  for (size_t i = n; i-- > 0;) live[i] = live[i + 1] && !sets[i].is_empty();
  return ProductComponent{
      FixedSequence{std::make_shared<const std::vector<U8Set>>(std::move(sets)),
                    std::make_shared<const std::vector<bool>>(std::move(live))}};
}

const DFA* ProductComponent::dfa() const {
  if (const auto* d = std::get_if<SharedDfa>(&kind)) return d->dfa.get();
  if (const auto* l = std::get_if<LazyZeroMinRepeatSuffix>(&kind)) return l->dfa.get();
  return nullptr;
}

std::optional<uint32_t> ProductComponent::dead_state() const {
  if (const DFA* d = dfa()) return dfa_dead_state(*d);
  if (const auto* r = std::get_if<VirtualRepeat>(&kind)) return dfa_dead_state(*r->base);
  return std::nullopt;
}

std::shared_ptr<const DFA> ProductComponent::terminal_residual_dfa_arc() const {
  if (const auto* d = std::get_if<SharedDfa>(&kind)) return d->dfa;
  if (const auto* l = std::get_if<LazyZeroMinRepeatSuffix>(&kind)) return l->dfa;
  if (const auto* s = std::get_if<FixedSequence>(&kind)) {
    const auto& sets = *s->sets;
    DFA dfa = DFA::new_(sets.size() + 1);
    dfa.ensure_group_capacity(1);
    U8Set all;
    for (size_t i = 0; i < sets.size(); ++i) {
      CharTransitions<uint32_t>::Entries row;
      for (uint8_t b : sets[i]) row.emplace_back(b, static_cast<uint32_t>(i + 1));
      dfa.set_transitions_from_sorted_entries(static_cast<uint32_t>(i), std::move(row));
      all.union_with(sets[i]);
    }
    dfa.set_group_u8set(0, all);
    mark_state_accepting(dfa, static_cast<uint32_t>(sets.size()));
    dfa.recompute_possible_futures();
    return std::make_shared<const DFA>(std::move(dfa));
  }
  return nullptr;
}

std::pair<bool, bool> product_component_state_flags(const ProductComponent& c, uint32_t state) {
  if (const DFA* d = c.dfa()) {
    ZORVANE_ASSERT(state < d->num_states(),
                   "index out of bounds: the len is {} but the index is {}", d->num_states(), state);
    const DFAState& st = d->states()[state];
    return {st.finalizers.contains(0), st.possible_future_group_ids.contains(0)};
  }
  if (const auto* s = std::get_if<ProductComponent::FixedSequence>(&c.kind)) {
    const size_t n = s->sets->size();
    if (state < n) return {false, (*s->live)[state]};
    if (state == n) return {true, false};
    return {false, false};
  }
  const auto& r = std::get<ProductComponent::VirtualRepeat>(c.kind);
  const size_t m = r.base->num_states();
  ZORVANE_ASSERT(m > 0, "attempt to divide by zero");
  const uint64_t q = state / m;
  const uint64_t rr = state % m;
  return {rr == 0 && q >= r.min, q < r.max};
}

bool product_component_has_finite_language(const ProductComponent& c) {
  if (std::holds_alternative<ProductComponent::FixedSequence>(c.kind)) return true;
  if (std::holds_alternative<ProductComponent::VirtualRepeat>(c.kind)) return false;
  const DFA& dfa = *c.dfa();
  const auto& states = dfa.states();
  const size_t n = states.size();
  if (n == 0) return true;
  auto useful = [&](uint32_t s) {
    return states[s].finalizers.contains(0) || states[s].possible_future_group_ids.contains(0);
  };
  if (!useful(0)) return true;
  // R: states reached from 0 over transitions into useful states.
  std::vector<bool> in_r(n, false);
  std::vector<uint32_t> stack{0};
  in_r[0] = true;
  while (!stack.empty()) {
    uint32_t s = stack.back();
    stack.pop_back();
    for (const auto& [b, t] : states[s].transitions) {
      if (t < n && !in_r[t] && useful(t)) {
        in_r[t] = true;
        stack.push_back(t);
      }
    }
  }
  // Kahn's order over R restricted to edges inside R: finite iff acyclic.
  std::vector<uint32_t> indeg(n, 0);
  for (size_t s = 0; s < n; ++s) {
    if (!in_r[s]) continue;
    for (const auto& [b, t] : states[s].transitions) {
      if (t < n && in_r[t] && useful(t) && indeg[t] != UINT32_MAX) ++indeg[t];
    }
  }
  std::vector<uint32_t> queue;
  size_t in_r_count = 0;
  for (size_t s = 0; s < n; ++s) {
    if (!in_r[s]) continue;
    ++in_r_count;
    if (indeg[s] == 0) queue.push_back(static_cast<uint32_t>(s));
  }
  size_t removed = 0;
  for (size_t qi = 0; qi < queue.size(); ++qi) {
    uint32_t s = queue[qi];
    ++removed;
    for (const auto& [b, t] : states[s].transitions) {
      if (t < n && in_r[t] && useful(t) && --indeg[t] == 0) queue.push_back(t);
    }
  }
  return removed == in_r_count;
}

ProductComponent compile_product_component_with_options(const Expr& input, bool allow_lazy,
                                                        bool allow_fixed_sequence,
                                                        const RepeatBaseCache* repeat_base_cache) {
  // Shared wrappers are transparent to every test below; following them in a
  // loop keeps a long chain of wrappers off the stack.
  const Expr& expr = strip_shared(input);
  if (allow_lazy) {
    if (auto trace = zero_min_repeat_suffix_component_trace(expr)) {
      auto dfa = trace->dfa;
      return ProductComponent{ProductComponent::LazyZeroMinRepeatSuffix{
          std::move(dfa),
          std::make_shared<const ZeroMinRepeatSuffixComponentTrace>(std::move(*trace))}};
    }
  } else if (allow_fixed_sequence) {
    std::vector<U8Set> sets;
    if (collect_fixed_sequence_byte_sets(expr, sets)) {
      return ProductComponent::fixed_sequence(std::move(sets));
    }
  }
  if (const auto* d = expr.as<Expr::DfaNode>()) {
    if (d->dfa && d->dfa->num_groups() == 1 && !d->dfa->has_epsilon_transitions()) {
      return ProductComponent::shared_dfa(d->dfa);
    }
  } else if (expr.as<Expr::RepeatNode>() != nullptr) {
    if (auto v = try_virtual_repeat(expr, repeat_base_cache)) return std::move(*v);
  }
  return ProductComponent::shared_dfa(std::make_shared<const DFA>(
      compile_product_component_materialized_dfa_with_options_and_cache(expr, allow_lazy,
                                                                        repeat_base_cache)));
}

CompiledProductComponents compile_product_components_profiled(const std::vector<Expr>& exprs,
                                                              bool detail, bool allow_lazy,
                                                              bool serial_small) {
  const size_t n = exprs.size();
  CompiledProductComponents out;
  out.group_to_unique.resize(n);
  // Dedupe by structure (shared wrappers stripped); unique indices follow the
  // order of first occurrence, so nothing depends on hash order.
  absl::flat_hash_map<Expr, size_t> unique_index;
  std::vector<const Expr*> unique_exprs;
  std::vector<size_t> first_group;
  for (size_t g = 0; g < n; ++g) {
    const Expr& stripped = strip_shared(exprs[g]);
    auto [it, fresh] = unique_index.try_emplace(stripped, unique_exprs.size());
    if (fresh) {
      unique_exprs.push_back(&stripped);
      first_group.push_back(g);
    }
    out.group_to_unique[g] = it->second;
  }
  const size_t u = unique_exprs.size();
  out.cache_hits = n - u;
  const bool serial = serial_small && u <= 32;

  std::vector<Expr> unique_copies;
  unique_copies.reserve(u);
  for (const Expr* e : unique_exprs) unique_copies.push_back(e->clone());
  RepeatBaseCache cache = build_repeat_base_cache(unique_copies);

  std::vector<std::optional<ProductComponent>> compiled(u);
  std::vector<double> millis(u, 0.0);
  auto compile_one = [&](size_t i) {
    auto start = std::chrono::steady_clock::now();
    compiled[i] = compile_product_component_with_options(*unique_exprs[i], allow_lazy, true,
                                                         &cache);
    if (detail) millis[i] = util::elapsed_ms(start);
  };
  if (serial || u <= 1) {
    for (size_t i = 0; i < u; ++i) compile_one(i);
  } else {
    tbb::parallel_for(size_t{0}, u, compile_one);
  }

  if (detail) {
    std::vector<size_t> uses(u, 0);
    for (size_t g = 0; g < n; ++g) ++uses[out.group_to_unique[g]];
    std::vector<ProductComponentCompileProfile> profiles;
    profiles.reserve(u);
    for (size_t i = 0; i < u; ++i) {
      ProductComponentCompileProfile p;
      p.first_group_index = first_group[i];
      p.uses = uses[i];
      p.compile_ms = millis[i];
      const ProductComponent& c = *compiled[i];
      if (const auto* s = std::get_if<ProductComponent::FixedSequence>(&c.kind)) {
        p.states = s->sets->size() + 1;
        for (const U8Set& set : *s->sets) p.transitions += set.count();
      } else {
        const DFA* d = c.dfa();
        if (const auto* r = std::get_if<ProductComponent::VirtualRepeat>(&c.kind)) {
          d = r->base.get();
        }
        p.states = d->num_states();
        p.transitions = static_cast<size_t>(d->transition_count());
      }
      profiles.push_back(p);
    }
    out.profiles = std::move(profiles);
  }
  out.components.reserve(n);
  for (size_t g = 0; g < n; ++g) out.components.push_back(*compiled[out.group_to_unique[g]]);
  return out;
}

DFA compile_product_component_materialized_dfa_with_options_and_cache(
    const Expr& expr, bool allow_lazy, const RepeatBaseCache* repeat_base_cache) {
  const bool timing = util::switches::profile_tokenizer_timing();
  auto start = std::chrono::steady_clock::now();
  auto direct =
      compile_product_component_dfa_direct_with_options_and_cache(expr, allow_lazy,
                                                                  repeat_base_cache);
  const double direct_ms = util::elapsed_ms(start);
  if (direct) {
    DFA dfa = std::move(direct->dfa);
    dfa.ensure_group_capacity(1);
    dfa.set_group_u8set(0, expr_u8set(expr));
    if (direct->recompute_futures) dfa.recompute_possible_futures();
    if (timing) {
      util::ProfileLine("tokenizer")
          .kv("product_component_path path", "direct")
          .kv("states", dfa.num_states())
          .kv("transitions", dfa.transition_count())
          .ms("direct_ms", direct_ms)
          .emit();
    }
    return dfa;
  }
  auto fallback_start = std::chrono::steady_clock::now();
  std::vector<Expr> one;
  one.push_back(expr.clone());
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(one, std::nullopt);
  DFA dfa = compile_with_plan_internal_options(std::move(plan), false, false).dfa;
  if (timing) {
    util::ProfileLine("tokenizer")
        .kv("product_component_path path", "fallback")
        .kv("states", dfa.num_states())
        .kv("transitions", dfa.transition_count())
        .ms("direct_attempt_ms", direct_ms)
        .ms("fallback_ms", util::elapsed_ms(fallback_start))
        .emit();
  }
  return dfa;
}

std::optional<ProductComponent> compile_lazy_intersection_materialized_other_component(
    const Expr& expr, bool allow_lazy) {
  if (expression_contains_large_bounded_repeat(expr)) return std::nullopt;
  ProductComponent c = compile_product_component_with_options(expr, allow_lazy, true, nullptr);
  if (std::holds_alternative<ProductComponent::FixedSequence>(c.kind)) return std::nullopt;
  if (const auto* r = std::get_if<ProductComponent::VirtualRepeat>(&c.kind)) {
    const uint64_t s = r->base->num_states();
    const uint64_t t = r->base->transition_count();
    uint64_t states_bound = 0;
    uint64_t trans_bound = 0;
    if (__builtin_mul_overflow(uint64_t{r->max} + 1, s, &states_bound) || states_bound > 100000 ||
        __builtin_mul_overflow(uint64_t{r->max}, t, &trans_bound) || trans_bound > 1000000) {
      return std::nullopt;
    }
    auto dfa = build_bounded_repeat_dfa_from_base(*r->base, r->min, r->max);
    if (!dfa) return std::nullopt;
    dfa->ensure_group_capacity(1);
    dfa->set_group_u8set(0, expr_u8set(expr));
    c = ProductComponent::shared_dfa(std::make_shared<const DFA>(std::move(*dfa)));
  }
  if (!product_component_has_finite_language(c)) return std::nullopt;
  return c;
}

std::optional<DFA> product_component_mapping_dfa(const ProductComponent& c) {
  if (const DFA* d = c.dfa()) return *d;
  if (const auto* r = std::get_if<ProductComponent::VirtualRepeat>(&c.kind)) {
    return build_bounded_repeat_dfa_from_base(*r->base, r->min, r->max);
  }
  return std::nullopt;
}

}  // namespace zorvane::lexer
