// Composition of lexer DFAs (rebased appends) and whole-automaton group
// operations (exclusion, intersection, projection).
#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
// Components smaller than this are always rebased on the caller's thread.
constexpr size_t kParallelRebaseMinStates = 4096;

uint32_t shifted(uint32_t target, uint32_t offset, const char* overflow_message) {
  const uint64_t sum = uint64_t{target} + offset;
  if (sum > kU32Max) invariant::fail_internal_invariant(overflow_message);
  return static_cast<uint32_t>(sum);
}

void shift_targets(DFAState& state, uint32_t offset) {
  for (auto& entry : state.transitions.entries_mut()) {
    entry.second = shifted(entry.second, offset, "lexer DFA transition target overflow");
  }
  for (uint32_t& t : state.epsilon_targets) {
    t = shifted(t, offset, "lexer DFA epsilon target overflow");
  }
}

// A set of the host's length with bit map[g] for every member g.
BitSet remap_groups(const BitSet& set, std::span<const uint64_t> map, uint64_t host_groups) {
  BitSet out(host_groups);
  for (uint64_t g : set.iter()) {
    ZORVANE_ASSERT(g < map.size(), "component group {} has no global group ID (only {})", g,
                   map.size());
    out.set(map[static_cast<size_t>(g)]);
  }
  return out;
}

void rebase_state(DFAState& state, uint32_t offset, std::span<const uint64_t> map,
                  uint64_t host_groups, bool identity) {
  shift_targets(state, offset);
  if (identity) return;
  state.finalizers = remap_groups(state.finalizers, map, host_groups);
  state.possible_future_group_ids = remap_groups(state.possible_future_group_ids, map, host_groups);
}

// Rebases states [0, count) through `rebase(i)`, on the pool when the
// component is large, the pool has two workers and the serial switch is
// absent. Results do not depend on the path taken.
template <class F>
void rebase_all(size_t count, F&& rebase) {
  const bool parallel = count >= kParallelRebaseMinStates &&
                        tbb::this_task_arena::max_concurrency() >= 2 &&
                        !util::switches::serial_append_rebase();
  if (!parallel) {
    for (size_t i = 0; i < count; ++i) rebase(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) rebase(i);
  });
}

// What an append settles before touching any state: checks the group ids,
// copies the component's group byte sets to the host and tests whether the
// ids are the identity map. Returns the state offset and that test.
std::pair<uint32_t, bool> prepare_append(DFA& host, const DFA& component,
                                         std::span<const uint64_t> ids) {
  if (ids.size() != component.num_groups()) {
    invariant::fail_internal_invariant(fmt::format(
        "assertion `left == right` failed: one global group ID is required per component "
        "group\n  left: {}\n right: {}",
        component.num_groups(), ids.size()));
  }
  if (host.num_states() > kU32Max) invariant::fail_internal_invariant("lexer DFA state ID overflow");
  const auto offset = static_cast<uint32_t>(host.num_states());
  const uint64_t host_groups = host.num_groups();
  for (size_t g = 0; g < ids.size(); ++g) {
    if (ids[g] >= host_groups) invariant::fail_internal_invariant("global lexer group ID is out of range");
    host.set_group_u8set(ids[g], component.group_id_to_u8set()[g]);
  }
  bool identity = ids.size() == host_groups;
  for (size_t i = 0; identity && i < ids.size(); ++i) identity = ids[i] == i;
  return {offset, identity};
}

}  // namespace

uint32_t DFA::append_rebased_component(DFA component, std::span<const uint64_t> global_group_ids) {
  reset_all_caches();
  auto [offset, identity] = prepare_append(*this, component, global_group_ids);
  const uint64_t host_groups = num_groups();
  auto& parts = component.states_;
  rebase_all(parts.size(), [&](size_t i) {
    rebase_state(parts[i], offset, global_group_ids, host_groups, identity);
  });
  states_.insert(states_.end(), std::make_move_iterator(parts.begin()),
                 std::make_move_iterator(parts.end()));
  reset_all_caches();
  return offset;
}

uint32_t DFA::append_rebased_component_ref(const DFA& component,
                                           std::span<const uint64_t> global_group_ids) {
  reset_all_caches();
  auto [offset, identity] = prepare_append(*this, component, global_group_ids);
  const uint64_t host_groups = num_groups();
  const auto& parts = component.states_;
  // Rebased aside first, so that an overflow leaves the host's states alone.
  std::vector<DFAState> rebased(parts.size());
  rebase_all(parts.size(), [&](size_t i) {
    rebased[i] = parts[i];
    rebase_state(rebased[i], offset, global_group_ids, host_groups, identity);
  });
  states_.insert(states_.end(), std::make_move_iterator(rebased.begin()),
                 std::make_move_iterator(rebased.end()));
  reset_all_caches();
  return offset;
}

