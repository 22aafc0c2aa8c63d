#include "zorvane/lexer/runtime_residual/parser_transparent.hpp"

#include <chrono>
#include <deque>
#include <map>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "fmt/format.h"
#include "zorvane/lexer/runtime_residual/master_slice.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime_store.hpp"
#include "zorvane/util/saturating.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {

namespace {

using Env = BoundedCodeEnvelopeState;
using Lock = std::lock_guard<std::mutex>;
constexpr uint32_t kNoDistance = 0xFFFFFFFFu;

// `class_count` 1..256, start < n, a full transition table, classes in range.
bool atom_usable(const SliceAtom& atom, uint64_t n) {
  uint64_t cells = 0;
  if (atom.class_count < 1 || atom.class_count > 256 || atom.start >= n ||
      atom.byte_to_class.size() != 256 || __builtin_mul_overflow(atom.class_count, n, &cells) ||
      atom.transitions.size() != cells) {
    return false;
  }
  for (uint8_t c : atom.byte_to_class) {
    if (c >= atom.class_count) return false;
  }
  return true;
}

bool atom_usable_with_accepting(const SliceAtom& atom) {
  const uint64_t n = atom.can_reach_accepting.size();
  return atom.accepting.size() == n && atom_usable(atom, n) && !atom.accepting[atom.start];
}

// The smallest byte of each (atom class, oracle class) pair, ascending.
std::vector<uint8_t> joint_representatives(const SliceAtom& atom,
                                           const std::array<uint8_t, 256>& oracle_classes) {
  uint32_t j = 0;
  for (uint8_t c : oracle_classes) j = std::max<uint32_t>(j, c + 1u);
  std::vector<bool> seen(size_t{atom.class_count} * j, false);
  std::vector<uint8_t> reps;
  for (int b = 0; b < 256; ++b) {
    const size_t joint = size_t{atom.byte_to_class[b]} * j + oracle_classes[b];
    if (!seen[joint]) {
      seen[joint] = true;
      reps.push_back(static_cast<uint8_t>(b));
    }
  }
  return reps;
}

// The live atom target of state s on byte r, or none.
std::optional<uint32_t> atom_target(const SliceAtom& atom, uint32_t s, uint8_t r) {
  const uint64_t index = atom.class_count * s + atom.byte_to_class[r];
  if (index >= atom.transitions.size()) return std::nullopt;
  const uint32_t t = atom.transitions[index];
  if (t >= atom.can_reach_accepting.size() || !atom.can_reach_accepting[t]) return std::nullopt;
  return t;
}

std::optional<std::span<const BitSet>> table_of(const ResidualRuntimeStore& s) {
  if (!s.body_boundary_future_by_completed) return std::nullopt;
  return std::span<const BitSet>(*s.body_boundary_future_by_completed);
}

// Steps 5-9 of the transparent test, under the lock.
uint8_t transparent_search(ResidualRuntimeStore& s, const BoundedCodeOracleCoordinate& from,
                           const SliceAtom& atom, bool slice_language_finite,
                           uint64_t work_limit) {
  if (s.oracle_language_finite == true && !slice_language_finite) return 0;
  if (!s.oracle_byte_to_class) return 2;
  const auto reps = joint_representatives(atom, *s.oracle_byte_to_class);
  auto table = table_of(s);
  if (!s.liveness_oracle) return 2;
  BoundedCodeIntersectionOracle& o = *s.liveness_oracle;
  using Pair = std::pair<uint32_t, BoundedCodeOracleCoordinate>;
  std::deque<Pair> queue{{atom.start, from}};
  absl::flat_hash_set<Pair> visited;
  absl::flat_hash_map<BoundedCodeOracleCoordinate, bool> verdicts;
  uint64_t work = 0;
  while (!queue.empty()) {
    Pair pair = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(pair).second) continue;
    for (uint8_t r : reps) {
      auto t = atom_target(atom, pair.first, r);
      if (!t) continue;
      if (++work > work_limit) return 2;
      auto next = o.step_coordinate(pair.second, r);
      if (!next) return 0;
      if (!o.coordinate_accepting(*next)) {
        auto it = verdicts.find(*next);
        if (it == verdicts.end()) {
          auto v = o.has_future_for_slice_proof(*next, table);
          if (!v) return 2;
          it = verdicts.emplace(*next, *v).first;
        }
        if (!it->second) return 0;
      }
      Pair successor{*t, *next};
      if (!visited.contains(successor)) queue.push_back(std::move(successor));
    }
  }
  return 1;
}

