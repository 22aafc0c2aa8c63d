#include "zorvane/glr/table/row_merge.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include "zorvane/glr/table/table_env.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::glr {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMixMul = 0x517cc1b727220a95ULL;
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
constexpr size_t kParallelFingerprints = 128;

uint64_t mix(uint64_t h, uint64_t w) { return (std::rotl(h, 5) ^ w) * kMixMul; }
uint64_t spread(uint64_t e) { return std::rotl(e, static_cast<int>(e >> 58)); }

bool detail_profiling() { return util::switches::profile_glr_row_merge_detail(); }

void profile_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

uint64_t cls(const StateMap& m, uint32_t s) { return map_state(m, s); }

uint64_t action_signature(const Action& a, const StateMap& m) {
  switch (a.kind()) {
    case ActionKind::Shift: {
      const auto& s = a.as<action::Shift>();
      return mix(mix(mix(0, 0), cls(m, s.target)), s.replace_top ? 1 : 0);
    }
    case ActionKind::Reduce: {
      const auto& r = a.as<action::Reduce>();
      return mix(mix(mix(0, 1), r.nonterminal), r.pop);
    }
    case ActionKind::Split: {
      const auto& sp = a.as<action::Split>();
      uint64_t h = mix(0, 2);
      if (sp.shift) {
        h = mix(mix(mix(h, 1), cls(m, sp.shift->target)), sp.shift->replace_top ? 1 : 0);
      } else {
        h = mix(h, 0);
      }
      h = mix(h, sp.reduces.size());
      for (const ReduceEntry& r : sp.reduces) h = mix(mix(h, r.nonterminal), r.pop);
      return mix(h, sp.accept ? 1 : 0);
    }
    case ActionKind::Accept:
      return mix(0, 3);
    case ActionKind::Skip:
      return mix(0, 7);
    case ActionKind::StackShifts: {
      const auto list = normalized_remapped_stack_shifts(a.as<action::StackShifts>().shifts, m);
      uint64_t h = mix(mix(0, 4), list.size());
      for (const StackShift& s : list) {
        h = mix(mix(h, s.pop), s.pushes.size());
        for (uint32_t p : s.pushes) h = mix(h, p);
      }
      return h;
    }
    default:
      return mix(0, remap_action_targets(a, m).hash());
  }
}

uint64_t fold(uint64_t na, uint64_t sa, uint64_t xa, uint64_t ng, uint64_t sg, uint64_t xg,
              const BitSet* advance) {
  uint64_t h = 0;
  h = mix(h, na);
  h = mix(h, sa);
  h = mix(h, xa ^ (na * kGolden));
  h = mix(h, ng);
  h = mix(h, sg);
  h = mix(h, (ng * kGolden) ^ xg);
  if (advance != nullptr) {
    h = mix(h, advance->words().size());
    for (uint64_t w : advance->words()) h = mix(h, w);
    h = mix(h, advance->len());
  }
  return h;
}

template <class CellHash, class GotoTarget>
uint64_t fingerprint(const ActionRow& action, const GotoRow& goto_row, const BitSet* advance, CellHash cell,
                     GotoTarget target) {
  uint64_t na = 0, sa = 0, xa = 0, ng = 0, sg = 0, xg = 0;
  action.for_each([&](uint32_t t, const Action& a) {
    const uint64_t e = cell(t, a);
    ++na;
    sa += e;
    xa ^= spread(e);
  });
  goto_row.for_each([&](uint32_t nt, const ShiftTarget& g) {
    const uint64_t e = mix(mix(mix(0, nt), target(g.target)), g.replace_top ? 1 : 0);
    ++ng;
    sg += e;
    xg ^= spread(e);
  });
  return fold(na, sa, xa, ng, sg, xg, advance);
}

bool advance_equal(const BitSet* a, const BitSet* b) {
  if ((a == nullptr) != (b == nullptr)) return false;
  return a == nullptr || *a == *b;
}

