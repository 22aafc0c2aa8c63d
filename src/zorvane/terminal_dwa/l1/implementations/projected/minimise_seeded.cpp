// Seeded partition refinement: reverse edges in one array sorted per target
// by (symbol, source), per-(block, symbol) counters that keep pairs without
// in-edges out of the queue, and "queue the smaller half" after a split.
#include "zorvane/terminal_dwa/l1/implementations/projected/minimise_seeded.hpp"

#include <algorithm>
#include <chrono>
#include <deque>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::l1::projected {

std::array<uint8_t, 256> alphabet_symbol_table(std::span<const uint8_t> alphabet) {
  std::array<uint8_t, 256> table{};
  for (size_t i = 0; i < alphabet.size(); ++i) table[alphabet[i]] = static_cast<uint8_t>(i);
  return table;
}

void fill_minimized(const ProjectedEdges& edges, std::span<const std::vector<uint32_t>> blocks,
                    std::vector<uint32_t> block_of, size_t alphabet_size, Minimized& out) {
  std::vector<uint32_t> representatives(blocks.size());
  for (size_t b = 0; b < blocks.size(); ++b) {
    ZORVANE_ASSERT(!blocks[b].empty(), "non-empty DFA block");
    representatives[b] = *std::min_element(blocks[b].begin(), blocks[b].end());
  }
  out.state_map = std::move(block_of);
  const std::vector<uint32_t>& state_map = out.state_map;
  const size_t classes = representatives.size();
  out.transitions.assign(alphabet_size, std::vector<uint32_t>(classes, kNoTarget));
  for (size_t c = 0; c < classes; ++c) {
    for (const auto& [a, t] : edges[representatives[c]]) {
      ZORVANE_ASSERT(a < alphabet_size && t < state_map.size(), "index out of range: edge ({}, {}) of state {}", a,
                     t, representatives[c]);
      out.transitions[a][c] = state_map[t];
    }
  }
  out.class_count = classes;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Reverse {
  std::vector<uint32_t> offsets;                       // n + 1
  std::vector<std::pair<uint8_t, uint32_t>> entries;   // (symbol, source), sorted per target
};

Reverse build_reverse(const ProjectedEdges& edges, size_t alphabet_size) {
  const size_t n = edges.size();
  Reverse r;
  r.offsets.assign(n + 1, 0);
  for (size_t s = 0; s < n; ++s) {
    for (const auto& [a, t] : edges[s]) {
      ZORVANE_ASSERT(a < alphabet_size && t < n, "index out of range: edge ({}, {}) of state {}", a, t, s);
      ++r.offsets[t + 1];
    }
  }
  for (size_t i = 0; i < n; ++i) r.offsets[i + 1] += r.offsets[i];
  r.entries.resize(r.offsets[n]);
  std::vector<uint32_t> fill(r.offsets.begin(), r.offsets.end() - 1);
  for (size_t s = 0; s < n; ++s) {
    for (const auto& [a, t] : edges[s]) r.entries[fill[t]++] = {a, static_cast<uint32_t>(s)};
  }
  for (size_t t = 0; t < n; ++t) {
    auto first = r.entries.begin() + r.offsets[t];
    auto last = r.entries.begin() + r.offsets[t + 1];
    if (last - first <= 20) {
      for (auto i = first + 1; i < last; ++i) {
        auto v = *i;
        auto j = i;
        for (; j > first && v < *(j - 1); --j) *j = *(j - 1);
        *j = v;
      }
    } else {
      std::sort(first, last);
    }
  }
  return r;
}

}  // namespace