bool exact_verdict(ResidualRuntimeStore& s, const SliceAtom& atom, uint64_t key) {
  auto it = s.slice_atom_body_exact_cache.find(key);
  if (it == s.slice_atom_body_exact_cache.end()) {
    it = s.slice_atom_body_exact_cache
             .emplace(key, s.liveness_oracle->slice_atom_is_exact_body_code(atom))
             .first;
  }
  return it->second;
}

}  // namespace

std::string envelope_debug(const BoundedCodeEnvelopeState& e) {
  if (const auto* p = std::get_if<Env::Prefix>(&e.value)) return fmt::format("Prefix {{ next: {} }}", p->next);
  if (const auto* b = std::get_if<Env::Body>(&e.value)) {
    return fmt::format("Body {{ completed: {}, body_state: {} }}", b->completed, b->body_state);
  }
  if (const auto* s = std::get_if<Env::Suffix>(&e.value)) return fmt::format("Suffix {{ next: {} }}", s->next);
  return "Done";
}

uint8_t parser_transparent_byte_dfa(const VirtualResidualRuntime& runtime, uint32_t state,
                                    const SliceAtom& atom, bool slice_language_finite,
                                    uint64_t work_limit) {
  if (!atom_usable(atom, atom.can_reach_accepting.size())) return 2;
  if (!runtime.handles_state(state)) return 2;
  ResidualRuntimeStore& s = ResidualRuntimeAccess::store(runtime);
  Lock lock(s.mutex);
  auto coordinate = ResidualRuntimeAccess::coordinate_locked(runtime, state);
  if (!coordinate) return 2;
  return transparent_search(s, *coordinate, atom, slice_language_finite, work_limit);
}

uint8_t direct_coordinate_parser_transparent_byte_dfa(const VirtualResidualRuntime& runtime,
                                                      const VirtualResidualDirectCoordinate& direct,
                                                      const SliceAtom& atom,
                                                      bool slice_language_finite,
                                                      uint64_t work_limit) {
  if (direct.runtime_index != runtime.runtime_index()) return 2;
  if (!atom_usable(atom, atom.can_reach_accepting.size())) return 2;
  ResidualRuntimeStore& s = ResidualRuntimeAccess::store(runtime);
  Lock lock(s.mutex);
  return transparent_search(s, direct.coordinate, atom, slice_language_finite, work_limit);
}