bool actions_equal_after_remap(const Action& a, const Action& b, const StateMap& m) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ActionKind::Shift: {
      const auto& x = a.as<action::Shift>();
      const auto& y = b.as<action::Shift>();
      return x.replace_top == y.replace_top && map_state(m, x.target) == map_state(m, y.target);
    }
    case ActionKind::Reduce:
      return a == b;
    case ActionKind::Split: {
      const auto& x = a.as<action::Split>();
      const auto& y = b.as<action::Split>();
      if (x.shift.has_value() != y.shift.has_value()) return false;
      if (x.shift && (x.shift->replace_top != y.shift->replace_top ||
                      map_state(m, x.shift->target) != map_state(m, y.shift->target))) {
        return false;
      }
      return x.reduces == y.reduces && x.accept == y.accept;
    }
    case ActionKind::Accept:
    case ActionKind::Skip:
      return true;
    case ActionKind::StackShifts:
      return normalized_remapped_stack_shifts(a.as<action::StackShifts>().shifts, m) ==
             normalized_remapped_stack_shifts(b.as<action::StackShifts>().shifts, m);
    default:
      return remap_action_targets(a, m) == remap_action_targets(b, m);
  }
}

const BitSet* advance_of(const GLRTable& t, uint32_t s, bool complete) {
  return complete ? &t.advance[s] : nullptr;
}

bool has_list_cells(const GLRTable& t) {
  for (const ActionRow& row : t.action) {
    bool found = false;
    row.for_each([&](uint32_t, const Action& a) {
      found |= a.is<action::StackShifts>() || a.is<action::GuardedStackShifts>();
    });
    if (found) return true;
  }
  return false;
}

// Fingerprints of `states` into slots in the same order.
template <class F>
std::vector<uint64_t> fingerprints_of(const std::vector<uint32_t>& states, F f) {
  std::vector<uint64_t> out(states.size());
  if (states.size() >= kParallelFingerprints) {
    tbb::parallel_for(size_t{0}, states.size(), [&](size_t i) { out[i] = f(states[i]); });
  } else {
    for (size_t i = 0; i < states.size(); ++i) out[i] = f(states[i]);
  }
  return out;
}

void merge_iterative(GLRTable& table, bool profiling) {
  for (uint32_t iteration = 1;; ++iteration) {
    const Clock::time_point t0 = Clock::now();
    const uint32_t n = table.num_states;
    const bool complete = table.advance.size() == n;
    StateMap m(n);
    std::unordered_map<uint64_t, uint32_t> first;
    std::unordered_map<uint64_t, std::vector<uint32_t>> overflow;
    uint64_t collisions = 0, checks = 0, matched = 0;
    bool changed = false;
    auto eq = [&](uint32_t i, uint32_t j) {
      return rows_equal(table.action[i], table.goto_rows[i], advance_of(table, i, complete), table.action[j],
                        table.goto_rows[j], advance_of(table, j, complete));
    };
    for (uint32_t i = 0; i < n; ++i) {
      m[i] = i;
      const uint64_t f = row_fingerprint(table.action[i], table.goto_rows[i], advance_of(table, i, complete));
      auto it = first.find(f);
      if (it == first.end()) {
        first.emplace(f, i);
        continue;
      }
      ++collisions;
      ++checks;
      if (eq(i, it->second)) {
        m[i] = it->second;
        ++matched;
        changed = true;
        continue;
      }
      std::vector<uint32_t>& list = overflow[f];
      bool found = false;
      for (uint32_t k : list) {
        ++checks;
        if (eq(i, k)) {
          m[i] = k;
          ++matched;
          changed = true;
          found = true;
          break;
        }
      }
      if (!found) list.push_back(i);
    }
    if (!changed) {
      if (profiling) {
        profile_line(fmt::format(
            "[zorvane/profile][row_merge] iteration={} states_before={} states_after={} changed=false "
            "fingerprints={} fingerprint_collisions={} equality_checks={} matched_rows={} scan_ms={:.3f} "
            "remap_ms=0.000",
            iteration, n, n, first.size(), collisions, checks, matched, util::ms_since(t0)));
      }
      return;
    }
    const double scan_ms = util::ms_since(t0);
    const Clock::time_point r0 = Clock::now();
    std::vector<uint32_t> survivors;
    StateMap number(n, 0);
    for (uint32_t s = 0; s < n; ++s) {
      if (m[s] == s) {
        number[s] = static_cast<uint32_t>(survivors.size());
        survivors.push_back(s);
      }
    }
    for (uint32_t s = 0; s < n; ++s) number[s] = number[m[s]];
    rebuild_table_with_numbering(table, number, survivors, "kept state has an advance row");
    if (profiling) {
      profile_line(fmt::format(
          "[zorvane/profile][row_merge] iteration={} states_before={} states_after={} changed=true "
          "fingerprints={} fingerprint_collisions={} equality_checks={} matched_rows={} scan_ms={:.3f} "
          "remap_ms={:.3f}",
          iteration, n, table.num_states, first.size(), collisions, checks, matched, scan_ms, util::ms_since(r0)));
    }
  }
}

