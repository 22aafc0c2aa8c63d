// Coordinate queries of the bounded-code oracle: stepping, acceptance,
// futures by relation powers or by a body-boundary future table.
#include <bit>
#include <tuple>

#include "absl/container/flat_hash_set.h"

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/runtime_residual/bounded_code_oracle.hpp"
#include "zorvane/lexer/runtime_residual/oracle_analysis.hpp"

namespace zorvane::lexer {

namespace {
using Env = BoundedCodeEnvelopeState;

bool accepting(const DFA& dfa, uint32_t s) { return !dfa.states()[s].finalizers.is_empty(); }

BitSet singleton(uint64_t n, uint64_t member) {
  BitSet s(n);
  s.set(member);
  return s;
}

// The suffix or prefix step shared by both steppers.
std::optional<Env> affix_step(const std::vector<uint8_t>& bytes, uint64_t next, uint8_t byte,
                              bool is_suffix) {
  if (next >= bytes.size() || bytes[next] != byte) return std::nullopt;
  if (next + 1 == bytes.size()) {
    if (is_suffix) return Env{Env::Done{}};
    return Env{Env::Body{0, 0}};
  }
  if (is_suffix) return Env{Env::Suffix{next + 1}};
  return Env{Env::Prefix{next + 1}};
}
}  // namespace

std::optional<uint32_t> BoundedCodeIntersectionOracle::run_pattern(
    uint32_t state, std::span<const uint8_t> bytes) const {
  std::optional<uint32_t> q = state;
  for (uint8_t b : bytes) {
    q = pattern->step(*q, b);
    if (!q) return std::nullopt;
  }
  return q;
}

template <class BodyStep>
static std::optional<BoundedCodeOracleCoordinate> step_with(
    const BoundedCodeIntersectionOracle& o, uint32_t target, const Env& env, uint8_t byte,
    uint64_t count_bound, BodyStep body_step) {
  std::optional<Env> next;
  if (const auto* pre = std::get_if<Env::Prefix>(&env.value)) {
    next = affix_step(*o.prefix, pre->next, byte, false);
  } else if (const auto* body = std::get_if<Env::Body>(&env.value)) {
    if (body->body_state == 0 && body->completed >= o.min && byte == (*o.suffix)[0]) {
      next = o.suffix->size() == 1 ? Env{Env::Done{}} : Env{Env::Suffix{1}};
    } else if (body->completed < count_bound) {
      auto t = body_step(body->body_state, byte);
      if (!t) return std::nullopt;
      if (accepting(*o.body, *t)) {
        next = Env{Env::Body{body->completed + 1, 0}};
      } else if ((*o.body_productive)[*t]) {
        next = Env{Env::Body{body->completed, *t}};
      }
    }
  } else if (const auto* suf = std::get_if<Env::Suffix>(&env.value)) {
    next = affix_step(*o.suffix, suf->next, byte, true);
  }
  if (!next) return std::nullopt;
  return BoundedCodeOracleCoordinate{target, std::move(*next)};
}

std::optional<BoundedCodeOracleCoordinate> BoundedCodeIntersectionOracle::step_coordinate(
    const BoundedCodeOracleCoordinate& x, uint8_t byte) const {
  auto target = pattern->step(x.pattern_state, byte);
  if (!target) return std::nullopt;
  return step_with(*this, *target, x.envelope, byte, max,
                   [&](uint32_t s, uint8_t b) -> std::optional<uint32_t> {
                     if (s >= body->num_states()) return std::nullopt;
                     return body->step(s, b);
                   });
}

std::optional<BoundedCodeOracleCoordinate> BoundedCodeIntersectionOracle::step_coordinate_class(
    const BoundedCodeOracleCoordinate& x, uint8_t byte, uint64_t cls, uint64_t count_bound,
    const FiniteMaskClassTransitions& transitions) const {
  const uint64_t c = transitions.class_count;
  const uint64_t index = uint64_t{x.pattern_state} * c + cls;
  ZORVANE_ASSERT(index < transitions.pattern.size(), "pattern class index {} beyond table",
                 index);
  uint32_t target = transitions.pattern[index];
  if (target == kNoClassTransition) return std::nullopt;
  return step_with(*this, target, x.envelope, byte, count_bound,
                   [&](uint32_t s, uint8_t b) -> std::optional<uint32_t> {
                     if (!transitions.body && s >= body->num_states()) return std::nullopt;
                     return transitions.body_step(*body, s, b, cls);
                   });
}

bool BoundedCodeIntersectionOracle::coordinate_accepting(
    const BoundedCodeOracleCoordinate& x) const {
  if (!std::holds_alternative<Env::Done>(x.envelope.value)) return false;
  ZORVANE_ASSERT(x.pattern_state < pattern_state_count(), "pattern state {} beyond pattern",
                 x.pattern_state);
  return accepting(*pattern, x.pattern_state);
}

BitSet BoundedCodeIntersectionOracle::apply_exact_count(BitSet states, uint64_t count) const {
  for (uint64_t i = 0; count >> i != 0 && i < 64; ++i) {
    if (((count >> i) & 1) == 0) continue;
    ZORVANE_ASSERT(i < exact_powers.size(), "code count bit {} beyond the stored powers", i);
    states = exact_powers[i].apply(states);
    if (states.is_empty()) return states;
  }
  return states;
}

BitSet BoundedCodeIntersectionOracle::apply_up_to(BitSet states, uint64_t count) const {
  ZORVANE_ASSERT(count != UINT64_MAX, "code range bound must be below 2^64 - 1");
  const uint64_t a = count + 1;
  BitSet out(states.len());
  BitSet cur = std::move(states);
  for (uint64_t i = 0; i < 64 && (a >> i) != 0; ++i) {
    if (((a >> i) & 1) == 0) continue;
    ZORVANE_ASSERT(i < exact_powers.size() && i < prefix_sums.size(),
                   "code count bit {} beyond the stored powers", i);
    BitSet part = prefix_sums[i].apply(cur);
    if (out.len() != part.len()) out = BitSet(part.len());
    out.union_with(part);
    cur = exact_powers[i].apply(cur);
  }
  return out;
}

bool BoundedCodeIntersectionOracle::range_reaches_suffix(BitSet states, uint64_t d) const {
  if (d > max) return false;
  const uint64_t lo = d < min ? min - d : 0;
  if (max - d < lo) return false;
  states = apply_exact_count(std::move(states), lo);
  if (states.is_empty()) return false;
  BitSet reach = apply_up_to(std::move(states), max - d - lo);
  return !reach.is_disjoint(suffix_accepting);
}

bool BoundedCodeIntersectionOracle::has_future(const BoundedCodeOracleCoordinate& x) {
  const uint64_t p = pattern_state_count();
  const uint32_t q = x.pattern_state;
  if (const auto* pre = std::get_if<Env::Prefix>(&x.envelope.value)) {
    if (pre->next > prefix->size()) return false;
    auto r = run_pattern(q, std::span(*prefix).subspan(pre->next));
    if (!r) return false;
    return range_reaches_suffix(singleton(p, *r), 0);
  }
  if (const auto* body_env = std::get_if<Env::Body>(&x.envelope.value)) {
    if (body_env->body_state != 0) {
      if (body_env->completed >= max) return false;
      BitSet row = completion_row(body_env->body_state, q);
      if (row.is_empty()) return false;
      return range_reaches_suffix(std::move(row), body_env->completed + 1);
    }
    return range_reaches_suffix(singleton(p, q), body_env->completed);
  }
  if (const auto* suf = std::get_if<Env::Suffix>(&x.envelope.value)) {
    if (suf->next > suffix->size()) return false;
    auto r = run_pattern(q, std::span(*suffix).subspan(suf->next));
    return r && accepting(*pattern, *r);
  }
  return false;
}

std::optional<std::vector<BitSet>> BoundedCodeIntersectionOracle::body_boundary_future_sets()
    const {
  if (max > 4096 || completion_relations.empty() || !completion_relations[0]) {
    return std::nullopt;
  }
  auto t = completion_relations[0]->transpose();
  if (!t) return std::nullopt;
  const uint64_t p = pattern_state_count();
  std::vector<BitSet> table(max + 1, BitSet(p));
  if (max >= min) table[max] = suffix_accepting;
  for (uint64_t u = max; u >= 1; --u) {
    const uint64_t c = u - 1;
    if (c >= min) table[c].union_with(suffix_accepting);
    table[c].union_with(t->apply(table[u]));
  }
  return table;
}

std::optional<bool> BoundedCodeIntersectionOracle::has_future_with_boundary_table(
    const BoundedCodeOracleCoordinate& x, std::span<const BitSet> table) {
  const uint64_t p = pattern_state_count();
  if (max == UINT64_MAX || table.size() != max + 1) return std::nullopt;
  for (const BitSet& entry : table) {
    if (entry.len() != p) return std::nullopt;
  }
  const uint32_t q = x.pattern_state;
  if (const auto* pre = std::get_if<Env::Prefix>(&x.envelope.value)) {
    if (pre->next > prefix->size()) return false;
    auto r = run_pattern(q, std::span(*prefix).subspan(pre->next));
    return r && table[0].contains(*r);
  }
  if (const auto* body_env = std::get_if<Env::Body>(&x.envelope.value)) {
    if (body_env->body_state != 0) {
      if (body_env->completed >= max) return false;
      BitSet row = completion_row(body_env->body_state, q);
      return !row.is_disjoint(table[body_env->completed + 1]);
    }
    return body_env->completed < table.size() && table[body_env->completed].contains(q);
  }
  if (std::holds_alternative<Env::Suffix>(x.envelope.value)) return has_future(x);
  return false;
}

std::optional<bool> BoundedCodeIntersectionOracle::has_future_for_slice_proof(
    const BoundedCodeOracleCoordinate& x, std::optional<std::span<const BitSet>> table) {
  if (table) return has_future_with_boundary_table(x, *table);
  if (max == UINT64_MAX) return std::nullopt;
  const uint64_t bits = bounded_code_count_bits(max);
  if (exact_powers.size() < bits || prefix_sums.size() < bits) return std::nullopt;
  return has_future(x);
}

std::array<uint8_t, 256> BoundedCodeIntersectionOracle::byte_to_class_map() const {
  return byte_to_class_table(bounded_code_byte_classes(*pattern, *body, *prefix, *suffix));
}

}  // namespace zorvane::lexer

