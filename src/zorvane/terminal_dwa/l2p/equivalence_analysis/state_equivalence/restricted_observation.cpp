#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <numeric>
#include <unordered_map>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::state_equivalence::restricted_observation {

// ---- Environment switches (presence only, read on every call) ----
bool raw_restricted_signature_refine_enabled() { return util::switches::raw_restricted_signature_refine(); }
bool profile_l2p_detail_enabled() { return util::switches::profile_l2p_detail(); }
bool profile_l2p_timing_enabled() { return util::switches::profile_l2p_timing(); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kNone = equivalence::kNone;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct VecHash {
  size_t operator()(const std::vector<uint64_t>& v) const {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t x : v) h = (h ^ x) * 0x100000001b3ull + (h >> 29);
    return static_cast<size_t>(h);
  }
};

}  // namespace

ManyToOneIdMap compute_state_map(const equivalence::TokenizerView& view, const max_length::Presence& relevant_bytes,
                                 const ManyToOneIdMap* current_map, const max_length::ByteClasses* byte_classes,
                                 bool include_start_observation) {
  const uint32_t n = view.num_states();
  if (n == 0) return ManyToOneIdMap::from_original_to_internal_allowing_unmapped({}, 0);
  if (!view.transitions || view.transitions->size() < size_t{n} * 256) {
    invariant::fail_internal_invariant("restricted observation needs 256 transitions per view state");
  }
  const std::vector<uint8_t> reps = max_length::active_byte_representatives(&relevant_bytes, byte_classes);

  // Observation labels, numbered in order of (matched, futures).
  std::vector<uint32_t> obs(n);
  {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    auto key = [&](uint32_t s) { return std::tie(view.states[s].matched_groups, view.states[s].future_groups); };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return key(a) != key(b) ? key(a) < key(b) : a < b;
    });
    uint32_t label = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (i > 0 && key(order[i - 1]) != key(order[i])) ++label;
      obs[order[i]] = label;
    }
  }
  auto live = [&](uint32_t s) {
    const uint32_t* row = view.transitions->data() + size_t{s} * 256;
    return std::any_of(row, row + 256, [](uint32_t t) { return t != kNone; });
  };

  // Blocks.
  std::vector<uint32_t> block_of(n, kNone);
  std::vector<std::vector<uint32_t>> members;
  std::vector<uint32_t> block_rep;
  auto new_block = [&](uint32_t rep) {
    members.emplace_back();
    block_rep.push_back(rep);
    return static_cast<uint32_t>(members.size() - 1);
  };
  auto join = [&](uint32_t b, uint32_t s) {
    block_of[s] = b;
    members[b].push_back(s);
  };
  std::vector<uint32_t> labels;
  if (include_start_observation) {
    if (current_map != nullptr && current_map->original_to_internal.size() < n) {
      invariant::fail_internal_invariant("current state map is shorter than the view");
    }
    std::map<std::tuple<uint32_t, uint32_t, bool>, uint32_t> by_key;
    for (uint32_t s = 0; s < n; ++s) {
      const uint32_t k = current_map != nullptr ? current_map->original_to_internal[s] : s;
      if (k == kNone) continue;
      auto [it, inserted] = by_key.emplace(std::make_tuple(k, obs[s], live(s)), 0);
      if (inserted) it->second = new_block(s);
      join(it->second, s);
    }
    for (uint32_t s = 0; s < n; ++s) {
      if (block_of[s] == kNone) join(new_block(s), s);
    }
    std::map<std::pair<uint32_t, bool>, uint32_t> initial;
    for (uint32_t r : block_rep) {
      auto [it, inserted] = initial.emplace(std::make_pair(obs[r], live(r)), static_cast<uint32_t>(initial.size()));
      labels.push_back(it->second);
    }
  } else {
    if (current_map != nullptr) {
      for (const auto& cls : current_map->internal_to_originals) {
        uint32_t b = kNone;
        for (uint32_t s : cls) {
          if (s >= n || block_of[s] != kNone) continue;
          if (b == kNone) b = new_block(s);
          join(b, s);
        }
      }
    }
    for (uint32_t s = 0; s < n; ++s) {
      if (block_of[s] == kNone) join(new_block(s), s);
    }
    labels.assign(members.size(), 0);
  }

  // Rounds over the blocks' representatives.
  const size_t blocks = members.size();
  uint32_t label_count = blocks == 0 ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
  bool converged = false;
  std::vector<uint64_t> sig(1 + reps.size());
  for (size_t round = 0; round < std::max<size_t>(blocks, 1); ++round) {
    std::unordered_map<std::vector<uint64_t>, uint32_t, VecHash> interned;
    std::vector<uint32_t> next(blocks);
    for (size_t b = 0; b < blocks; ++b) {
      const uint32_t r = block_rep[b];
      sig[0] = labels[b];
      for (size_t i = 0; i < reps.size(); ++i) {
        const uint32_t t = view.target(r, reps[i]);
        sig[1 + i] = t == kNone ? 0 : ((uint64_t{obs[t]} + 1) << 32) + (uint64_t{labels[block_of[t]]} + 1);
      }
      auto [it, inserted] = interned.emplace(sig, static_cast<uint32_t>(interned.size()));
      next[b] = it->second;
    }
    const auto next_count = static_cast<uint32_t>(interned.size());
    const bool stable = next_count == label_count && same_candidate_partition(labels, next);
    labels = std::move(next);
    label_count = next_count;
    if (stable) {
      converged = true;
      break;
    }
  }
  if (!converged) invariant::fail_internal_invariant("restricted-observation partition refinement did not stabilize");

  ManyToOneIdMap map;
  map.original_to_internal.assign(n, kNone);
  map.internal_to_originals.assign(label_count, {});
  map.representative_original_ids.assign(label_count, kNone);
  for (size_t b = 0; b < blocks; ++b) {
    const uint32_t c = labels[b];
    if (map.internal_to_originals[c].empty()) map.representative_original_ids[c] = block_rep[b];
    for (uint32_t s : members[b]) {
      map.original_to_internal[s] = c;
      map.internal_to_originals[c].push_back(s);
    }
  }
  return map;
}