void merge_partition(GLRTable& table, bool profiling) {
  const uint32_t n = table.num_states;
  const bool complete = table.advance.size() == n;
  const bool no_lists = !has_list_cells(table);
  StateMap c(n);
  std::vector<uint32_t> reps(n);
  for (uint32_t s = 0; s < n; ++s) c[s] = reps[s] = s;
  for (uint32_t step = 1;; ++step) {
    const Clock::time_point t0 = Clock::now();
    const bool plain = step == 1 && no_lists;
    const std::vector<uint64_t> fps = fingerprints_of(reps, [&](uint32_t r) {
      return plain ? row_fingerprint(table.action[r], table.goto_rows[r], advance_of(table, r, complete))
                   : remapped_row_fingerprint(table.action[r], table.goto_rows[r], advance_of(table, r, complete),
                                              c);
    });
    std::vector<uint32_t> next;
    std::vector<uint32_t> class_of(reps.size());
    std::unordered_map<uint64_t, uint32_t> first;
    std::unordered_map<uint64_t, std::vector<uint32_t>> overflow;
    uint64_t collisions = 0, checks = 0;
    auto eq = [&](uint32_t a, uint32_t b) {
      return rows_equal_after_remap(table.action[a], table.goto_rows[a], advance_of(table, a, complete),
                                    table.action[b], table.goto_rows[b], advance_of(table, b, complete), c);
    };
    for (size_t p = 0; p < reps.size(); ++p) {
      const uint32_t r = reps[p];
      const uint64_t f = fps[p];
      auto it = first.find(f);
      std::optional<uint32_t> joined;
      if (it != first.end()) {
        ++collisions;
        ++checks;
        if (eq(r, next[it->second])) {
          joined = it->second;
        } else if (auto o = overflow.find(f); o != overflow.end()) {
          for (uint32_t k : o->second) {
            ++checks;
            if (eq(r, next[k])) {
              joined = k;
              break;
            }
          }
        }
      }
      if (!joined) {
        const auto k = static_cast<uint32_t>(next.size());
        next.push_back(r);
        joined = k;
        if (it != first.end()) {
          overflow[f].push_back(k);
        } else {
          first.emplace(f, k);
        }
      }
      class_of[p] = *joined;
    }
    if (profiling) {
      profile_line(fmt::format(
          "[zorvane/profile][row_merge_partition] iteration={} states_before={} states_after={} "
          "fingerprint_collisions={} equality_checks={} refine_ms={:.3f}",
          step, reps.size(), next.size(), collisions, checks, util::ms_since(t0)));
    }
    if (next.size() == reps.size()) break;
    for (uint32_t& x : c) x = class_of[x];
    reps = std::move(next);
  }
  if (reps.size() == n) return;
  const Clock::time_point a0 = Clock::now();
  rebuild_table_with_numbering(table, c, reps, "kept state has an advance row");
  if (profiling) {
    profile_line(fmt::format(
        "[zorvane/profile][row_merge_partition_apply] states_before={} states_after={} apply_ms={:.3f}", n,
        table.num_states, util::ms_since(a0)));
  }
}

}  // namespace

std::vector<StackShift> normalized_remapped_stack_shifts(const std::vector<StackShift>& list,
                                                         const StateMap& map) {
  std::vector<StackShift> out = list;
  for (StackShift& s : out) {
    for (uint32_t& p : s.pushes) p = map_state(map, p);
  }
  normalize_stack_shifts(out);
  return out;
}

bool rows_equal(const ActionRow& action_a, const GotoRow& goto_a, const BitSet* advance_a,
                const ActionRow& action_b, const GotoRow& goto_b, const BitSet* advance_b) {
  return advance_equal(advance_a, advance_b) && goto_a == goto_b && action_a.same_entries(action_b);
}

bool rows_equal_after_remap(const ActionRow& action_a, const GotoRow& goto_a, const BitSet* advance_a,
                            const ActionRow& action_b, const GotoRow& goto_b, const BitSet* advance_b,
                            const StateMap& class_map) {
  if (!advance_equal(advance_a, advance_b)) return false;
  if (action_a.entry_count() != action_b.entry_count() || goto_a.size() != goto_b.size()) return false;
  bool equal = true;
  action_a.for_each([&](uint32_t t, const Action& a) {
    if (!equal) return;
    const Action* b = action_b.get(t);
    equal = b != nullptr && actions_equal_after_remap(a, *b, class_map);
  });
  if (!equal) return false;
  goto_a.for_each([&](uint32_t nt, const ShiftTarget& g) {
    if (!equal) return;
    const ShiftTarget* h = goto_b.get(nt);
    equal = h != nullptr && h->replace_top == g.replace_top &&
            map_state(class_map, h->target) == map_state(class_map, g.target);
  });
  return equal;
}

