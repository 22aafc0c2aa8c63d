#include "zorvane/lexer/quotient/observation_partition.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <span>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/nfa/hopcroft.hpp"
#include "zorvane/lexer/quotient/terminal_projected_quotient.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/util/fx_hash.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kMaxId = std::numeric_limits<uint32_t>::max();
using Row = std::vector<std::pair<uint8_t, uint32_t>>;

struct U32ListHash {
  size_t operator()(const std::vector<uint32_t>& list) const {
    util::FxHasher h;
    h.add(list.size());
    for (uint32_t v : list) h.add(v);
    return static_cast<size_t>(h.finish());
  }
};

uint8_t observation(const Tokenizer& t, uint32_t state, uint32_t terminal) {
  return static_cast<uint8_t>((t.state_finalizers(state).contains(terminal) ? 2 : 0) +
                              (t.state_futures(state).contains(terminal) ? 1 : 0));
}

size_t saturating_add(size_t a, size_t b) {
  return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b;
}

// First method: the root's component, explored breadth first.
std::optional<ExactObservationPartition> partition_from_root(const Tokenizer& tok, uint32_t terminal,
                                                             uint32_t root, size_t max_states,
                                                             size_t max_work) {
  const uint32_t n = tok.num_states();
  ZORVANE_ASSERT(root < n, "index out of range: dispatch root {} (len {})", root, n);
  std::vector<uint32_t> local_of(n, kMaxId);
  std::vector<uint32_t> order{root};
  local_of[root] = 0;
  std::vector<Row> rows;
  std::vector<uint8_t> obs;
  size_t work = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (order.size() > max_states) return std::nullopt;
    const uint32_t s = order[i];
    obs.push_back(observation(tok, s, terminal));
    Row row;
    auto it = tok.transitions_from(s);
    while (auto p = it.next()) {
      work = saturating_add(work, 1);
      if (work > max_work) return std::nullopt;
      const uint32_t u = p->second;
      ZORVANE_ASSERT(u < n, "index out of range: transition target {} of state {} (len {})", u, s, n);
      if (!state_live_for_terminal(tok, u, terminal)) continue;
      if (local_of[u] == kMaxId) {
        if (order.size() >= kMaxId) return std::nullopt;
        local_of[u] = static_cast<uint32_t>(order.size());
        order.push_back(u);
      }
      row.emplace_back(p->first, local_of[u]);
    }
    rows.push_back(std::move(row));
  }
  std::vector<std::span<const std::pair<uint8_t, uint32_t>>> spans(rows.begin(), rows.end());
  const std::vector<uint32_t> refined = hopcroft_projected_observation_partition(spans, obs);

  ExactObservationPartition out;
  out.classes.assign(n, 0);
  uint32_t next = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    out.classes[order[i]] = refined[i];
    next = std::max(next, refined[i]);
  }
  next = next == kMaxId ? kMaxId : next + 1;
  for (uint32_t s = 0; s < n; ++s) {
    if (out.classes[s] != 0 || !state_live_for_terminal(tok, s, terminal)) continue;
    out.classes[s] = next;
    if (next != kMaxId) ++next;
  }
  out.explored = order.size();
  out.rounds = 0;
  return out;
}