std::optional<RawRestrictedObservationResult> compute_state_map_raw(
    const lexer::Tokenizer& tokenizer, std::span<const uint32_t> transitions, std::span<const bool> active_terminals,
    const max_length::Presence& relevant_bytes,
    std::optional<std::pair<std::span<const uint32_t>, std::span<const uint32_t>>> precomputed_labels) {
  const uint32_t n = tokenizer.num_states();
  if (n == 0 || transitions.size() != size_t{n} * 256) return std::nullopt;
  const std::vector<uint8_t> reps = max_length::active_byte_representatives(&relevant_bytes, nullptr);
  RawRestrictedObservationResult out;
  const auto labels_start = Clock::now();
  std::vector<bool> active(n, false);
  if (precomputed_labels && precomputed_labels->first.size() == n) {
    out.labels.assign(precomputed_labels->first.begin(), precomputed_labels->first.end());
    out.label_representatives.assign(precomputed_labels->second.begin(), precomputed_labels->second.end());
    auto is_active = [&](uint32_t t) { return t < active_terminals.size() && active_terminals[t]; };
    for (uint32_t s = 0; s < n; ++s) {
      for (uint32_t t : tokenizer.matched_terminals_iter(s)) active[s] = active[s] || is_active(t);
      for (uint32_t t : tokenizer.possible_future_terminals_iter(s)) active[s] = active[s] || is_active(t);
    }
  } else {
    const size_t m = active_terminals.size();
    lexer::BitSet mask(m);
    for (size_t t = 0; t < m; ++t) {
      if (active_terminals[t]) mask.set(t);
    }
    const auto mask_words = mask.words();
    std::unordered_map<std::vector<uint64_t>, uint32_t, VecHash> interned;
    uint64_t final_bits = 0, future_bits = 0, final_states = 0, future_states = 0;
    out.labels.resize(n);
    for (uint32_t s = 0; s < n; ++s) {
      std::vector<uint64_t> sig{0};
      uint64_t pairs = 0;
      auto add = [&](const lexer::BitSet& set, uint64_t& bits, bool count_pairs) {
        bool any = false;
        const auto words = set.words();
        for (size_t w = 0; w < std::min(words.size(), mask_words.size()); ++w) {
          const uint64_t v = words[w] & mask_words[w];
          if (v == 0) continue;
          sig.push_back(w);
          sig.push_back(v);
          bits += static_cast<uint64_t>(__builtin_popcountll(v));
          pairs += count_pairs ? 1 : 0;
          any = true;
        }
        return any;
      };
      final_states += add(tokenizer.matched_terminal_bitset(s), final_bits, true) ? 1 : 0;
      sig[0] = pairs;
      future_states += add(tokenizer.possible_future_terminals(s), future_bits, false) ? 1 : 0;
      active[s] = sig.size() > 1;
      auto [it, inserted] = interned.emplace(std::move(sig), static_cast<uint32_t>(interned.size()));
      if (inserted) out.label_representatives.push_back(s);
      out.labels[s] = it->second;
    }
    if (profile_l2p_detail_enabled()) {
      size_t active_groups = 0, active_words = 0;
      for (bool a : active_terminals) active_groups += a ? 1 : 0;
      for (uint64_t w : mask_words) active_words += w != 0 ? 1 : 0;
      std::fprintf(stderr,
                   "[zorvane/profile][raw_visible_observations] active_groups=%zu active_words=%zu labels=%zu "
                   "final_bits=%llu future_bits=%llu nonempty_final_states=%llu nonempty_future_states=%llu\n",
                   active_groups, active_words, interned.size(), static_cast<unsigned long long>(final_bits),
                   static_cast<unsigned long long>(future_bits), static_cast<unsigned long long>(final_states),
                   static_cast<unsigned long long>(future_states));
    }
  }
  out.labels_ms = ms_since(labels_start);
  const auto refine_start = Clock::now();

  RawRelevantEdges edges;
  edges.offsets.assign(size_t{n} + 1, 0);
  for (uint32_t s = 0; s < n; ++s) {
    if (active[s]) {
      for (uint8_t b : reps) {
        const uint32_t t = transitions[size_t{s} * 256 + b];
        if (t == kNone) continue;
        if (t >= n) invariant::fail_internal_invariant("raw transition target out of range");
        if (!active[t]) continue;
        edges.bytes.push_back(b);
        edges.targets.push_back(t);
      }
    }
    edges.offsets[size_t{s} + 1] = static_cast<uint32_t>(edges.bytes.size());
  }

  std::vector<uint32_t> classes;
  if (raw_restricted_signature_refine_enabled()) {
    std::vector<uint32_t> current = out.labels;
    uint32_t current_count = static_cast<uint32_t>(out.label_representatives.size());
    if (precomputed_labels) {
      current_count = current.empty() ? 0 : *std::max_element(current.begin(), current.end()) + 1;
    }
    bool converged = false;
    for (size_t round = 1; round <= n; ++round) {
      std::unordered_map<std::vector<uint64_t>, uint32_t, VecHash> interned;
      std::vector<uint32_t> next(n);
      for (uint32_t s = 0; s < n; ++s) {
        std::vector<uint64_t> sig{current[s]};
        for (uint32_t e = edges.offsets[s]; e < edges.offsets[s + 1]; ++e) {
          sig.push_back((uint64_t{edges.bytes[e]} << 32) | current[edges.targets[e]]);
        }
        auto [it, inserted] = interned.emplace(std::move(sig), static_cast<uint32_t>(interned.size()));
        next[s] = it->second;
      }
      const auto next_count = static_cast<uint32_t>(interned.size());
      if (profile_l2p_timing_enabled()) {
        std::fprintf(stderr, "[zorvane/profile][raw_restricted_round] round=%zu classes=%u\n", round, next_count);
      }
      const bool stable = next_count == current_count && same_candidate_partition(current, next);
      current = std::move(next);
      current_count = next_count;
      if (stable) {
        out.rounds = round;
        converged = true;
        break;
      }
    }
    if (!converged) return std::nullopt;
    classes = std::move(current);
  } else {
    classes = hopcroft_refine_sparse(out.labels, n, edges);
    out.rounds = 0;
  }
  out.refine_ms = ms_since(refine_start);
  out.state_map = map_from_raw_classes(classes);
  out.certificate_ms = 0;
  return out;
}