// ---- Repeat radii ----

namespace zorvane::lexer {

namespace {

// The atom's live target of state a on byte b: none for a dead move, false
// in `ok` for a table too short or a class out of range.
std::optional<uint32_t> atom_step(const SliceAtom& atom, uint32_t a, uint8_t b, bool& ok) {
  const uint64_t n = atom.accepting.size();
  const uint64_t cls = atom.byte_to_class[b];
  if (cls >= atom.class_count) {
    ok = false;
    return std::nullopt;
  }
  const uint64_t index = uint64_t{a} * atom.class_count + cls;
  if (index >= atom.transitions.size()) {
    ok = false;
    return std::nullopt;
  }
  const uint32_t y = atom.transitions[index];
  if (y >= n || !atom.can_reach_accepting[y]) return std::nullopt;
  return y;
}

bool atom_shape_ok(const SliceAtom& atom) {
  const uint64_t n = atom.accepting.size();
  uint64_t cells = 0;
  return atom.byte_to_class.size() == 256 && atom.can_reach_accepting.size() == n &&
         atom.start < n && !__builtin_mul_overflow(atom.class_count, n, &cells) &&
         atom.transitions.size() == cells;
}

// The pattern states at the end of one atom read as one whole code from
// pattern state r at a boundary; none when the atom and the body disagree.
std::optional<BitSet> atom_targets(const BoundedCodeIntersectionOracle& o, const SliceAtom& atom,
                                   uint32_t r) {
  const uint64_t p = o.pattern_state_count();
  const DFA& body = *o.body;
  const auto& productive = *o.body_productive;
  BitSet result(p);
  using Triple = std::tuple<uint32_t, uint32_t, uint32_t>;
  absl::flat_hash_set<Triple> visited;
  std::vector<Triple> queue{{atom.start, r, 0}};
  visited.insert(queue[0]);
  for (size_t head = 0; head < queue.size(); ++head) {
    auto [a, q, t] = queue[head];
    for (int bi = 0; bi < 256; ++bi) {
      const uint8_t b = static_cast<uint8_t>(bi);
      bool ok = true;
      auto y = atom_step(atom, a, b, ok);
      if (!ok) return std::nullopt;
      if (!y) continue;
      auto t2 = t < body.num_states() ? body.step(t, b) : std::nullopt;
      auto q2 = q < p ? o.pattern->step(q, b) : std::nullopt;
      if (!t2 || !q2) return std::nullopt;
      const bool code_done = accepting(body, *t2);
      if (!atom.accepting[*y]) {
        if (code_done || !productive[*t2]) return std::nullopt;
        if (visited.insert({*y, *q2, *t2}).second) queue.emplace_back(*y, *q2, *t2);
      } else {
        if (!code_done) return std::nullopt;
        if (*q2 < p) result.set(*q2);
      }
    }
  }
  if (result.is_empty()) return std::nullopt;
  return result;
}

}  // namespace

bool BoundedCodeIntersectionOracle::slice_atom_is_exact_body_code(const SliceAtom& atom) const {
  if (!atom_shape_ok(atom)) return false;
  const DFA& bod = *body;
  using Pair = std::pair<uint32_t, uint32_t>;
  absl::flat_hash_set<Pair> visited{{atom.start, 0}};
  std::vector<Pair> queue{{atom.start, 0}};
  for (size_t head = 0; head < queue.size(); ++head) {
    auto [a, t] = queue[head];
    for (int bi = 0; bi < 256; ++bi) {
      const uint8_t b = static_cast<uint8_t>(bi);
      bool ok = true;
      auto y = atom_step(atom, a, b, ok);
      if (!ok) return false;
      if (!y) continue;
      auto t2 = t < bod.num_states() ? bod.step(t, b) : std::nullopt;
      if (!t2) return false;
      if (accepting(bod, *t2)) {
        if (!atom.accepting[*y]) return false;
      } else {
        if (atom.accepting[*y] || !(*body_productive)[*t2]) return false;
        if (visited.insert({*y, *t2}).second) queue.emplace_back(*y, *t2);
      }
    }
  }
  return true;
}

std::optional<uint32_t> BoundedCodeIntersectionOracle::uniform_slice_repeat_radius(
    const BoundedCodeOracleCoordinate& x, bool atom_is_exact, uint64_t atom_key,
    AtomTargetCache& targets, std::optional<std::span<const BitSet>> table,
    const SliceAtom& atom, uint32_t cap) const {
  const auto* boundary = std::get_if<Env::Body>(&x.envelope.value);
  if (boundary == nullptr || boundary->body_state != 0) return std::nullopt;
  const uint64_t c = boundary->completed;
  if (c > max) return 0;
  if (!atom_is_exact || !atom_shape_ok(atom)) return std::nullopt;
  const uint64_t limit = std::min<uint64_t>(cap, std::min<uint64_t>(max - c, UINT32_MAX));
  const uint64_t p = pattern_state_count();
  BitSet cur = singleton(p, x.pattern_state);
  for (uint64_t j = 0; j < limit; ++j) {
    BitSet next(p);
    for (uint64_t r : cur.iter_ones()) {
      auto key = std::make_pair(atom_key, static_cast<uint32_t>(r));
      auto it = targets.find(key);
      if (it == targets.end()) {
        it = targets.emplace(key, atom_targets(*this, atom, static_cast<uint32_t>(r))).first;
      }
      if (!it->second) return static_cast<uint32_t>(j);
      next.union_with(*it->second);
    }
    if (next.is_empty()) return static_cast<uint32_t>(j);
    const uint64_t k = c + j + 1 < c ? UINT64_MAX : c + j + 1;
    if (table && k < table->size()) {
      if (!next.is_subset((*table)[k])) return static_cast<uint32_t>(j);
    } else {
      for (uint64_t s : next.iter_ones()) {
        if (!range_reaches_suffix(singleton(p, s), k)) return static_cast<uint32_t>(j);
      }
    }
    cur = std::move(next);
  }
  return static_cast<uint32_t>(limit);
}

std::optional<uint32_t> BoundedCodeIntersectionOracle::invariant_body_repeat_radius(
    const BoundedCodeOracleCoordinate& x, bool atom_is_exact, bool allowed, uint32_t cap) const {
  const auto* boundary = std::get_if<Env::Body>(&x.envelope.value);
  if (boundary == nullptr || boundary->body_state != 0) return std::nullopt;
  const uint64_t c = boundary->completed;
  if (c > max) return 0;
  if (!atom_is_exact || !allowed || completion_relations.empty() || !completion_relations[0]) {
    return std::nullopt;
  }
  auto row = completion_relations[0]->row_bitset(x.pattern_state);
  if (!row || row->count_ones() != 1 || !row->contains(x.pattern_state)) return std::nullopt;
  if (range_reaches_suffix(singleton(pattern_state_count(), x.pattern_state), c)) {
    return static_cast<uint32_t>(std::min<uint64_t>(cap, std::min<uint64_t>(max - c, UINT32_MAX)));
  }
  return 0;
}

}  // namespace zorvane::lexer