std::optional<uint32_t> parser_transparent_byte_dfa_repeat_radius(
    const VirtualResidualRuntime& runtime, uint32_t state, const SliceAtom& atom,
    uint32_t max_repeat, uint64_t work_limit) {
  if (!atom_usable_with_accepting(atom) || max_repeat == 0) return std::nullopt;
  if (!runtime.handles_state(state)) return std::nullopt;
  ResidualRuntimeStore& s = ResidualRuntimeAccess::store(runtime);
  Lock lock(s.mutex);
  auto coordinate = ResidualRuntimeAccess::coordinate_locked(runtime, state);
  if (!coordinate) return std::nullopt;
  const uint64_t key = slice_atom_key(atom);
  auto cached = s.slice_atom_body_exact_cache.find(key);
  if (cached == s.slice_atom_body_exact_cache.end() && !s.liveness_oracle) return std::nullopt;
  const bool atom_exact = exact_verdict(s, atom, key);
  const bool profile = util::switches::profile_dynamic_proof_phases();
  const uint32_t terminal = runtime.terminal();
  if (profile) {
    fmt::print(stderr,
               "[zorvane/profile][virtual_radius_fast] state={} terminal={} envelope={} "
               "atom_body={} max_repeat={}\n",
               state, terminal, envelope_debug(coordinate->envelope), atom_exact, max_repeat);
  }
  const auto* body = std::get_if<Env::Body>(&coordinate->envelope.value);
  const bool boundary_exact = body != nullptr && body->body_state == 0 && atom_exact;
  if (!s.liveness_oracle) return std::nullopt;
  BoundedCodeIntersectionOracle& o = *s.liveness_oracle;

  auto r1 = o.uniform_slice_repeat_radius(*coordinate, atom_exact, key,
                                          s.slice_atom_pattern_targets_cache, table_of(s), atom, 1);
  if (r1 && (*r1 == 0 || max_repeat < 2)) {
    if (profile) {
      fmt::print(stderr, "[zorvane/profile][virtual_radius_fast] state={} terminal={} zero_probe_radius={}\n",
                 state, terminal, *r1);
    }
    return r1;
  }
  if (auto r2 = o.invariant_body_repeat_radius(*coordinate, atom_exact, r1 == 1u, max_repeat)) {
    if (profile) {
      fmt::print(stderr, "[zorvane/profile][virtual_radius_fast] state={} terminal={} fast_radius={}\n",
                 state, terminal, *r2);
    }
    return r2;
  }
  if (boundary_exact && !s.body_boundary_future_by_completed) {
    const auto started = std::chrono::steady_clock::now();
    auto table = o.body_boundary_future_sets();
    if (profile) {
      fmt::print(stderr,
                 "[zorvane/profile][virtual_radius_future_table] state={} terminal={} "
                 "pattern_states={} max={} built={} ms={:.3}\n",
                 state, terminal, o.pattern_state_count(), o.max, table.has_value(),
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                     .count());
    }
    if (table) {
      s.body_boundary_future_by_completed =
          std::make_shared<const std::vector<BitSet>>(std::move(*table));
    }
  }
  auto table = table_of(s);
  if (auto r3 = o.uniform_slice_repeat_radius(*coordinate, atom_exact, key,
                                              s.slice_atom_pattern_targets_cache, table, atom,
                                              max_repeat)) {
    if (profile) {
      fmt::print(stderr,
                 "[zorvane/profile][virtual_radius_fast] state={} terminal={} uniform_slice_radius={}\n",
                 state, terminal, *r3);
    }
    return r3;
  }

  // Exhaustive 0-1 breadth-first search over (coordinate, atom state).
  if (!s.oracle_byte_to_class) return std::nullopt;
  const auto reps = joint_representatives(atom, *s.oracle_byte_to_class);
  const uint32_t n = static_cast<uint32_t>(atom.accepting.size());
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> preds(n);  // (source, weight)
  for (uint32_t src = 0; src < n; ++src) {
    std::vector<bool> seen(n, false);
    for (uint64_t c = 0; c < atom.class_count; ++c) {
      const uint32_t t = atom.transitions[src * atom.class_count + c];
      if (t >= n || seen[t]) continue;
      seen[t] = true;
      preds[t].emplace_back(src, atom.accepting[t] ? 1u : 0u);
    }
  }
  std::vector<uint32_t> dist(n, kNoDistance);
  std::deque<uint32_t> dq;
  for (uint32_t t = 0; t < n; ++t) {
    if (atom.accepting[t]) {
      dist[t] = 0;
      dq.push_back(t);
    }
  }
  while (!dq.empty()) {
    const uint32_t t = dq.front();
    dq.pop_front();
    for (auto [src, w] : preds[t]) {
      const uint32_t d = dist[t] == kNoDistance ? kNoDistance
                                                : static_cast<uint32_t>(std::min<uint64_t>(
                                                      uint64_t{dist[t]} + w, kNoDistance - 1));
      if (d < dist[src]) {
        dist[src] = d;
        if (w == 0) {
          dq.push_front(src);
        } else {
          dq.push_back(src);
        }
      }
    }
  }
  using Key = std::pair<BoundedCodeOracleCoordinate, uint32_t>;
  absl::flat_hash_map<Key, uint32_t> best;
  struct Item {
    BoundedCodeOracleCoordinate x;
    uint32_t s;
    uint32_t a;
  };
  std::deque<Item> queue;
  best[{*coordinate, atom.start}] = 0;
  queue.push_back({*coordinate, atom.start, 0});
  uint64_t bound = std::min<uint64_t>(uint64_t{max_repeat} + 1, 0xFFFFFFFFu);
  uint64_t work = 0;
  absl::flat_hash_map<BoundedCodeOracleCoordinate, bool> verdicts;
  while (!queue.empty()) {
    Item item = std::move(queue.front());
    queue.pop_front();
    auto b = best.find({item.x, item.s});
    if (b == best.end() || b->second != item.a || item.a >= bound || item.a > max_repeat) continue;
    for (uint8_t r : reps) {
      auto t = atom_target(atom, item.s, r);
      if (!t) continue;
      const uint64_t m = atom.accepting[*t] ? uint64_t{item.a} + 1 : item.a;
      if (dist[*t] == kNoDistance) continue;
      const uint64_t need = util::sat_add(m, dist[*t]);
      if (need > max_repeat) continue;
      if (++work > work_limit) return std::nullopt;
      auto next = o.step_coordinate(item.x, r);
      if (!next) {
        bound = std::min(bound, need);
        continue;
      }
      if (!o.coordinate_accepting(*next)) {
        auto it = verdicts.find(*next);
        if (it == verdicts.end()) {
          auto v = o.has_future_for_slice_proof(*next, table);
          if (!v) return std::nullopt;
          it = verdicts.emplace(*next, *v).first;
        }
        if (!it->second) {
          bound = std::min(bound, need);
          continue;
        }
      }
      if (m < bound && m <= max_repeat) {
        Key k{*next, *t};
        auto found = best.find(k);
        if (found == best.end() || found->second > m) {
          best[k] = static_cast<uint32_t>(m);
          Item successor{*next, *t, static_cast<uint32_t>(m)};
          if (atom.accepting[*t]) {
            queue.push_back(std::move(successor));
          } else {
            queue.push_front(std::move(successor));
          }
        }
      }
    }
  }
  return static_cast<uint32_t>(std::min<uint64_t>(max_repeat, bound == 0 ? 0 : bound - 1));
}

std::optional<uint32_t> safe_atom_length_upper_bound(const VirtualResidualRuntime& runtime,
                                                     uint32_t state, const SliceAtom& atom) {
  if (!atom_usable_with_accepting(atom)) return std::nullopt;
  ResidualRuntimeStore& s = ResidualRuntimeAccess::store(runtime);
  Lock lock(s.mutex);
  auto coordinate = ResidualRuntimeAccess::coordinate_locked(runtime, state);
  if (!coordinate || !s.liveness_oracle || s.liveness_oracle->suffix->empty()) return std::nullopt;
  const auto* body = std::get_if<Env::Body>(&coordinate->envelope.value);
  if (body == nullptr || body->body_state != 0) return std::nullopt;
  const BoundedCodeIntersectionOracle& o = *s.liveness_oracle;
  if (atom_target(atom, atom.start, (*o.suffix)[0])) return std::nullopt;
  if (body->completed > o.max) return std::nullopt;
  const uint64_t remaining = o.max - body->completed;
  if (!exact_verdict(s, atom, slice_atom_key(atom))) return std::nullopt;
  return static_cast<uint32_t>(std::min<uint64_t>(remaining, 0xFFFFFFFFu));
}

}  // namespace zorvane::lexer