std::vector<uint32_t> hopcroft_refine_sparse(std::span<const uint32_t> initial_classes, size_t n,
                                             const RawRelevantEdges& edges) {
  std::vector<uint32_t> block(initial_classes.begin(), initial_classes.begin() + static_cast<ptrdiff_t>(n));
  const size_t initial_blocks = n == 0 ? 0 : size_t{*std::max_element(block.begin(), block.end())} + 1;
  std::vector<std::vector<uint32_t>> members(initial_blocks);
  for (uint32_t s = 0; s < n; ++s) members[block[s]].push_back(s);
  std::vector<std::vector<std::pair<uint8_t, uint32_t>>> reverse(n);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t e = edges.offsets[s]; e < edges.offsets[s + 1]; ++e) reverse[edges.targets[e]].push_back({edges.bytes[e], s});
  }
  std::deque<uint32_t> queue;
  std::vector<bool> queued(initial_blocks, true);
  for (uint32_t b = 0; b < initial_blocks; ++b) queue.push_back(b);
  std::vector<bool> marked(n, false);
  std::array<std::vector<uint32_t>, 256> sources;
  std::vector<uint8_t> byte_order;
  std::vector<std::vector<uint32_t>> marked_of;  // per block
  while (!queue.empty()) {
    const uint32_t v = queue.front();
    queue.pop_front();
    queued[v] = false;
    if (members[v].empty()) continue;
    byte_order.clear();
    for (uint32_t m : members[v]) {
      for (auto [b, src] : reverse[m]) {
        if (sources[b].empty()) byte_order.push_back(b);
        sources[b].push_back(src);
      }
    }
    for (uint8_t byte : byte_order) {
      std::vector<uint32_t> touched;
      marked_of.resize(members.size());
      for (uint32_t src : sources[byte]) {
        if (marked[src]) continue;
        marked[src] = true;
        const uint32_t b = block[src];
        if (marked_of[b].empty()) touched.push_back(b);
        marked_of[b].push_back(src);
      }
      for (uint32_t b : touched) {
        const size_t size = members[b].size();
        const size_t k = marked_of[b].size();
        if (k >= 1 && k < size && size >= 2) {
          std::vector<uint32_t> unmarked;
          for (uint32_t s : members[b]) {
            if (!marked[s]) unmarked.push_back(s);
          }
          const auto nb = static_cast<uint32_t>(members.size());
          std::vector<uint32_t> marked_part = marked_of[b];
          // The smaller part splits off; on a tie the marked part does.
          std::vector<uint32_t> stays, leaves;
          if (marked_part.size() <= unmarked.size()) {
            stays = std::move(unmarked);
            leaves = std::move(marked_part);
          } else {
            stays = std::move(marked_part);
            leaves = std::move(unmarked);
          }
          for (uint32_t s : leaves) block[s] = nb;
          members[b] = std::move(stays);
          members.push_back(std::move(leaves));
          queued.push_back(false);
          marked_of.emplace_back();
          if (queued[b]) {
            queue.push_back(nb);
            queued[nb] = true;
          } else {
            const uint32_t smaller = members[nb].size() < members[b].size() ? nb : b;
            queue.push_back(smaller);
            queued[smaller] = true;
          }
        }
      }
      for (uint32_t src : sources[byte]) marked[src] = false;
      for (uint32_t b : touched) marked_of[b].clear();
      sources[byte].clear();
    }
  }
  return block;
}

