#include "zorvane/terminal_dwa/l1/implementations/projected/minimise_union.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <deque>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <tbb/parallel_for.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::l1::projected {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kStartSignature = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kNoEdgeSignature = 0x243F6A8885A308D3ull;

uint64_t state_signature(const std::vector<ProjectedEdge>& list, const std::vector<uint64_t>& previous) {
  if (list.empty()) return kNoEdgeSignature;
  uint64_t h = static_cast<uint64_t>(list.size()) ^ kNoEdgeSignature;
  for (const auto& [a, t] : list) {
    h ^= (previous[t] ^ ((uint64_t{a} + 1) * 0x9E3779B185EBCA87ull)) * 0xC2B2AE3D27D4EB4Full;
  }
  return std::rotl(h, 27) * 0x165667B19E3779F9ull + 0x85EBCA77C2B2AE63ull;
}

}  // namespace

Minimized minimize_seeded_symbol_target_csr(const ProjectedEdges& edges, std::span<const uint8_t> alphabet,
                                            std::span<const uint32_t> seeds) {
  const bool profile = util::switches::profile_l1_implementations();
  const auto t_start = Clock::now();
  const size_t n = edges.size();
  const size_t A = alphabet.size();
  ZORVANE_ASSERT(A <= 256, "index out of range: alphabet of {} symbols", A);
  ZORVANE_ASSERT(seeds.size() >= n, "index out of range: {} seeds for {} states", seeds.size(), n);

  Minimized out;
  out.symbol_of_byte = alphabet_symbol_table(alphabet);

  std::vector<uint32_t> block_of(n);
  std::vector<uint32_t> position(n);
  size_t k = 0;
  for (size_t s = 0; s < n; ++s) k = std::max<size_t>(k, size_t{seeds[s]} + 1);
  std::vector<std::vector<uint32_t>> members(k);
  for (size_t s = 0; s < n; ++s) {
    block_of[s] = seeds[s];
    position[s] = static_cast<uint32_t>(members[seeds[s]].size());
    members[seeds[s]].push_back(static_cast<uint32_t>(s));
  }

  // Reverse index addressed by (symbol, target) slot.
  auto t = Clock::now();
  const size_t words = (A + 63) / 64;
  std::vector<uint64_t> presence(n * words, 0);
  size_t edge_count = 0;
  for (size_t s = 0; s < n; ++s) {
    for (const auto& [a, tgt] : edges[s]) {
      ZORVANE_ASSERT(a < A && tgt < n, "index out of range: edge ({}, {}) of state {}", a, tgt, s);
      presence[size_t{tgt} * words + a / 64] |= uint64_t{1} << (a % 64);
      ++edge_count;
    }
  }
  std::vector<uint32_t> slot_offsets(n + 1, 0);
  for (size_t s = 0; s < n; ++s) {
    uint32_t bits = 0;
    for (size_t w = 0; w < words; ++w) bits += static_cast<uint32_t>(std::popcount(presence[s * words + w]));
    slot_offsets[s + 1] = slot_offsets[s] + bits;
  }
  const size_t slots = slot_offsets[n];
  std::vector<uint8_t> slot_symbol(slots);
  std::vector<uint8_t> slot_rank(A * n, 0xFF);
  for (size_t s = 0; s < n; ++s) {
    uint32_t rank = 0;
    for (size_t w = 0; w < words; ++w) {
      for (uint64_t bits = presence[s * words + w]; bits != 0; bits &= bits - 1) {
        const size_t a = w * 64 + static_cast<size_t>(std::countr_zero(bits));
        slot_symbol[slot_offsets[s] + rank] = static_cast<uint8_t>(a);
        slot_rank[a * n + s] = static_cast<uint8_t>(rank);
        ++rank;
      }
    }
  }
  // A rank of 255 is a real slot only when all 256 symbols exist; below that
  // 0xFF alone marks absence and the presence bits can go.
  const bool use_presence = A == 256;
  if (!use_presence) std::vector<uint64_t>().swap(presence);
  const auto slot_of = [&](uint32_t target, uint8_t a) -> uint32_t {
    const uint8_t r = slot_rank[size_t{a} * n + target];
    if (use_presence) {
      if ((presence[size_t{target} * words + a / 64] >> (a % 64) & 1) == 0) return kNoTarget;
    } else if (r == 0xFF) {
      return kNoTarget;
    }
    return slot_offsets[target] + r;
  };
  std::vector<uint32_t> source_offsets(slots + 1, 0);
  for (size_t s = 0; s < n; ++s) {
    for (const auto& [a, tgt] : edges[s]) ++source_offsets[slot_of(tgt, a) + 1];
  }
  for (size_t i = 0; i < slots; ++i) source_offsets[i + 1] += source_offsets[i];
  std::vector<uint32_t> sources(edge_count);
  {
    std::vector<uint32_t> fill(source_offsets.begin(), source_offsets.end() - 1);
    for (size_t s = 0; s < n; ++s) {
      for (const auto& [a, tgt] : edges[s]) sources[fill[slot_of(tgt, a)]++] = static_cast<uint32_t>(s);
    }
  }
  const double reverse_ms = util::elapsed_ms(t);

  // Counters and queue.
  std::vector<uint32_t> counters(k * A, 0);
  for (size_t s = 0; s < n; ++s) {
    for (const auto& [a, tgt] : edges[s]) ++counters[size_t{block_of[tgt]} * A + a];
  }
  std::deque<uint32_t> queue;  // block * 256 + symbol
  std::vector<std::array<uint64_t, 4>> queued(k, std::array<uint64_t, 4>{});
  const auto is_queued = [&](uint32_t b, size_t x) { return (queued[b][x / 64] >> (x % 64) & 1) != 0; };
  const auto enqueue = [&](uint32_t b, size_t x) {
    queue.push_back(b * 256 + static_cast<uint32_t>(x));
    queued[b][x / 64] |= uint64_t{1} << (x % 64);
  };
  for (size_t b = 0; b < k; ++b) {
    for (size_t a = 0; a < A; ++a) {
      if (counters[b * A + a] != 0) enqueue(static_cast<uint32_t>(b), a);
    }
  }

  // Refinement.
  t = Clock::now();
  std::vector<std::vector<uint32_t>> touched(members.size());
  std::vector<uint32_t> touched_blocks;
  std::vector<uint8_t> mark(n, 0);
  size_t pops = 0;
  while (!queue.empty()) {
    const uint32_t key = queue.front();
    queue.pop_front();
    const uint32_t splitter = key / 256;
    const auto a = static_cast<uint8_t>(key % 256);
    queued[splitter][a / 64] &= ~(uint64_t{1} << (a % 64));
    ++pops;
    for (uint32_t m : members[splitter]) {
      const uint32_t slot = slot_of(m, a);
      if (slot == kNoTarget) continue;
      for (uint32_t i = source_offsets[slot]; i < source_offsets[slot + 1]; ++i) {
        const uint32_t p = sources[i];
        const uint32_t B = block_of[p];
        if (touched[B].empty()) touched_blocks.push_back(B);
        touched[B].push_back(p);
      }
    }
    for (uint32_t B : touched_blocks) {
      auto& T = touched[B];
      if (T.size() == members[B].size()) {
        T.clear();
        continue;
      }
      const auto N = static_cast<uint32_t>(members.size());
      std::vector<uint32_t> moved;
      if (members[B].size() - T.size() < T.size()) {
        // The untouched part is smaller: it moves, in B's member order.
        for (uint32_t s : T) mark[s] = 1;
        for (uint32_t s : members[B]) {
          if (!mark[s]) moved.push_back(s);
        }
        for (uint32_t s : T) mark[s] = 0;
        members[B] = T;
        for (uint32_t i = 0; i < members[B].size(); ++i) position[members[B][i]] = i;
      } else {
        for (uint32_t s : T) {
          auto& list = members[B];
          const uint32_t at = position[s];
          const uint32_t last = list.back();
          list[at] = last;
          position[last] = at;
          list.pop_back();
          moved.push_back(s);
        }
      }
      for (uint32_t i = 0; i < moved.size(); ++i) {
        block_of[moved[i]] = N;
        position[moved[i]] = i;
      }
      members.push_back(std::move(moved));
      touched.emplace_back();
      queued.push_back(std::array<uint64_t, 4>{});
      counters.resize(counters.size() + A, 0);
      for (uint32_t s : members[N]) {
        for (uint32_t slot = slot_offsets[s]; slot < slot_offsets[s + 1]; ++slot) {
          const uint32_t c = source_offsets[slot + 1] - source_offsets[slot];
          counters[size_t{N} * A + slot_symbol[slot]] += c;
          counters[size_t{B} * A + slot_symbol[slot]] -= c;
        }
      }
      for (size_t x = 0; x < A; ++x) {
        if (is_queued(B, x)) {
          if (counters[size_t{N} * A + x] != 0) enqueue(N, x);
        } else {
          const uint32_t S = members[N].size() < members[B].size() ? N : B;
          if (counters[size_t{S} * A + x] != 0 && !is_queued(S, x)) enqueue(S, x);
        }
      }
      touched[B].clear();
    }
    touched_blocks.clear();
  }
  const double refine_ms = util::elapsed_ms(t);

  fill_minimized(edges, members, std::move(block_of), A, out);
  out.pops = pops;
  if (profile) {
    util::ProfileLine("l1_minimize_symbol_target_csr")
        .kv("states", n)
        .kv("edges", edge_count)
        .kv("alphabet", A)
        .kv("initial_blocks", k)
        .kv("final_blocks", out.class_count)
        .kv("pops", pops)
        .ms("reverse_ms", reverse_ms)
        .ms("refine_ms", refine_ms)
        .ms("total_ms", util::elapsed_ms(t_start))
        .emit();
  }
  return out;
}