Minimized minimize_seeded(const ProjectedEdges& edges, std::span<const uint8_t> alphabet,
                          std::optional<std::span<const uint32_t>> seeds) {
  const bool profile = util::switches::profile_l1_implementations();
  const auto t_start = Clock::now();
  const size_t n = edges.size();
  const size_t A = alphabet.size();
  ZORVANE_ASSERT(A <= 256, "index out of range: alphabet of {} symbols", A);

  Minimized out;
  out.symbol_of_byte = alphabet_symbol_table(alphabet);

  // Blocks.
  std::vector<uint32_t> block_of(n, 0);
  size_t k = n > 0 ? 1 : 0;
  if (seeds) {
    ZORVANE_ASSERT(seeds->size() >= n, "index out of range: {} seeds for {} states", seeds->size(), n);
    k = 0;
    for (size_t s = 0; s < n; ++s) {
      block_of[s] = (*seeds)[s];
      k = std::max<size_t>(k, size_t{block_of[s]} + 1);
    }
  }
  std::vector<std::vector<uint32_t>> members(k);
  for (size_t s = 0; s < n; ++s) members[block_of[s]].push_back(static_cast<uint32_t>(s));
  const double blocks_ms = util::elapsed_ms(t_start);

  // Reverse index and counters.
  auto t = Clock::now();
  const Reverse rev = build_reverse(edges, A);
  std::vector<uint32_t> counters(k * A, 0);
  for (size_t s = 0; s < n; ++s) {
    for (const auto& [a, tgt] : edges[s]) ++counters[size_t{block_of[tgt]} * A + a];
  }
  const double reverse_ms = util::elapsed_ms(t);

  // Queue.
  t = Clock::now();
  std::deque<std::pair<uint32_t, uint8_t>> queue;
  std::vector<uint8_t> queued(k * A, 0);
  for (size_t b = 0; b < k; ++b) {
    for (size_t a = 0; a < A; ++a) {
      if (counters[b * A + a] != 0) {
        queue.emplace_back(static_cast<uint32_t>(b), static_cast<uint8_t>(a));
        queued[b * A + a] = 1;
      }
    }
  }
  const double queue_ms = util::elapsed_ms(t);

  // Refinement.
  t = Clock::now();
  std::vector<uint8_t> touched_mark(n, 0);
  std::vector<std::vector<uint32_t>> touched(members.size());
  std::vector<uint32_t> touched_blocks;
  std::vector<uint32_t> keep;
  size_t pops = 0;
  while (!queue.empty()) {
    const auto [B, a] = queue.front();
    queue.pop_front();
    queued[size_t{B} * A + a] = 0;
    ++pops;
    for (uint32_t s : members[B]) {
      auto first = rev.entries.begin() + rev.offsets[s];
      auto last = rev.entries.begin() + rev.offsets[s + 1];
      // Two binary searches: the entries of symbol a within the sorted slice.
      const auto by_symbol = [](const std::pair<uint8_t, uint32_t>& e, uint8_t x) { return e.first < x; };
      const auto lo = std::lower_bound(first, last, a, by_symbol);
      const auto hi = std::upper_bound(lo, last, a, [](uint8_t x, const std::pair<uint8_t, uint32_t>& e) {
        return x < e.first;
      });
      for (auto it = lo; it != hi; ++it) {
        const uint32_t p = it->second;
        const uint32_t C = block_of[p];
        if (touched[C].empty()) touched_blocks.push_back(C);
        touched[C].push_back(p);
        touched_mark[p] = 1;
      }
    }
    for (uint32_t C : touched_blocks) {
      auto& tc = touched[C];
      if (tc.size() == members[C].size()) {
        for (uint32_t p : tc) touched_mark[p] = 0;
        tc.clear();
        continue;
      }
      const auto N = static_cast<uint32_t>(members.size());
      std::vector<uint32_t> moved;
      moved.reserve(tc.size());
      keep.clear();
      for (uint32_t s : members[C]) {
        if (touched_mark[s]) {
          moved.push_back(s);
          touched_mark[s] = 0;
        } else {
          keep.push_back(s);
        }
      }
      members[C].swap(keep);
      for (uint32_t s : moved) block_of[s] = N;
      members.push_back(std::move(moved));
      touched.emplace_back();
      counters.resize(counters.size() + A, 0);
      queued.resize(queued.size() + A, 0);
      for (uint32_t s : members[N]) {
        for (uint32_t i = rev.offsets[s]; i < rev.offsets[s + 1]; ++i) {
          const uint8_t x = rev.entries[i].first;
          ++counters[size_t{N} * A + x];
          --counters[size_t{C} * A + x];
        }
      }
      for (size_t x = 0; x < A; ++x) {
        if (queued[size_t{C} * A + x]) {
          if (counters[size_t{N} * A + x] != 0) {
            queue.emplace_back(N, static_cast<uint8_t>(x));
            queued[size_t{N} * A + x] = 1;
          }
        } else {
          const uint32_t S = members[C].size() <= members[N].size() ? C : N;
          if (counters[size_t{S} * A + x] != 0 && !queued[size_t{S} * A + x]) {
            queue.emplace_back(S, static_cast<uint8_t>(x));
            queued[size_t{S} * A + x] = 1;
          }
        }
      }
      touched[C].clear();
    }
    touched_blocks.clear();
  }
  const double refine_ms = util::elapsed_ms(t);

  // Output.
  t = Clock::now();
  fill_minimized(edges, members, std::move(block_of), A, out);
  out.pops = pops;
  const double output_ms = util::elapsed_ms(t);

  if (profile && n >= 1000) {
    size_t edge_count = 0;
    for (const auto& l : edges) edge_count += l.size();
    util::ProfileLine("l1_minimize_seeded")
        .kv("states", n)
        .kv("edges", edge_count)
        .kv("alphabet", A)
        .kv("initial_blocks", k)
        .kv("final_blocks", out.class_count)
        .kv("pops", pops)
        .ms("blocks_ms", blocks_ms)
        .ms("reverse_ms", reverse_ms)
        .ms("queue_ms", queue_ms)
        .ms("refine_ms", refine_ms)
        .ms("output_ms", output_ms)
        .ms("total_ms", util::elapsed_ms(t_start))
        .emit();
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::l1::projected
