#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/partial_partition_packing.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::state_equivalence {

namespace {

constexpr uint32_t kUndefined = 0xFFFFFFFFu;

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using Signature = std::vector<uint32_t>;

struct Group {
  std::vector<uint32_t> members;
  Signature signature;
  uint32_t first_state = 0;
};

// h has g's value at every coordinate where g is defined.
bool extends(const Signature& h, const Signature& g) {
  for (size_t j = 0; j < g.size(); ++j) {
    if (g[j] != kUndefined && h[j] != g[j]) return false;
  }
  return true;
}

size_t defined_count(const Signature& g) {
  return static_cast<size_t>(std::count_if(g.begin(), g.end(), [](uint32_t v) { return v != kUndefined; }));
}

}  // namespace

artifact::ManyToOneIdMap pack_partial_partitions_impl(std::span<const PartialPositionPartition> partitions,
                                                      const std::vector<bool>& tail_active) {
  const bool profile = util::switches::profile_l2p_timing();
  const auto total = Clock::now();
  if (partitions.empty()) invariant::fail_internal_invariant("position-one partition must exist");
  const PartialPositionPartition& first = partitions.front();
  const size_t n = first.class_by_state.size();
  if (tail_active.size() != n) invariant::fail_internal_invariant("tail-active flags must cover every state");
  for (uint32_t c : first.class_by_state) {
    if (c == kUndefined || c >= first.class_count) {
      invariant::fail_internal_invariant("the position-zero partition must assign every state");
    }
  }
  for (size_t p = 1; p < partitions.size(); ++p) {
    if (partitions[p].class_by_state.size() != n) invariant::fail_internal_invariant("partition size mismatch");
  }
  const size_t coords = partitions.size();  // later positions plus the tail coordinate
  auto signature_of = [&](uint32_t s) {
    Signature sig(coords, kUndefined);
    for (size_t p = 1; p < partitions.size(); ++p) sig[p - 1] = partitions[p].class_by_state[s];
    if (tail_active[s]) sig[coords - 1] = s;
    return sig;
  };

  std::vector<std::vector<uint32_t>> blocks(first.class_count);
  for (uint32_t s = 0; s < n; ++s) blocks[first.class_by_state[s]].push_back(s);

  size_t groups_total = 0, max_groups = 0, maximal_total = 0, strict_restrictions = 0, scans = 0;
  double group_ms = 0, maximal_ms = 0, extension_ms = 0, assign_ms = 0;
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> pairs;
  for (const auto& block : blocks) {
    if (block.empty()) continue;
    if (block.size() == 1) {
      pairs.push_back({block[0], {block[0]}});
      ++groups_total;
      ++maximal_total;
      max_groups = std::max<size_t>(max_groups, 1);
      continue;
    }
    auto t = Clock::now();
    std::vector<Group> groups;
    std::map<Signature, size_t> index;
    for (uint32_t s : block) {
      Signature sig = signature_of(s);
      auto [it, fresh] = index.emplace(sig, groups.size());
      if (fresh) groups.push_back(Group{{s}, std::move(sig), s});
      else groups[it->second].members.push_back(s);
    }
    groups_total += groups.size();
    max_groups = std::max(max_groups, groups.size());
    group_ms += ms_since(t);

    t = Clock::now();
    size_t widest = 0;
    for (const auto& g : groups) widest = std::max(widest, defined_count(g.signature));
    std::vector<bool> maximal(groups.size(), true);
    const bool enumerate = widest < 9;
    if (enumerate) {
      // Every strict restriction of a present signature marks the group that
      // holds it (when one does) as non-maximal.
      for (const auto& g : groups) {
        std::vector<size_t> defined;
        for (size_t j = 0; j < coords; ++j) {
          if (g.signature[j] != kUndefined) defined.push_back(j);
        }
        for (uint64_t m = 1; m < (uint64_t{1} << defined.size()); ++m) {
          Signature restricted = g.signature;
          for (size_t b = 0; b < defined.size(); ++b) {
            if (m >> b & 1) restricted[defined[b]] = kUndefined;
          }
          ++strict_restrictions;
          auto it = index.find(restricted);
          if (it != index.end()) maximal[it->second] = false;
        }
      }
    } else {
      for (size_t i = 0; i < groups.size(); ++i) {
        for (size_t k = 0; k < groups.size() && maximal[i]; ++k) {
          if (k != i && extends(groups[k].signature, groups[i].signature)) maximal[i] = false;
        }
      }
    }
    std::vector<size_t> maximal_list;
    for (size_t i = 0; i < groups.size(); ++i) {
      if (maximal[i]) maximal_list.push_back(i);
    }
    std::sort(maximal_list.begin(), maximal_list.end(),
              [&](size_t a, size_t b) { return groups[a].first_state < groups[b].first_state; });
    maximal_total += maximal_list.size();
    maximal_ms += ms_since(t);

    t = Clock::now();
    std::vector<size_t> target(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
      if (maximal[i] && enumerate) {
        target[i] = i;
        continue;
      }
      if (enumerate) ++scans;
      auto it = std::find_if(maximal_list.begin(), maximal_list.end(),
                             [&](size_t m) { return extends(groups[m].signature, groups[i].signature); });
      if (it == maximal_list.end()) {
        invariant::fail_internal_invariant("every partial signature must have a maximal extension");
      }
      target[i] = *it;
    }
    extension_ms += ms_since(t);

    t = Clock::now();
    std::map<size_t, size_t> pair_of;
    for (size_t m : maximal_list) {
      pair_of[m] = pairs.size();
      pairs.push_back({groups[m].first_state, {}});
    }
    for (size_t i = 0; i < groups.size(); ++i) {
      auto& members = pairs[pair_of.at(target[i])].second;
      members.insert(members.end(), groups[i].members.begin(), groups[i].members.end());
    }
    assign_ms += ms_since(t);
  }

  const auto fin = Clock::now();
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  artifact::ManyToOneIdMap out;
  out.original_to_internal.assign(n, kUndefined);
  for (size_t i = 0; i < pairs.size(); ++i) {
    auto& members = pairs[i].second;
    std::sort(members.begin(), members.end());
    for (uint32_t s : members) out.original_to_internal[s] = static_cast<uint32_t>(i);
    out.internal_to_originals.push_back(std::move(members));
    out.representative_original_ids.push_back(pairs[i].first);
  }
  const double finalize_ms = ms_since(fin);
  if (profile) {
    std::fputs(fmt::format("[zorvane/profile][global_token_position_pack] states={} first_classes={} "
                           "later_coordinates={} groups={} max_groups_per_block={} maximal_groups={} "
                           "strict_restrictions={} nonmaximal_extension_scans={} group_ms={:.3f} maximal_ms={:.3f} "
                           "extension_ms={:.3f} assign_ms={:.3f} finalize_ms={:.3f} total_ms={:.3f}\n",
                           n, first.class_count, coords, groups_total, max_groups, maximal_total,
                           strict_restrictions, scans, group_ms, maximal_ms, extension_ms, assign_ms, finalize_ms,
                           ms_since(total))
                   .c_str(),
               stderr);
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::state_equivalence