std::optional<std::vector<uint32_t>> hopcroft_refine_sparse_edges(std::span<const uint32_t> initial_classes, size_t n,
                                                                  std::vector<uint32_t> offsets,
                                                                  std::vector<uint8_t> bytes,
                                                                  std::vector<uint32_t> targets) {
  if (offsets.size() != n + 1 || bytes.size() != targets.size() || offsets[0] != 0 ||
      offsets[n] != bytes.size() || initial_classes.size() < n) {
    return std::nullopt;
  }
  for (uint32_t t : targets) {
    if (t >= n) return std::nullopt;
  }
  for (size_t i = 1; i <= n; ++i) {
    if (offsets[i] < offsets[i - 1] || offsets[i] > bytes.size()) return std::nullopt;
  }
  RawRelevantEdges edges{std::move(offsets), std::move(bytes), std::move(targets)};
  return hopcroft_refine_sparse(initial_classes, n, edges);
}

bool same_sparse_signature(uint32_t a, uint32_t b, std::span<const uint32_t> classes, const RawRelevantEdges& edges) {
  if (classes[a] != classes[b]) return false;
  const uint32_t la = edges.offsets[a + 1] - edges.offsets[a];
  if (la != edges.offsets[b + 1] - edges.offsets[b]) return false;
  for (uint32_t i = 0; i < la; ++i) {
    const uint32_t ea = edges.offsets[a] + i, eb = edges.offsets[b] + i;
    if (edges.bytes[ea] != edges.bytes[eb] || classes[edges.targets[ea]] != classes[edges.targets[eb]]) return false;
  }
  return true;
}

bool same_candidate_partition(std::span<const uint32_t> first, std::span<const uint32_t> second) {
  if (first.size() != second.size()) return false;
  std::unordered_map<uint32_t, uint32_t> fwd, back;
  for (size_t i = 0; i < first.size(); ++i) {
    auto [f, fi] = fwd.emplace(first[i], second[i]);
    auto [b, bi] = back.emplace(second[i], first[i]);
    if (f->second != second[i] || b->second != first[i]) return false;
  }
  return true;
}

ManyToOneIdMap map_from_raw_classes(std::span<const uint32_t> classes) {
  const uint32_t count = classes.empty() ? 0 : *std::max_element(classes.begin(), classes.end()) + 1;
  ManyToOneIdMap map;
  map.original_to_internal.assign(classes.begin(), classes.end());
  map.internal_to_originals.assign(count, {});
  map.representative_original_ids.assign(count, kNone);
  for (uint32_t s = 0; s < classes.size(); ++s) {
    if (map.internal_to_originals[classes[s]].empty()) map.representative_original_ids[classes[s]] = s;
    map.internal_to_originals[classes[s]].push_back(s);
  }
  return map;
}

}  // namespace zorvane::terminal_dwa::state_equivalence::restricted_observation
