#include "zorvane/lexer/compiler/bounded_repeat.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include <tbb/parallel_for.h>

#include "zorvane/lexer/compiler/byte_nfa_builder.hpp"
#include "zorvane/lexer/compiler/dfa_helpers.hpp"
#include "zorvane/lexer/compiler/expr_depth_guard.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/expr_shape.hpp"

namespace zorvane::lexer {

namespace {

// A layered automaton beyond this many states would exhaust memory long
// before the 2^32 id limit; decline so the caller takes a bounded route.
constexpr uint64_t kMaxLayeredRepeatStates = uint64_t{1} << 26;
constexpr uint64_t kStateIdLimit = uint64_t{1} << 32;

uint64_t largest_power_of_two_at_most(uint64_t c) { return std::bit_floor(c); }

bool accepts(const DFAState& s) { return !s.finalizers.is_empty(); }

BitSet group0(bool on) {
  BitSet b(1);
  if (on) b.set(0);
  return b;
}

// (max + 1) * n when it fits below the given limit.
std::optional<uint64_t> layered_size(uint64_t max, uint64_t n, uint64_t extra) {
  if (max == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  unsigned __int128 total = static_cast<unsigned __int128>(max + 1) * n + extra;
  if (total >= kStateIdLimit) return std::nullopt;
  if (total > kMaxLayeredRepeatStates) return std::nullopt;
  return static_cast<uint64_t>(total);
}

}  // namespace

uint32_t RepeatCompiler::compile_power(uint64_t count, uint32_t exit) {
  Key key{count, exit};
  if (auto it = power_cache_.find(key); it != power_cache_.end()) return it->second;
  uint32_t entry;
  if (count <= 1) {
    entry = nfa_add_state(nfa_);
    append_compiled_expr(body_, nfa_, entry, exit);
  } else {
    uint32_t inner = compile_power(count / 2, exit);
    entry = compile_power(count / 2, inner);
  }
  power_cache_.emplace(key, entry);
  return entry;
}

uint32_t RepeatCompiler::compile_exact(uint64_t count, uint32_t exit) {
  if (count == 0) return exit;
  uint64_t p = largest_power_of_two_at_most(count);
  uint32_t rest = compile_exact(count - p, exit);
  return compile_power(p, rest);
}

uint32_t RepeatCompiler::compile_upto(uint64_t count, uint32_t exit) {
  if (count == 0) return exit;
  Key key{count, exit};
  if (auto it = upto_cache_.find(key); it != upto_cache_.end()) return it->second;
  uint32_t s = nfa_add_state(nfa_);
  uint64_t p = largest_power_of_two_at_most(count);
  uint32_t low = compile_upto(p - 1, exit);
  nfa_.states[s].epsilon_targets.push_back(low);
  uint32_t rest = compile_upto(count - p, exit);
  uint32_t high = compile_power(p, rest);
  nfa_.states[s].epsilon_targets.push_back(high);
  upto_cache_.emplace(key, s);
  return s;
}

Expr lower_group_ops_for_byte_nfa(const Expr& expr) {
  if (!expr_contains_group_op(expr)) return expr;
  NestedGroupOpCache cache;
  return materialize_nested_group_ops(expr, cache);
}

std::optional<DFA> compile_direct_bounded_repeat_base_dfa_unconditionally(const Expr& body) {
  // Bodies reach here from descriptors and product components that may
  // still hold group operations, which the byte NFA refuses.
  DFA dfa = compile_expr_to_dfa(lower_group_ops_for_byte_nfa(body));
  if (!dfa_is_nonnullable_and_prefix_free(dfa)) return std::nullopt;
  return dfa;
}

std::optional<std::shared_ptr<const DFA>> cached_direct_bounded_repeat_base_dfa_unconditionally(
    const Expr& body, const RepeatBaseCache* cache) {
  const Expr& key = detail::strip_shared(body);
  if (cache != nullptr && !cache->empty()) {
    if (auto it = cache->find(key); it != cache->end()) return it->second;
  }
  auto dfa = compile_direct_bounded_repeat_base_dfa_unconditionally(key);
  if (!dfa) return std::nullopt;
  return std::make_shared<const DFA>(std::move(*dfa));
}

void count_bounded_repeat_base_uses(const Expr& expr, ExprCountMap& counts) {
  detail::ExprDepthGuard guard;
  const Expr& e = detail::strip_shared(expr);
  switch (e.kind()) {
    case ExprKind::Repeat: {
      auto* r = e.as<Expr::RepeatNode>();
      if (r->max.has_value()) counts[detail::strip_shared(*r->expr)] += 1;
      count_bounded_repeat_base_uses(*r->expr, counts);
      return;
    }
    case ExprKind::Seq:
      for (const Expr& item : e.as<Expr::SeqNode>()->items) count_bounded_repeat_base_uses(item, counts);
      return;
    case ExprKind::Choice:
      for (const Expr& item : e.as<Expr::ChoiceNode>()->items) count_bounded_repeat_base_uses(item, counts);
      return;
    case ExprKind::Intersect: {
      auto* n = e.as<Expr::IntersectNode>();
      count_bounded_repeat_base_uses(*n->expr, counts);
      count_bounded_repeat_base_uses(*n->intersect, counts);
      return;
    }
    case ExprKind::Exclude: {
      auto* n = e.as<Expr::ExcludeNode>();
      count_bounded_repeat_base_uses(*n->expr, counts);
      count_bounded_repeat_base_uses(*n->exclude, counts);
      return;
    }
    default:
      return;
  }
}

RepeatBaseCache build_repeat_base_cache(std::span<const Expr> exprs) {
  ExprCountMap counts;
  for (const Expr& e : exprs) count_bounded_repeat_base_uses(e, counts);
  std::vector<const Expr*> bodies;
  for (const auto& [body, count] : counts) {
    if (count >= 2) bodies.push_back(&body);
  }
  std::vector<std::optional<DFA>> compiled(bodies.size());
  tbb::parallel_for(size_t{0}, bodies.size(), [&](size_t i) {
    compiled[i] = compile_direct_bounded_repeat_base_dfa_unconditionally(*bodies[i]);
  });
  RepeatBaseCache cache;
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (compiled[i]) cache.emplace(*bodies[i], std::make_shared<const DFA>(std::move(*compiled[i])));
  }
  return cache;
}

std::optional<DFA> build_bounded_repeat_dfa_from_base(const DFA& base, uint64_t min, uint64_t max) {
  if (max < min) return std::nullopt;
  const uint64_t n = base.num_states();
  if (n == 0) return std::nullopt;
  auto total = layered_size(max, n, 0);
  if (!total) return std::nullopt;
  const std::vector<bool> productive = productive_dfa_states(base);
  std::vector<DFAState> states(*total);
  for (uint64_t u = 0; u <= max; ++u) {
    for (uint64_t i = 0; i < n; ++i) {
      DFAState& s = states[u * n + i];
      if (u == max) {
        s.finalizers = group0(i == 0);
        s.possible_future_group_ids = group0(false);
        continue;
      }
      s.finalizers = group0(i == 0 && u >= min);
      s.possible_future_group_ids = group0(productive[i]);
      const DFAState& b = base.states()[i];
      if (accepts(b)) continue;
      CharTransitions<uint32_t>::Entries row;
      row.reserve(b.transitions.size());
      for (const auto& [byte, p] : b.transitions) {
        uint64_t target = accepts(base.states()[p]) ? (u + 1) * n : u * n + p;
        row.emplace_back(byte, static_cast<uint32_t>(target));
      }
      s.transitions = CharTransitions<uint32_t>(std::move(row));
    }
  }
  return DFA::from_parts(std::move(states), std::vector<U8Set>(1));
}

std::optional<DFA> build_bounded_repeat_with_suffix_dfa_with_cache(std::span<const Expr> parts,
                                                                   const RepeatBaseCache* cache) {
  if (parts.size() < 2) return std::nullopt;
  const Expr* first = &parts[0];
  if (auto* sh = first->as<Expr::SharedNode>()) first = sh->expr.get();
  auto* rep = first->as<Expr::RepeatNode>();
  if (rep == nullptr || !rep->max.has_value()) return std::nullopt;
  auto suffix = collect_suffix_bytes(parts.subspan(1));
  if (!suffix) return std::nullopt;
  auto base_handle = cached_direct_bounded_repeat_base_dfa_unconditionally(*rep->expr, cache);
  if (!base_handle) return std::nullopt;
  const DFA& base = **base_handle;
  const uint64_t n = base.num_states();
  const uint64_t k = suffix->size();
  const uint64_t min = rep->min;
  const uint64_t max = *rep->max;
  auto total = layered_size(max, n, k);
  if (!total) return std::nullopt;
  const uint64_t v = *total - k;
  const std::vector<bool> productive = productive_dfa_states(base);
  const uint8_t first_byte = (*suffix)[0];
  if (const uint32_t* t = base.states()[0].transitions.get(first_byte); t && productive[*t]) {
    return std::nullopt;  // a new body word and the suffix would share their first byte
  }
  std::vector<DFAState> states(*total);
  for (uint64_t u = 0; u <= max; ++u) {
    for (uint64_t i = 0; i < n; ++i) {
      DFAState& s = states[u * n + i];
      const bool end_point = i == 0 && u >= min;
      s.finalizers = group0(false);
      s.possible_future_group_ids =
          group0((u < max && (end_point || productive[i])) || (u == max && end_point));
      const DFAState& b = base.states()[i];
      CharTransitions<uint32_t>::Entries row;
      if (u < max && !accepts(b)) {
        row.reserve(b.transitions.size() + 1);
        for (const auto& [byte, p] : b.transitions) {
          if (!productive[p]) continue;
          uint64_t target = accepts(base.states()[p]) ? (u + 1) * n : u * n + p;
          row.emplace_back(byte, static_cast<uint32_t>(target));
        }
      }
      if (end_point) {
        auto at = std::lower_bound(row.begin(), row.end(), first_byte,
                                   [](const auto& e, uint8_t b) { return e.first < b; });
        row.insert(at, {first_byte, static_cast<uint32_t>(v)});
      }
      s.transitions = CharTransitions<uint32_t>(std::move(row));
    }
  }
  for (uint64_t j = 0; j < k; ++j) {
    DFAState& s = states[v + j];
    const bool last = j + 1 == k;
    s.finalizers = group0(last);
    s.possible_future_group_ids = group0(!last);
    if (!last) {
      s.transitions = CharTransitions<uint32_t>({{(*suffix)[j + 1], static_cast<uint32_t>(v + j + 1)}});
    }
  }
  return DFA::from_parts(std::move(states), std::vector<U8Set>(1));
}

}  // namespace zorvane::lexer
