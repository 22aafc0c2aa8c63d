#include "zorvane/glr/table/same_core_merge.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <unordered_map>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "zorvane/glr/table/table_env.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/sorted.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kParallelActiveStates = 256;

struct CoreHash {
  size_t operator()(const std::vector<Item>& v) const {
    util::FxHasher h;
    h.add(v.size());
    for (const Item& i : v) {
      h.add(i.rule);
      h.add(i.dot);
      h.add(i.stack_depth);
    }
    return static_cast<size_t>(h.finish());
  }
};

struct RowSignature {
  std::vector<std::pair<uint32_t, Action>> actions;
  std::vector<std::tuple<uint32_t, uint32_t, bool>> gotos;
  uint32_t core_class = 0;
  bool operator==(const RowSignature&) const = default;
};

size_t row_entry_count(const ActionRow& row) { return row.entry_count(); }

}  // namespace

StateMap core_classes(const std::vector<std::vector<Item>>& cores) {
  StateMap out(cores.size());
  std::unordered_map<std::vector<Item>, uint32_t, CoreHash> first;
  for (uint32_t s = 0; s < cores.size(); ++s) out[s] = first.emplace(cores[s], s).first->second;
  return out;
}

std::map<uint32_t, std::vector<uint32_t>> nontrivial_partition_members(const StateMap& p) {
  std::map<uint32_t, std::vector<uint32_t>> out;
  for (uint32_t s = 0; s < p.size(); ++s) {
    if (p[s] == s) continue;
    auto [it, fresh] = out.try_emplace(p[s]);
    if (fresh) it->second.push_back(p[s]);
    it->second.push_back(s);
  }
  return out;
}

Action remap_action_to_partition(const Action& a, const StateMap& p) {
  switch (a.kind()) {
    case ActionKind::Shift: {
      const auto& s = a.as<action::Shift>();
      return Action::shift(map_state(p, s.target), s.replace_top);
    }
    case ActionKind::StackShifts: {
      action::StackShifts out = a.as<action::StackShifts>();
      for (StackShift& s : out.shifts) {
        for (uint32_t& x : s.pushes) x = map_state(p, x);
      }
      return out;
    }
    case ActionKind::GuardedStackShifts: {
      action::GuardedStackShifts out = a.as<action::GuardedStackShifts>();
      for (GuardedStackShift& s : out.shifts) {
        for (StackShiftGuard& g : s.guards) {
          for (uint32_t& x : g.states) x = map_state(p, x);
          util::sort_unique(g.states);
        }
        for (uint32_t& x : s.pushes) x = map_state(p, x);
      }
      return out;
    }
    case ActionKind::Split: {
      action::Split out = a.as<action::Split>();
      if (out.shift) out.shift->target = map_state(p, out.shift->target);
      return out;
    }
    case ActionKind::ReplaceShifts: {
      std::vector<uint32_t> states;
      if (const auto& l = a.as<action::ReplaceShifts>().states) {
        for (uint32_t s : *l) states.push_back(map_state(p, s));
      }
      util::sort_unique(states);
      return Action::replace_shifts(std::move(states));
    }
    default:
      return a;
  }
}

bool goto_row_is_target_compatible_subset(const std::vector<GotoRow>& gotos, uint32_t c, uint32_t d) {
  ZORVANE_ASSERT(c < gotos.size() && d < gotos.size(), "index out of range: the len is {} but the index is {}",
                 gotos.size(), std::max(c, d));
  if (gotos[c].empty()) return false;
  bool all = true;
  gotos[c].for_each([&](uint32_t nt, const ShiftTarget& e) {
    const ShiftTarget* o = gotos[d].get(nt);
    all = all && o != nullptr && *o == e;
  });
  return all;
}

