#include "zorvane/compiler/possible_matches/driver/pm_classes_weights.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "zorvane/invariant/check.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weight/token_set.hpp"

namespace zorvane::compiler::constraint_possible_matches {

std::vector<uint32_t> used_state_class_ids(const std::vector<uint32_t>& state_classes);
void normalize_token_ranges(std::vector<std::pair<uint32_t, uint32_t>>& ranges);

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

uint64_t splitmix64(uint64_t seed) {
  uint64_t z = seed + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t label_key(uint32_t state_class, uint32_t terminal) { return (uint64_t{state_class} << 32) | terminal; }
uint32_t label_class(uint64_t key) { return static_cast<uint32_t>(key >> 32); }
uint32_t label_terminal(uint64_t key) { return static_cast<uint32_t>(key); }

// "1" exactly or "true" in any letter case, untrimmed.
bool one_or_true(const std::optional<std::string>& v) {
  if (!v.has_value()) return false;
  if (*v == "1") return true;
  if (v->size() != 4) return false;
  std::string lower = *v;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower == "true";
}

weight::SharedTokenSet set_of_sorted_ids(const std::vector<uint32_t>& ids) {
  std::vector<weight::TokenRange> ranges;
  for (uint32_t id : ids) {
    if (!ranges.empty() && ranges.back().last + 1 == id) {
      ranges.back().last = id;
    } else {
      ranges.push_back({id, id});
    }
  }
  return weight::shared_rangeset(weight::RangeSet::from_sorted_disjoint(ranges));
}

struct WeightStats {
  uint64_t label_entries = 0, state_token_sets = 0, unique_masks = 0, mask_hits = 0, mask_misses = 0;
  double ids_by_label_ms = 0, weights_ms = 0;
  bool bitmask = false;
};

// Weights from each class's label signature (labels packed as class << 32 |
// terminal, ascending).
PossibleMatchWeights build_weights(const std::vector<std::vector<uint64_t>>& class_signatures, bool allow_bitmask,
                                   WeightStats& stats) {
  PossibleMatchWeights out;
  const size_t classes = class_signatures.size();
  auto t0 = Clock::now();
  if (allow_bitmask && classes <= 128) {
    stats.bitmask = true;
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> masks;
    for (size_t k = 0; k < classes; ++k) {
      for (uint64_t label : class_signatures[k]) {
        ++stats.label_entries;
        auto& m = masks[label];
        if (k < 64) {
          m.first |= uint64_t{1} << k;
        } else {
          m.second |= uint64_t{1} << (k - 64);
        }
      }
    }
    stats.ids_by_label_ms = ms_since(t0);
    t0 = Clock::now();
    absl::flat_hash_map<std::pair<uint64_t, uint64_t>, weight::SharedTokenSet> cache;
    std::map<uint32_t, std::vector<std::pair<uint32_t, std::pair<uint64_t, uint64_t>>>> by_terminal;
    for (const auto& [label, mask] : masks) by_terminal[label_terminal(label)].emplace_back(label_class(label), mask);
    for (auto& [terminal, entries] : by_terminal) {
      std::sort(entries.begin(), entries.end());
      std::vector<weight::PointEntry> points;
      for (const auto& [state_class, mask] : entries) {
        if (mask.first == 0 && mask.second == 0) continue;
        auto it = cache.find(mask);
        if (it == cache.end()) {
          ++stats.mask_misses;
          std::vector<uint32_t> ids;
          for (uint32_t k = 0; k < 128; ++k) {
            const uint64_t word = k < 64 ? mask.first : mask.second;
            if (((word >> (k % 64)) & 1) != 0) ids.push_back(k);
          }
          it = cache.emplace(mask, set_of_sorted_ids(ids)).first;
        } else {
          ++stats.mask_hits;
        }
        points.push_back({state_class, it->second});
        ++stats.state_token_sets;
      }
      weight::Weight w = weight::Weight::from_per_tsid_shared(std::move(points));
      if (!w.is_empty()) out.emplace(terminal, std::move(w));
    }
    stats.unique_masks = cache.size();
    stats.weights_ms = ms_since(t0);
    return out;
  }
  std::map<uint32_t, std::map<uint32_t, std::vector<uint32_t>>> ids;
  for (size_t k = 0; k < classes; ++k) {
    for (uint64_t label : class_signatures[k]) {
      ++stats.label_entries;
      ids[label_terminal(label)][label_class(label)].push_back(static_cast<uint32_t>(k));
    }
  }
  stats.ids_by_label_ms = ms_since(t0);
  t0 = Clock::now();
  for (const auto& [terminal, per_class] : ids) {
    std::vector<weight::PointEntry> points;
    for (const auto& [state_class, list] : per_class) {
      points.push_back({state_class, set_of_sorted_ids(list)});
      ++stats.state_token_sets;
    }
    weight::Weight w = weight::Weight::from_per_tsid_shared(std::move(points));
    if (!w.is_empty()) out.emplace(terminal, std::move(w));
  }
  stats.weights_ms = ms_since(t0);
  return out;
}

void fill_members(PossibleMatchVocabMap& map) {
  for (uint32_t id = 0; id < map.original_to_internal.size(); ++id) {
    const uint32_t k = map.original_to_internal[id];
    if (k != kNone) map.internal_to_originals[k].push_back(id);
  }
}

std::pair<PossibleMatchVocabMap, PossibleMatchWeights> default_builder(
    const std::vector<SharedIntervalMap>& maps, const std::vector<uint32_t>& state_classes,
    const std::vector<std::vector<uint32_t>>& original_token_ids, uint64_t bound, bool detail) {
  const auto start = Clock::now();
  const auto n = static_cast<uint32_t>(original_token_ids.size());
  PossibleMatchVocabMap vocab_map;
  vocab_map.original_to_internal.assign(bound, kNone);
  const std::vector<uint32_t> used = used_state_class_ids(state_classes);

  absl::flat_hash_map<uint64_t, uint32_t> label_ids;
  std::vector<uint64_t> labels;
  std::vector<std::vector<uint32_t>> group_labels;
  std::vector<std::vector<std::pair<uint32_t, bool>>> events(static_cast<size_t>(n) + 1);
  std::vector<uint32_t> positions;
  uint64_t total_events = 0, total_intervals = 0, group_label_refs = 0;
  for (uint32_t c : used) {
    if (c >= maps.size() || !maps[c]) continue;
    for (const TerminalRangeGroup& g : *maps[c]) {
      if (g.terminals.empty() || g.ranges.empty()) continue;
      const auto gid = static_cast<uint32_t>(group_labels.size());
      std::vector<uint32_t> ids;
      for (uint32_t t : g.terminals) {
        auto [it, inserted] = label_ids.try_emplace(label_key(c, t), static_cast<uint32_t>(labels.size()));
        if (inserted) labels.push_back(label_key(c, t));
        ids.push_back(it->second);
      }
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      group_label_refs += ids.size();
      group_labels.push_back(std::move(ids));
      if (n == 0) continue;
      const uint32_t last = n - 1;
      for (const auto& [lo, hi] : g.ranges) {
        if (lo > last || hi < lo) continue;
        const uint32_t end = std::min(hi, last);
        for (const auto& [pos, add] : {std::pair(lo, true), std::pair(end + 1, false)}) {
          if (events[pos].empty()) positions.push_back(pos);
          events[pos].emplace_back(gid, add);
        }
        total_events += 2;
        ++total_intervals;
      }
    }
  }
  std::sort(positions.begin(), positions.end());
  const double events_ms = ms_since(start);

  std::vector<std::vector<uint64_t>> class_signatures;
  uint64_t segments = 0, hits = 0, misses = 0, max_sig = 0, sum_sig = 0, max_active = 0, sum_active = 0;
  double assignment_ms = 0, active_build_ms = 0, label_build_ms = 0, lookup_ms = 0;
  const auto sweep_start = Clock::now();
  if (n != 0) {
    std::vector<uint32_t> counts(group_labels.size(), 0);
    std::vector<uint32_t> index_in_active(group_labels.size(), kNone);
    std::vector<uint32_t> active;
    uint64_t hash = 0;
    absl::flat_hash_map<uint64_t, std::vector<std::pair<std::vector<uint32_t>, uint32_t>>> cache;
    absl::flat_hash_map<std::vector<uint64_t>, uint32_t> signatures;
    size_t next_event = 0;
    uint32_t p = 0;
    while (p < n) {
      if (next_event < positions.size() && positions[next_event] == p) {
        for (int pass = 0; pass < 2; ++pass) {
          for (const auto& [gid, add] : events[p]) {
            if (add != (pass == 1)) continue;
            if (add) {
              if (counts[gid]++ == 0) {
                index_in_active[gid] = static_cast<uint32_t>(active.size());
                active.push_back(gid);
                hash ^= splitmix64(gid);
              }
            } else {
              if (counts[gid] == 0) invariant::fail_internal_invariant(fmt::format("pmv sweep removal underflow for group_id={}", gid));
              if (--counts[gid] == 0) {
                const uint32_t at = index_in_active[gid];
                active[at] = active.back();
                index_in_active[active[at]] = at;
                active.pop_back();
                index_in_active[gid] = kNone;
                hash ^= splitmix64(gid);
              }
            }
          }
        }
        ++next_event;
      }
      const uint32_t q = next_event < positions.size() ? std::min(positions[next_event], n) : n;
      ++segments;
      max_active = std::max<uint64_t>(max_active, active.size());
      sum_active += active.size();
      const auto probe = Clock::now();
      std::optional<uint32_t> cls;
      auto& bucket = cache[hash];
      for (const auto& [groups, k] : bucket) {
        if (groups.size() == active.size() &&
            std::all_of(groups.begin(), groups.end(), [&](uint32_t g) { return counts[g] > 0; })) {
          cls = k;
          break;
        }
      }
      if (cls.has_value()) {
        ++hits;
        active_build_ms += ms_since(probe);
      } else {
        ++misses;
        const auto t_label = Clock::now();
        std::vector<uint32_t> label_list;
        for (uint32_t g : active) label_list.insert(label_list.end(), group_labels[g].begin(), group_labels[g].end());
        std::sort(label_list.begin(), label_list.end());
        label_list.erase(std::unique(label_list.begin(), label_list.end()), label_list.end());
        std::vector<uint64_t> signature;
        signature.reserve(label_list.size());
        for (uint32_t id : label_list) signature.push_back(labels[id]);
        std::sort(signature.begin(), signature.end());
        label_build_ms += ms_since(t_label);
        const auto t_lookup = Clock::now();
        auto [it, inserted] = signatures.try_emplace(signature, static_cast<uint32_t>(class_signatures.size()));
        if (inserted) class_signatures.push_back(signature);
        cls = it->second;
        std::vector<uint32_t> sorted_active = active;
        std::sort(sorted_active.begin(), sorted_active.end());
        bucket.emplace_back(std::move(sorted_active), *cls);
        lookup_ms += ms_since(t_lookup);
        active_build_ms += ms_since(probe) - ms_since(t_label);
      }
      max_sig = std::max<uint64_t>(max_sig, class_signatures[*cls].size());
      sum_sig += class_signatures[*cls].size();
      const auto t_assign = Clock::now();
      for (uint32_t pos = p; pos < q; ++pos) {
        for (uint32_t id : original_token_ids[pos]) {
          if (id < bound) vocab_map.original_to_internal[id] = *cls;
        }
      }
      assignment_ms += ms_since(t_assign);
      p = q;
    }
  }
  const double sweep_ms = ms_since(sweep_start);
  const auto t_members = Clock::now();
  vocab_map.internal_to_originals.resize(class_signatures.size());
  fill_members(vocab_map);
  const double members_ms = ms_since(t_members);
  WeightStats ws;
  PossibleMatchWeights weights = build_weights(class_signatures, true, ws);
  if (detail) {
    const double mean_sig = segments == 0 ? 0.0 : static_cast<double>(sum_sig) / static_cast<double>(segments);
    const double mean_active = segments == 0 ? 0.0 : static_cast<double>(sum_active) / static_cast<double>(segments);
    std::string text = fmt::format(
        "[zorvane/profile][pmv_detail] stage=group_sweep_events sweep_events_ms={:.3} event_positions={} "
        "total_group_events={} used_state_classes={} total_group_intervals={} terminal_groups={} terminal_labels={} "
        "group_label_refs={}\n",
        events_ms, positions.size(), total_events, used.size(), total_intervals, group_labels.size(), labels.size(),
        group_label_refs);
    text += fmt::format(
        "[zorvane/profile][pmv_detail] stage=sweep sweep_ms={:.3} segments={} signature_build_ms={:.3} "
        "signature_lookup_ms={:.3} assignment_ms={:.3} active_group_signature_cache_hits={} "
        "active_group_signature_cache_misses={} active_group_signature_build_ms={:.3} label_signature_build_ms={:.3} "
        "unique_signatures={} max_active_signature_len={} mean_active_signature_len={:.3} max_active_groups={} "
        "mean_active_groups={:.3}\n",
        sweep_ms, segments, active_build_ms + label_build_ms, lookup_ms, assignment_ms, hits, misses, active_build_ms,
        label_build_ms, class_signatures.size(), max_sig, mean_sig, max_active, mean_active);
    text += fmt::format("[zorvane/profile][pmv_detail] stage=sort_dedup sort_dedup_ms={:.3} internal_signature_classes={}\n",
                        members_ms, class_signatures.size());
    text += fmt::format(
        "[zorvane/profile][pmv_detail] stage=ids_by_label ids_by_label_ms={:.3} label_entries={} terminal_ids={} "
        "bitmask_path_used={}\n",
        ws.ids_by_label_ms, ws.label_entries, weights.size(), ws.bitmask);
    text += fmt::format(
        "[zorvane/profile][pmv_detail] stage=weights weights_ms={:.3} terminal_ids={} state_token_sets={} "
        "bitmask_path_used={} bitmask_unique_masks={} bitmask_mask_cache_hits={} bitmask_mask_cache_misses={}\n",
        ws.weights_ms, weights.size(), ws.state_token_sets, ws.bitmask, ws.unique_masks, ws.mask_hits,
        ws.mask_misses);
    std::fputs(text.c_str(), stderr);
  }
  return {std::move(vocab_map), std::move(weights)};
}

void validate_group_pmv_outputs(const std::pair<PossibleMatchVocabMap, PossibleMatchWeights>& actual,
                                const std::pair<PossibleMatchVocabMap, PossibleMatchWeights>& expected) {
  const auto& a = actual.first.original_to_internal;
  const auto& e = expected.first.original_to_internal;
  if (a != e) {
    std::string at;
    if (a.size() == e.size()) {
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != e[i]) {
          at = fmt::format("{} ({} vs {})", i, a[i], e[i]);
          break;
        }
      }
    }
    invariant::fail_internal_invariant(fmt::format("group PMV validation failed: original_to_internal mismatch at {}", at));
  }
  const auto& ai = actual.first.internal_to_originals;
  const auto& ei = expected.first.internal_to_originals;
  if (ai != ei) {
    std::string at;
    for (size_t i = 0; i < std::min(ai.size(), ei.size()); ++i) {
      if (ai[i] != ei[i]) {
        at = fmt::format("{} ({} vs {})", i, ai[i], ei[i]);
        break;
      }
    }
    invariant::fail_internal_invariant(fmt::format(
        "group PMV validation failed: internal_to_originals mismatch at {}; actual_len={} expected_len={}", at,
        ai.size(), ei.size()));
  }
  if (actual.second != expected.second) {
    std::set<uint32_t> terminals;
    for (const auto& [t, w] : actual.second) terminals.insert(t);
    for (const auto& [t, w] : expected.second) terminals.insert(t);
    for (uint32_t t : terminals) {
      auto x = actual.second.find(t);
      auto y = expected.second.find(t);
      const bool same = x != actual.second.end() && y != expected.second.end() && x->second == y->second;
      if (!same) {
        invariant::fail_internal_invariant(
            fmt::format("group PMV validation failed: possible match weight mismatch for terminal {}", t));
      }
    }
  }
}

}  // namespace