std::optional<std::vector<uint32_t>> DFA::append_rebased_single_group_component_refs_batch(
    std::span<const SingleGroupComponentRef> batch) {
  if (batch.empty()) return std::vector<uint32_t>{};
  reset_all_caches();
  if (states_.size() > kU32Max) return std::nullopt;
  const uint64_t host_groups = num_groups();
  std::vector<uint32_t> offsets;
  offsets.reserve(batch.size());
  uint64_t h = states_.size();
  for (const SingleGroupComponentRef& entry : batch) {
    const DFA& c = *entry.component;
    if (entry.global_group_id >= host_groups || c.num_groups() != 1) return std::nullopt;
    offsets.push_back(static_cast<uint32_t>(h));
    if (c.num_states() > kU32Max || h + c.num_states() > kU32Max) return std::nullopt;
    group_id_to_u8set_[static_cast<size_t>(entry.global_group_id)] = c.group_id_to_u8set()[0];
    h += c.num_states();
  }

  const size_t base = states_.size();
  states_.resize(static_cast<size_t>(h));
  auto remap = [host_groups](const BitSet& set, uint64_t g) {
    BitSet out(host_groups);
    if (set.len() != 0 && set.contains(0)) out.set(g);
    return out;
  };
  // Every component is an independent work item; each writes only its own
  // slots, so the result does not depend on scheduling.
  tbb::parallel_for(size_t{0}, batch.size(), [&](size_t k) {
    const DFA& c = *batch[k].component;
    const uint64_t g = batch[k].global_group_id;
    const uint32_t offset = offsets[k];
    const size_t dst = base + (offsets[k] - offsets[0]);
    for (size_t i = 0; i < c.states_.size(); ++i) {
      const DFAState& src = c.states_[i];
      DFAState out;
      out.transitions = src.transitions;
      out.epsilon_targets = src.epsilon_targets;
      shift_targets(out, offset);
      out.finalizers = remap(src.finalizers, g);
      out.possible_future_group_ids = remap(src.possible_future_group_ids, g);
      states_[dst + i] = std::move(out);
    }
  });
  return offsets;
}

namespace {

template <class Decide>
bool drop_finalizers(std::vector<DFAState>& states, const GroupRelationTable& table,
                     bool skip_single, Decide&& drops) {
  bool removed = false;
  std::vector<uint32_t> marked;
  for (DFAState& state : states) {
    BitSet& fin = state.finalizers;
    if (skip_single && fin.count_ones() <= 1) continue;
    marked.clear();
    for (const auto& [g, partners] : table) {
      if (fin.contains(g) && drops(fin, partners)) marked.push_back(g);
    }
    for (uint32_t g : marked) fin.clear(g);
    removed = removed || !marked.empty();
  }
  return removed;
}

}  // namespace

bool DFA::apply_group_exclusions(const GroupRelationTable& table) {
  const bool removed = drop_finalizers(states_, table, /*skip_single=*/true,
                                       [](const BitSet& fin, const std::set<uint32_t>& excl) {
                                         for (uint32_t e : excl) {
                                           if (fin.contains(e)) return true;
                                         }
                                         return false;
                                       });
  if (removed) reset_metadata_caches();
  return removed;
}

bool DFA::apply_group_intersections(const GroupRelationTable& table) {
  const bool removed = drop_finalizers(states_, table, /*skip_single=*/false,
                                       [](const BitSet& fin, const std::set<uint32_t>& required) {
                                         for (uint32_t r : required) {
                                           if (!fin.contains(r)) return true;
                                         }
                                         return false;
                                       });
  if (removed) reset_metadata_caches();
  return removed;
}

DFA DFA::project_groups(uint64_t m) const {
  ZORVANE_ASSERT(m <= num_groups(), "assertion failed: num_groups <= self.num_groups()");
  DFA out = DFA::new_(states_.size());
  out.ensure_group_capacity(m);
  for (size_t i = 0; i < states_.size(); ++i) {
    const DFAState& src = states_[i];
    DFAState& dst = out.states_[i];
    dst.transitions = src.transitions;
    dst.epsilon_targets = src.epsilon_targets;
    dst.finalizers = project_bitset(src.finalizers, m);
    dst.possible_future_group_ids = project_bitset(src.possible_future_group_ids, m);
  }
  std::copy_n(group_id_to_u8set_.begin(), static_cast<size_t>(m), out.group_id_to_u8set_.begin());
  out.reset_all_caches();
  return out;
}

void DFA::project_groups_in_place(uint64_t m) {
  if (m > num_groups()) {
    invariant::fail_internal_invariant("assertion failed: num_groups <= self.num_groups()");
  }
  reset_all_caches();
  for (DFAState& state : states_) {
    state.finalizers.truncate(m);
    state.possible_future_group_ids.truncate(m);
  }
  group_id_to_u8set_.resize(static_cast<size_t>(m));
}

uint32_t DFA::clone_state(uint32_t state) {
  reset_all_caches();
  ZORVANE_ASSERT(state < states_.size(), "clone_state: state {} out of range (state count {})",
                 state, states_.size());
  const auto id = static_cast<uint32_t>(states_.size());
  DFAState copy = states_[state];
  states_.push_back(std::move(copy));
  return id;
}

BitSet DFA::clear_finalizers_for_state(uint32_t state) {
  reset_metadata_caches();
  if (state >= states_.size()) return BitSet();
  return std::exchange(states_[state].finalizers, BitSet(num_groups()));
}

}  // namespace zorvane::lexer
