// Construction, completion relations and powers of the bounded-code oracle.
#include "zorvane/lexer/runtime_residual/bounded_code_oracle.hpp"

#include <bit>
#include <chrono>
#include <deque>

#include "absl/container/flat_hash_set.h"
#include "fmt/format.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/compiler/compile_plan.hpp"
#include "zorvane/lexer/compiler/plan_driver.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/runtime_residual/oracle_analysis.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::lexer {

namespace {

using Clock = std::chrono::steady_clock;

bool accepting(const DFA& dfa, uint32_t s) { return !dfa.states()[s].finalizers.is_empty(); }

DFA compile_alone(const Expr& expr) {
  Expr copy = expr.clone();
  auto plan = build_exclusion_compile_plan_with_labels(std::span<const Expr>(&copy, 1),
                                                       std::nullopt);
  return compile_with_plan_internal_options(std::move(plan), false, false).dfa;
}

DFA all_strings_dfa() {
  DFA dfa = DFA::new_(0);
  dfa.ensure_group_capacity(1);
  uint32_t s = dfa.add_state();
  BitSet groups(1);
  groups.set(0);
  dfa.overwrite_state_metadata(s, groups, groups);
  std::vector<std::pair<uint8_t, uint32_t>> loops;
  for (int b = 0; b < 256; ++b) loops.emplace_back(static_cast<uint8_t>(b), s);
  dfa.set_transitions_from_sorted_entries(s, loops);
  dfa.set_group_u8set(0, U8Set::full());
  return dfa;
}

bool mul_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

uint64_t bounded_code_count_bits(uint64_t max) {
  return 64 - static_cast<uint64_t>(std::countl_zero(max + 1));
}

uint64_t BoundedCodeIntersectionOracle::pattern_state_count() const {
  return pattern->num_states();
}
uint64_t BoundedCodeIntersectionOracle::body_state_count() const { return body->num_states(); }

std::optional<BoundedCodeIntersectionOracle>
BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(const Expr& expr,
                                                                 bool canonical) {
  const bool profile = util::switches::profile_dynamic_residual();
  const auto start = profile ? Clock::now() : Clock::time_point{};

  auto split = merge_bounded_code_envelopes(expr);
  if (!split || split->envelope.max == UINT64_MAX) return std::nullopt;
  std::optional<BoundedCodeEnvelope> merged = std::move(split->envelope);
  std::vector<const Expr*> others = std::move(split->others);
  std::erase_if(others, [&](const Expr* op) {
    auto env = unbounded_code_envelope(*op);
    return env && env->prefix == merged->prefix && env->body == merged->body &&
           env->suffix == merged->suffix;
  });
  std::optional<Expr> pattern_expr;
  for (const Expr* op : others) {
    pattern_expr = pattern_expr ? Expr::intersect(std::move(*pattern_expr), op->clone())
                                : op->clone();
  }
  if ((pattern_expr && expression_contains_large_bounded_repeat(*pattern_expr)) ||
      expression_contains_large_bounded_repeat(merged->body)) {
    return std::nullopt;
  }

  DFA pattern_dfa, body_dfa;
  double pattern_ms = 0, body_ms = 0;
  size_t pattern_pre = 0, body_pre = 0;
  try {
    auto t = Clock::now();
    pattern_dfa = pattern_expr ? compile_alone(*pattern_expr) : all_strings_dfa();
    pattern_pre = pattern_dfa.num_states();
    if (canonical) pattern_dfa = canonicalize_bounded_code_oracle_dfa(std::move(pattern_dfa));
    pattern_ms = util::ms_since(t);
    t = Clock::now();
    body_dfa = compile_alone(merged->body);
    body_pre = body_dfa.num_states();
    if (canonical) body_dfa = canonicalize_bounded_code_oracle_dfa(std::move(body_dfa));
    body_ms = util::ms_since(t);
  } catch (const invariant::CompilationResourceLimit&) {
    // An operand too large to compile: no oracle, the runtime searches instead.
    return std::nullopt;
  }

  const uint64_t p = pattern_dfa.num_states();
  const uint64_t b = body_dfa.num_states();
  if (p < 1 || p > kMaxOraclePatternStates || b < 1) return std::nullopt;
  if (pattern_dfa.has_epsilon_transitions() || body_dfa.has_epsilon_transitions()) {
    return std::nullopt;
  }
  auto productive = exact_productive_states(body_dfa);
  if (accepting(body_dfa, 0)) return std::nullopt;
  if (!dfa_language_is_prefix_free(body_dfa.states(), productive)) return std::nullopt;
  if (auto t = body_dfa.step(0, merged->suffix[0]); t && productive[*t]) return std::nullopt;
  uint64_t product = 0;
  if (!mul_ok(p, b, product) || product > kMaxOracleProductStates) return std::nullopt;
  const uint64_t bits = bounded_code_count_bits(merged->max);
  uint64_t relation_bytes = 0, total = 0;
  if (!mul_ok(p, ((p + 63) / 64) * 8, relation_bytes) ||
      !mul_ok(relation_bytes, b + 2 * bits, total) || total > kMaxOracleRelationBytes) {
    return std::nullopt;
  }

  BoundedCodeIntersectionOracle oracle;
  oracle.suffix_accepting = BitSet(p);
  for (uint32_t k = 0; k < p; ++k) {
    std::optional<uint32_t> q = k;
    for (uint8_t byte : merged->suffix) {
      q = pattern_dfa.step(*q, byte);
      if (!q) break;
    }
    if (q && accepting(pattern_dfa, *q)) oracle.suffix_accepting.set(k);
  }
  oracle.pattern = std::make_shared<const DFA>(std::move(pattern_dfa));
  oracle.body = std::make_shared<const DFA>(std::move(body_dfa));
  oracle.body_productive = std::make_shared<const std::vector<bool>>(std::move(productive));
  oracle.prefix = std::make_shared<const std::vector<uint8_t>>(std::move(merged->prefix));
  oracle.suffix = std::make_shared<const std::vector<uint8_t>>(std::move(merged->suffix));
  oracle.min = merged->min;
  oracle.max = merged->max;
  oracle.completion_relations.resize(b);

  auto t = Clock::now();
  oracle.exact_powers.push_back(oracle.completion_relation());
  oracle.prefix_sums.push_back(BoolRelation::identity(p));
  const double one_code_ms = util::ms_since(t);
  t = Clock::now();
  oracle.ensure_power(bits - 1);
  const double powers_ms = util::ms_since(t);

  if (profile) {
    fmt::print(stderr,
               "[zorvane/profile][bounded_code_oracle] canonical={} pattern_states={} "
               "pattern_precanonical_states={} body_states={} body_precanonical_states={} "
               "min={} max={} bits={} relation_bytes={} pattern_ms={:.3} body_ms={:.3} "
               "one_code_ms={:.3} powers_ms={:.3} total_ms={:.3}\n",
               canonical, p, pattern_pre, b, body_pre, oracle.min, oracle.max, bits,
               relation_bytes, pattern_ms, body_ms, one_code_ms, powers_ms, util::ms_since(start));
  }
  return oracle;
}

BitSet BoundedCodeIntersectionOracle::compute_completion_row(uint32_t body_state,
                                                             uint32_t pattern_state) const {
  const uint64_t p = pattern_state_count();
  ZORVANE_ASSERT(body_state < body_state_count(), "body state {} beyond the body automaton",
                 body_state);
  BitSet row(p);
  const DFA& pat = *pattern;
  const DFA& bod = *body;
  const auto& productive = *body_productive;
  absl::flat_hash_set<std::pair<uint32_t, uint32_t>> visited;
  std::deque<std::pair<uint32_t, uint32_t>> queue;
  visited.emplace(pattern_state, body_state);
  queue.emplace_back(pattern_state, body_state);
  while (!queue.empty()) {
    auto [q, s] = queue.front();
    queue.pop_front();
    if (q >= p) continue;
    for (const auto& [byte, t] : bod.states()[s].transitions) {
      auto q2 = pat.step(q, byte);
      if (!q2) continue;
      if (accepting(bod, t)) {
        row.set(*q2);
      } else if (productive[t] && visited.emplace(*q2, t).second) {
        queue.emplace_back(*q2, t);
      }
    }
  }
  return row;
}

BitSet BoundedCodeIntersectionOracle::completion_row(uint32_t body_state, uint32_t pattern_state) {
  if (body_state < completion_relations.size() && completion_relations[body_state]) {
    auto row = completion_relations[body_state]->row_bitset(pattern_state);
    ZORVANE_ASSERT(row.has_value(), "bounded-code completion relation row must exist");
    return std::move(*row);
  }
  auto key = std::make_pair(body_state, pattern_state);
  if (auto it = completion_row_cache.find(key); it != completion_row_cache.end()) {
    return it->second;
  }
  BitSet row = compute_completion_row(body_state, pattern_state);
  completion_row_cache.emplace(key, row);
  return row;
}

const BoolRelation& BoundedCodeIntersectionOracle::completion_relation() {
  ZORVANE_ASSERT(!completion_relations.empty(), "bounded-code completion relations are empty");
  if (completion_relations[0]) return *completion_relations[0];
  const bool profile = util::switches::profile_dynamic_residual();
  const auto start = profile ? Clock::now() : Clock::time_point{};
  const uint64_t p = pattern_state_count();
  std::vector<BitSet> rows;
  rows.reserve(p);
  for (uint32_t q = 0; q < p; ++q) rows.push_back(compute_completion_row(0, q));
  completion_relations[0] = BoolRelation(std::move(rows));
  if (profile) {
    fmt::print(stderr,
               "[zorvane/profile][bounded_code_completion_relation] body_state={} "
               "pattern_states={} elapsed_ms={:.3}\n",
               0, p, util::ms_since(start));
  }
  return *completion_relations[0];
}

void BoundedCodeIntersectionOracle::ensure_power(uint64_t k) {
  while (k >= exact_powers.size()) {
    ZORVANE_ASSERT(!exact_powers.empty() && !prefix_sums.empty(),
                   "bounded-code power lists must not be empty");
    const BoolRelation& e = exact_powers.back();
    const BoolRelation& s = prefix_sums.back();
    BoolRelation next_sum = s.union_(s.then(e));
    BoolRelation next_power = e.then(e);
    exact_powers.push_back(std::move(next_power));
    prefix_sums.push_back(std::move(next_sum));
  }
}

std::optional<uint64_t> BoundedCodeIntersectionOracle::compact_finite_mask_future_repeat_headroom() {
  if (compact_finite_mask_future_headroom) return compact_finite_mask_future_headroom;
  const uint64_t p = pattern_state_count();
  if (p == 0) return std::nullopt;
  if (p == 1) return compact_finite_mask_future_headroom = 2;
  auto transposed = completion_relation().transpose();
  if (!transposed || !transposed->valid_for(p)) return std::nullopt;
  std::vector<uint64_t> distance(p, UINT64_MAX);
  std::deque<uint32_t> queue;
  for (uint64_t s : suffix_accepting.iter_ones()) {
    distance[s] = 0;
    queue.push_back(static_cast<uint32_t>(s));
  }
  uint64_t d_max = 0;
  while (!queue.empty()) {
    uint32_t s = queue.front();
    queue.pop_front();
    auto row = transposed->row_bitset(s);
    for (uint64_t r : row->iter_ones()) {
      if (distance[r] != UINT64_MAX) continue;
      distance[r] = distance[s] + 1;
      d_max = std::max(d_max, distance[r]);
      queue.push_back(static_cast<uint32_t>(r));
    }
  }
  return compact_finite_mask_future_headroom = std::min(p + 1, d_max + 2);
}

bool BoundedCodeIntersectionOracle::same_core(const BoundedCodeIntersectionOracle& o) const {
  auto same_bytes = [](const Bytes& a, const Bytes& b) {
    return a == b || (a && b && *a == *b);
  };
  return (pattern == o.pattern || (pattern && o.pattern && *pattern == *o.pattern)) &&
         (body == o.body || (body && o.body && *body == *o.body)) &&
         (body_productive == o.body_productive ||
          (body_productive && o.body_productive && *body_productive == *o.body_productive)) &&
         same_bytes(prefix, o.prefix) && same_bytes(suffix, o.suffix) && min == o.min &&
         max == o.max && suffix_accepting == o.suffix_accepting &&
         completion_relations == o.completion_relations && exact_powers == o.exact_powers &&
         prefix_sums == o.prefix_sums;
}

}  // namespace zorvane::lexer