std::pair<PossibleMatchVocabMap, PossibleMatchWeights> build_legacy_possible_match_vocab_and_weights_from_interval_maps(
    const std::vector<SharedIntervalMap>& maps, const std::vector<uint32_t>& state_classes,
    const std::vector<std::vector<uint32_t>>& original_token_ids, uint64_t bound) {
  const auto n = static_cast<uint32_t>(original_token_ids.size());
  PossibleMatchVocabMap vocab_map;
  vocab_map.original_to_internal.assign(bound, kNone);
  std::vector<uint64_t> labels;
  std::vector<std::vector<std::pair<uint32_t, bool>>> events(static_cast<size_t>(n) + 1);
  std::vector<uint32_t> positions;
  for (uint32_t c : used_state_class_ids(state_classes)) {
    if (c >= maps.size() || !maps[c]) continue;
    std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> expanded;
    for (const TerminalRangeGroup& g : *maps[c]) {
      if (g.terminals.empty() || g.ranges.empty()) continue;
      for (uint32_t t : g.terminals) expanded[t].insert(expanded[t].end(), g.ranges.begin(), g.ranges.end());
    }
    for (auto& [t, ranges] : expanded) {
      normalize_token_ranges(ranges);
      if (ranges.empty()) continue;
      const auto id = static_cast<uint32_t>(labels.size());
      labels.push_back(label_key(c, t));
      if (n == 0) continue;
      for (const auto& [lo, hi] : ranges) {
        if (lo > n - 1 || hi < lo) continue;
        const uint32_t end = std::min(hi, n - 1);
        for (const auto& [pos, add] : {std::pair(lo, true), std::pair(end + 1, false)}) {
          if (events[pos].empty()) positions.push_back(pos);
          events[pos].emplace_back(id, add);
        }
      }
    }
  }
  std::sort(positions.begin(), positions.end());
  std::vector<std::vector<uint64_t>> class_signatures;
  if (n != 0) {
    std::vector<uint32_t> counts(labels.size(), 0);
    std::map<std::vector<uint64_t>, uint32_t> signatures;
    size_t next_event = 0;
    uint32_t p = 0;
    while (p < n) {
      if (next_event < positions.size() && positions[next_event] == p) {
        for (const auto& [id, add] : events[p]) {
          if (add) continue;
          if (counts[id] == 0) invariant::fail_internal_invariant(fmt::format("legacy pmv sweep removal underflow for label_id={}", id));
          --counts[id];
        }
        for (const auto& [id, add] : events[p]) {
          if (add) ++counts[id];
        }
        ++next_event;
      }
      const uint32_t q = next_event < positions.size() ? std::min(positions[next_event], n) : n;
      std::vector<uint64_t> signature;
      for (size_t id = 0; id < labels.size(); ++id) {
        if (counts[id] > 0) signature.push_back(labels[id]);
      }
      std::sort(signature.begin(), signature.end());
      auto [it, inserted] = signatures.try_emplace(signature, static_cast<uint32_t>(class_signatures.size()));
      if (inserted) class_signatures.push_back(signature);
      for (uint32_t pos = p; pos < q; ++pos) {
        for (uint32_t id : original_token_ids[pos]) {
          if (id < bound) vocab_map.original_to_internal[id] = it->second;
        }
      }
      p = q;
    }
  }
  vocab_map.internal_to_originals.resize(class_signatures.size());
  fill_members(vocab_map);
  WeightStats ws;
  PossibleMatchWeights weights = build_weights(class_signatures, false, ws);
  return {std::move(vocab_map), std::move(weights)};
}