GLRTable merge_same_core_lr1_states(GLRTable table, const std::vector<std::vector<Item>>& cores) {
  const bool detail = util::switches::profile_glr_core_merge_detail();
  const uint32_t n = table.num_states;
  ZORVANE_ASSERT(cores.size() == n && table.action.size() == n && table.goto_rows.size() == n,
                 "index out of range: {} core keys for {} states", cores.size(), n);
  const bool advance_complete = table.advance.size() == n;
  Clock::time_point t0;
  if (detail) t0 = Clock::now();
  const StateMap core = core_classes(cores);
  const double core_ms = detail ? util::elapsed_ms(t0) : 0;
  StateMap p = core;
  for (uint64_t iteration = 1;; ++iteration) {
    auto members = nontrivial_partition_members(p);
    if (members.empty()) break;
    Clock::time_point it0;
    if (detail) it0 = Clock::now();
    std::vector<uint32_t> active;
    for (const auto& [c, list] : members) active.insert(active.end(), list.begin(), list.end());
    std::sort(active.begin(), active.end());
    std::vector<std::pair<uint64_t, RowSignature>> sigs(active.size());
    auto sign = [&](size_t i) {
      const uint32_t s = active[i];
      RowSignature sig;
      sig.core_class = core[s];
      util::FxHasher h;
      h.add(sig.core_class);
      table.action[s].for_each([&](uint32_t t, const Action& a) {
        Action mapped = remap_action_to_partition(a, p);
        h.add(t);
        h.add(mapped.hash());
        sig.actions.emplace_back(t, std::move(mapped));
      });
      table.goto_rows[s].for_each([&](uint32_t nt, const ShiftTarget& e) {
        const uint32_t c = map_state(p, e.target);
        h.add(nt);
        h.add(c);
        h.add(e.replace_top);
        sig.gotos.emplace_back(nt, c, e.replace_top);
      });
      if (advance_complete) h.add(table.advance[s].hash());
      sigs[i] = {h.finish(), std::move(sig)};
    };
    if (active.size() >= kParallelActiveStates && tbb::this_task_arena::max_concurrency() > 1) {
      tbb::parallel_for(size_t{0}, active.size(), sign);
    } else {
      for (size_t i = 0; i < active.size(); ++i) sign(i);
    }
    StateMap next = p;
    uint64_t action_entries = 0, goto_entries = 0;
    std::unordered_map<uint64_t, std::vector<std::pair<uint32_t, size_t>>> leaders;  // (class, sig index)
    for (size_t i = 0; i < active.size(); ++i) {
      const uint32_t s = active[i];
      action_entries += row_entry_count(table.action[s]);
      goto_entries += table.goto_rows[s].size();
      auto& bucket = leaders[sigs[i].first];
      std::optional<uint32_t> found;
      for (const auto& [cls, j] : bucket) {
        if (sigs[j].second == sigs[i].second &&
            (!advance_complete || table.advance[active[j]] == table.advance[s])) {
          found = cls;
          break;
        }
      }
      if (found) {
        next[s] = *found;
      } else {
        bucket.emplace_back(s, i);
        next[s] = s;
      }
    }
    const bool changed = next != p;
    if (detail) {
      auto groups = nontrivial_partition_members(next);
      uint64_t unique = n;
      for (const auto& [c, list] : groups) unique -= list.size() - 1;
      util::ProfileLine("same_core_refine")
          .kv("iteration", iteration)
          .kv("states", n)
          .kv("active_states", active.size())
          .ms("core_classes_ms", core_ms)
          .kv("unique_partitions", unique)
          .kv("action_entries", action_entries)
          .kv("goto_entries", goto_entries)
          .kv("changed", changed)
          .ms("elapsed_ms", util::elapsed_ms(it0))
          .emit();
    }
    if (!changed) break;
    p = std::move(next);
  }
  // Renumber: classes in ascending order of their name.
  StateMap number(n);
  std::vector<uint32_t> kept;
  for (uint32_t s = 0; s < n; ++s) {
    if (p[s] == s) {
      number[s] = static_cast<uint32_t>(kept.size());
      kept.push_back(s);
    }
  }
  if (kept.size() == n) return table;
  for (uint32_t s = 0; s < n; ++s) number[s] = number[p[s]];
  GLRTable out;
  out.action.reserve(kept.size());
  out.goto_rows.reserve(kept.size());
  for (uint32_t s : kept) {
    SparseRow<Action> row;
    table.action[s].for_each([&](uint32_t t, const Action& a) { row.insert(t, remap_action_targets(a, number)); });
    out.action.emplace_back(std::move(row));
    GotoRow g;
    table.goto_rows[s].for_each([&](uint32_t nt, const ShiftTarget& e) {
      g.insert(nt, ShiftTarget{map_state(number, e.target), e.replace_top});
    });
    out.goto_rows.push_back(std::move(g));
    if (advance_complete) out.advance.push_back(table.advance[s]);
  }
  for (const auto& [s, t] : table.forwarded_shifts) out.forwarded_shifts.emplace(map_state(number, s), t);
  for (const DirectRegularWideFrontierDescriptor& d : table.direct_regular_wide_frontiers) {
    DirectRegularWideFrontierDescriptor m{map_state(number, d.source_state), d.terminal, {}};
    for (uint32_t t : d.target_states) m.target_states.push_back(map_state(number, t));
    util::sort_unique(m.target_states);
    out.direct_regular_wide_frontiers.push_back(std::move(m));
  }
  out.num_states = static_cast<uint32_t>(kept.size());
  out.num_terminals = table.num_terminals;
  out.num_rules = table.num_rules;
  out.rules = std::move(table.rules);
  out.nonterminal_display_names = std::move(table.nonterminal_display_names);
  out.construction = table.construction;
  out.admission_policy = table.admission_policy;
  out.control_terminals = std::move(table.control_terminals);
  out.skip_terminals = std::move(table.skip_terminals);
  return out;
}

}  // namespace zorvane::glr