Minimized minimize_direct_residual_union(const ProjectedEdges& edges, std::span<const uint8_t> alphabet) {
  const bool profile = util::switches::profile_l1_implementations();
  const auto t_seed = Clock::now();
  const size_t n = edges.size();
  size_t edge_count = 0;
  for (const auto& l : edges) edge_count += l.size();

  std::vector<uint64_t> previous(n, kStartSignature);
  std::vector<uint64_t> next(n);
  std::vector<size_t> class_counts;
  for (int round = 0; round < 2; ++round) {
    if (n + edge_count >= 65) {
      tbb::parallel_for(size_t{0}, n, [&](size_t s) { next[s] = state_signature(edges[s], previous); });
    } else {
      for (size_t s = 0; s < n; ++s) next[s] = state_signature(edges[s], previous);
    }
    previous.swap(next);
    if (profile) {
      absl::flat_hash_map<uint64_t, uint32_t> distinct;
      for (uint64_t h : previous) distinct.emplace(h, 0);
      class_counts.push_back(distinct.size());
    }
  }
  std::vector<uint32_t> seeds(n);
  {
    absl::flat_hash_map<uint64_t, uint32_t> first;
    for (size_t s = 0; s < n; ++s) {
      seeds[s] = first.emplace(previous[s], static_cast<uint32_t>(first.size())).first->second;
    }
  }
  const double seed_ms = util::elapsed_ms(t_seed);
  const auto t_exact = Clock::now();
  Minimized out = minimize_seeded_symbol_target_csr(edges, alphabet, seeds);
  const double exact_ms = util::elapsed_ms(t_exact);
  if (profile) {
    std::string counts = "[";
    for (size_t i = 0; i < class_counts.size(); ++i) {
      if (i > 0) counts += ", ";
      counts += std::to_string(class_counts[i]);
    }
    counts += "]";
    util::ProfileLine("l1_direct_symbol_seed")
        .kv("states", n)
        .kv("edges", edge_count)
        .kv("requested_rounds", 2)
        .kv("class_counts", counts)
        .ms("seed_ms", seed_ms)
        .ms("exact_ms", exact_ms)
        .kv("final_states", out.class_count)
        .emit();
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::l1::projected