std::pair<PossibleMatchVocabMap, PossibleMatchWeights> build_possible_match_vocab_and_weights_from_interval_maps(
    const std::vector<SharedIntervalMap>& maps, const std::vector<uint32_t>& state_classes,
    const std::vector<std::vector<uint32_t>>& original_token_ids, uint64_t bound) {
  const bool detail = util::switches::profile_pmv_detail();
  if (one_or_true(util::switches::pm_use_legacy_pmv())) {
    if (detail) std::fputs("[zorvane/profile][pmv_detail] stage=legacy_expanded enabled=1\n", stderr);
    return build_legacy_possible_match_vocab_and_weights_from_interval_maps(maps, state_classes, original_token_ids,
                                                                            bound);
  }
  auto result = default_builder(maps, state_classes, original_token_ids, bound, detail);
  if (one_or_true(util::switches::validate_group_pmv())) {
    const auto t0 = Clock::now();
    auto legacy =
        build_legacy_possible_match_vocab_and_weights_from_interval_maps(maps, state_classes, original_token_ids, bound);
    validate_group_pmv_outputs(result, legacy);
    if (util::switches::profile_pmv_detail_present()) {
      std::fputs(fmt::format("[zorvane/profile][pmv_validate] legacy_expand_compare_ms={:.3}\n", ms_since(t0)).c_str(),
                 stderr);
    }
  }
  return result;
}

}  // namespace zorvane::compiler::constraint_possible_matches