// Second method: epsilon-closed projected state sets, refined in rounds.
std::optional<ExactObservationPartition> partition_by_sets(const Tokenizer& tok, uint32_t terminal,
                                                           size_t max_states, size_t max_work) {
  const uint32_t n = tok.num_states();
  // Interned sets: index 0 is the empty set.
  std::vector<std::vector<uint32_t>> sets{{}};
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t, U32ListHash> ids;
  bool overflow = false;
  auto intern = [&](std::vector<uint32_t> set) -> uint32_t {
    if (set.empty()) return 0;
    if (auto it = ids.find(set); it != ids.end()) return it->second;
    const size_t so_far = sets.size() - 1;
    if (so_far >= max_states || so_far >= kMaxId) {
      overflow = true;
      return 0;
    }
    const uint32_t id = static_cast<uint32_t>(so_far + 1);
    ids.emplace(set, id);
    sets.push_back(std::move(set));
    return id;
  };

  std::vector<uint32_t> start_of(n, 0);
  for (uint32_t m = 0; m < n; ++m) {
    start_of[m] = intern(terminal_projected_epsilon_closure(tok, std::span<const uint32_t>(&m, 1), terminal));
    if (overflow) return std::nullopt;
  }

  std::vector<uint8_t> obs(1, 0);
  std::vector<Row> rows(1);
  size_t work = 0;
  for (size_t p = 1; p < sets.size(); ++p) {
    uint8_t o = 0;
    U8Set bytes;
    for (uint32_t s : sets[p]) {
      o |= observation(tok, s, terminal);
      auto it = tok.transitions_from(s);
      while (auto e = it.next()) bytes.insert(e->first);
    }
    Row row;
    for (uint8_t b : bytes) {
      auto next = terminal_projected_step(tok, sets[p], terminal, b, work, max_work);
      if (!next) return std::nullopt;
      const uint32_t id = intern(std::move(*next));
      if (overflow) return std::nullopt;
      if (id != 0) row.emplace_back(b, id);
    }
    obs.push_back(o);
    rows.push_back(std::move(row));
  }

  // Moore rounds: a set's new class is the first-occurrence number of its
  // signature (observation, then (byte, current class of target) in order).
  const size_t count = sets.size();
  std::vector<uint32_t> cls(count, 0);
  for (size_t p = 1; p < count; ++p) cls[p] = obs[p];
  size_t rounds = 0;
  while (true) {
    absl::flat_hash_map<std::vector<uint32_t>, uint32_t, U32ListHash> numbering;
    std::vector<uint32_t> fresh(count, 0);
    std::vector<uint32_t> sig;
    for (size_t p = 1; p < count; ++p) {
      sig.clear();
      sig.push_back(obs[p]);
      for (const auto& [b, target] : rows[p]) {
        sig.push_back(b);
        sig.push_back(cls[target]);
      }
      auto [it, inserted] = numbering.try_emplace(sig, static_cast<uint32_t>(numbering.size() + 1));
      fresh[p] = it->second;
    }
    ++rounds;
    // Stop once old and new classes correspond one to one.
    absl::flat_hash_map<uint32_t, uint32_t> old_to_new, new_to_old;
    bool same = true;
    for (size_t p = 1; p < count && same; ++p) {
      auto [a, ia] = old_to_new.try_emplace(cls[p], fresh[p]);
      auto [b, ib] = new_to_old.try_emplace(fresh[p], cls[p]);
      same = a->second == fresh[p] && b->second == cls[p];
    }
    cls = std::move(fresh);
    if (same) break;
  }

  ExactObservationPartition out;
  out.classes.assign(n, 0);
  for (uint32_t m = 0; m < n; ++m) out.classes[m] = start_of[m] == 0 ? 0 : cls[start_of[m]];
  out.explored = count - 1;
  out.rounds = rounds;
  return out;
}

}  // namespace

std::optional<ExactObservationPartition> exact_terminal_observation_partition(const Tokenizer& tokenizer,
                                                                              uint32_t terminal,
                                                                              size_t max_states,
                                                                              size_t max_work) {
  // Run-time lexers (unit-repeat, repeat-intersection, residual) would also
  // make the result absent; this tokenizer build has none.
  if (terminal >= tokenizer.num_terminals() || max_states == 0 || max_work == 0) return std::nullopt;
  if (const auto root = tokenizer.terminal_scalar_dispatch_root(terminal)) {
    return partition_from_root(tokenizer, terminal, *root, max_states, max_work);
  }
  return partition_by_sets(tokenizer, terminal, max_states, max_work);
}

std::optional<ResidualObservationPartition> terminal_residual_coordinate_observation_partition(
    const Tokenizer& /*tokenizer*/, uint32_t /*terminal*/) {
  // Terminal residual coordinates are filled by lexer fast paths this build
  // does not have; without them the answer is always absent.
  return std::nullopt;
}

}  // namespace zorvane::lexer