uint64_t row_fingerprint(const ActionRow& action, const GotoRow& goto_row, const BitSet* advance) {
  return fingerprint(
      action, goto_row, advance, [](uint32_t t, const Action& a) { return mix(mix(0, t), a.hash()); },
      [](uint32_t s) { return uint64_t{s}; });
}

uint64_t remapped_row_fingerprint(const ActionRow& action, const GotoRow& goto_row, const BitSet* advance,
                                  const StateMap& class_map) {
  return fingerprint(
      action, goto_row, advance,
      [&](uint32_t t, const Action& a) { return mix(mix(0, t), action_signature(a, class_map)); },
      [&](uint32_t s) { return cls(class_map, s); });
}

void rebuild_table_with_numbering(GLRTable& table, const StateMap& new_number,
                                  const std::vector<uint32_t>& survivors, const char* advance_invariant) {
  const uint32_t n = table.num_states;
  const bool complete = table.advance.size() == n;
  std::vector<ActionRow> actions = std::move(table.action);
  std::vector<GotoRow> gotos = std::move(table.goto_rows);
  std::vector<BitSet> advance;
  std::vector<uint8_t> moved;
  if (complete) {
    advance = std::move(table.advance);
    moved.assign(n, 0);
  }
  table.action.clear();
  table.goto_rows.clear();
  std::vector<BitSet> new_advance;
  for (uint32_t s : survivors) {
    ZORVANE_ASSERT(s < actions.size() && s < gotos.size(), "index out of range: the len is {} but the index is {}",
                   actions.size(), s);
    remap_action_row_targets_in_place(actions[s], new_number);
    remap_goto_row_targets_in_place(gotos[s], new_number);
    table.action.push_back(std::move(actions[s]));
    table.goto_rows.push_back(std::move(gotos[s]));
    if (complete) {
      ZORVANE_ASSERT(moved[s] == 0, "{}", advance_invariant);
      moved[s] = 1;
      new_advance.push_back(std::move(advance[s]));
    }
  }
  if (complete) table.advance = std::move(new_advance);
  std::set<std::pair<uint32_t, uint32_t>> forwarded;
  for (const auto& [s, t] : table.forwarded_shifts) forwarded.emplace(map_state(new_number, s), t);
  table.forwarded_shifts = std::move(forwarded);
  table.num_states = static_cast<uint32_t>(survivors.size());
}

void merge_identical_rows(GLRTable& table) {
  const bool iterative = util::switches::force_iterative_row_merge();
  const bool profiling = detail_profiling();
  if (iterative) {
    merge_iterative(table, profiling);
  } else {
    merge_partition(table, profiling);
  }
}

bool merge_identical_rows_from_dirty(GLRTable& table, std::span<const uint32_t> dirty_in) {
  const uint32_t n = table.num_states;
  if (n < 2 || dirty_in.empty()) return false;
  for (uint32_t s : dirty_in) {
    if (s >= n) return false;
  }
  const bool profiling = detail_profiling();
  const Clock::time_point t0 = Clock::now();
  const bool complete = table.advance.size() == n;

  // Reverse index: for each state, the ascending states whose rows name it.
  std::vector<std::vector<uint32_t>> reverse(n);
  std::vector<uint32_t> targets;
  for (uint32_t u = 0; u < n; ++u) {
    targets.clear();
    table.action[u].for_each([&](uint32_t, const Action& a) { collect_action_targets(a, targets); });
    table.goto_rows[u].for_each([&](uint32_t, const ShiftTarget& g) { targets.push_back(g.target); });
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    for (uint32_t t : targets) {
      ZORVANE_ASSERT(t < n, "index out of range: the len is {} but the index is {}", n, t);
      reverse[t].push_back(u);
    }
  }
  const double reverse_ms = util::ms_since(t0);

  std::vector<uint32_t> parent(n);
  std::vector<std::vector<uint32_t>> members(n);
  StateMap class_map(n);
  for (uint32_t s = 0; s < n; ++s) {
    parent[s] = class_map[s] = s;
    members[s] = {s};
  }
  auto find = [&](uint32_t s) {
    while (parent[s] != s) {
      parent[s] = parent[parent[s]];
      s = parent[s];
    }
    return s;
  };
  std::vector<uint32_t> all(n);
  for (uint32_t s = 0; s < n; ++s) all[s] = s;
  auto fp = [&](uint32_t s) {
    return remapped_row_fingerprint(table.action[s], table.goto_rows[s], advance_of(table, s, complete), class_map);
  };
  std::vector<uint64_t> fps = fingerprints_of(all, fp);
  // Bucket lists keep insertion order; the map's own order is never read.
  std::unordered_map<uint64_t, std::vector<uint32_t>> buckets;
  for (uint32_t s = 0; s < n; ++s) buckets[fps[s]].push_back(s);
  auto unbucket = [&](uint32_t r, const char* what) {
    auto it = buckets.find(fps[r]);
    ZORVANE_ASSERT(it != buckets.end(), "{}", what);
    auto& list = it->second;
    list.erase(std::find(list.begin(), list.end(), r));
    if (list.empty()) buckets.erase(it);
  };
  if (profiling) {
    const double total = util::ms_since(t0);
    profile_line(fmt::format(
        "[zorvane/profile][row_merge_incremental_setup] states={} dirty={} reverse_ms={:.3f} init_ms={:.3f} "
        "total_ms={:.3f}",
        n, dirty_in.size(), reverse_ms, total - reverse_ms, total));
  }
  uint64_t live = n;
  bool any = false;
  std::set<uint32_t> dirty(dirty_in.begin(), dirty_in.end());
  for (uint32_t iteration = 1; !dirty.empty(); ++iteration) {
    const Clock::time_point s0 = Clock::now();
    const size_t active = dirty.size();
    std::set<uint32_t> next;
    std::set<uint32_t> reps;
    for (uint32_t s : dirty) reps.insert(find(s));
    for (uint32_t r : reps) {
      if (find(r) != r) continue;
      unbucket(r, "representative has a fingerprint bucket");
      fps[r] = fp(r);
      buckets[fps[r]].push_back(r);
    }
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    uint64_t comparisons = 0;
    for (uint32_t r : reps) {
      if (find(r) != r) continue;
      for (uint32_t c : buckets.at(fps[r])) {
        const uint32_t cr = find(c);
        if (cr == r) continue;
        ++comparisons;
        if (rows_equal_after_remap(table.action[r], table.goto_rows[r], advance_of(table, r, complete),
                                   table.action[cr], table.goto_rows[cr], advance_of(table, cr, complete),
                                   class_map)) {
          pairs.emplace_back(r, cr);
        }
      }
    }
    uint64_t merged_groups = 0;
    for (const auto& [a, b] : pairs) {
      const uint32_t ar = find(a), br = find(b);
      if (ar == br) continue;
      const uint32_t w = std::min(ar, br), l = std::max(ar, br);
      unbucket(l, "losing representative has a fingerprint bucket");
      for (uint32_t m : members[l]) {
        parent[m] = w;
        class_map[m] = w;
        for (uint32_t p : reverse[m]) next.insert(find(p));
        members[w].push_back(m);
      }
      members[l].clear();
      ++merged_groups;
      --live;
      any = true;
    }
    if (profiling) {
      profile_line(fmt::format(
          "[zorvane/profile][row_merge_incremental] iteration={} representatives={} active={} comparisons={} "
          "merged_groups={} elapsed_ms={:.3f}",
          iteration, live + merged_groups, active, comparisons, merged_groups, util::ms_since(s0)));
    }
    if (merged_groups == 0) break;
    dirty = std::move(next);
  }
  if (!any) return false;
  const Clock::time_point a0 = Clock::now();
  std::vector<uint32_t> survivors;
  StateMap number(n, 0);
  for (uint32_t s = 0; s < n; ++s) {
    if (find(s) == s) {
      number[s] = static_cast<uint32_t>(survivors.size());
      survivors.push_back(s);
    }
  }
  for (uint32_t s = 0; s < n; ++s) number[s] = number[find(s)];
  rebuild_table_with_numbering(table, number, survivors, "kept state has advance row");
  if (profiling) {
    profile_line(fmt::format(
        "[zorvane/profile][row_merge_incremental_apply] states_before={} states_after={} apply_ms={:.3f}", n,
        table.num_states, util::ms_since(a0)));
  }
  return true;
}

}  // namespace zorvane::glr
