#include "zorvane/artifact/compaction/almost_optimal_layout.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::artifact::compaction {
namespace {

// Settings, read once per process on first use.
std::optional<std::string> almost_optimal_passes_setting() {
  return util::switches::almost_optimal_compaction_passes();
}
std::optional<std::string> almost_optimal_seed_setting() { return util::switches::almost_optimal_compaction_seed(); }

constexpr size_t kBoundedStarts = 64;
constexpr size_t kNeighbourLimit = 384;
constexpr size_t kBoundedWindow = 64;
constexpr size_t kBoundedSweeps = 4;
constexpr size_t kRandomisedChoices = 8;
constexpr size_t kRandomisedNeighbours = 16;
constexpr size_t kRestartCandidates = 32;

void check_table(std::span<const uint64_t> table, size_t n) {
  ZORVANE_ASSERT(n == 0 || (n <= table.size() / n && n * n <= table.size()),
                 "pair-weight table of {} entries is too short for {} groups", table.size(), n);
}

struct Table {
  std::span<const uint64_t> t;
  size_t n;
  uint64_t operator()(size_t x, size_t y) const { return t[x * n + y]; }
};

// Higher score, or equal score and lexicographically smaller.
bool better(uint64_t score, std::span<const size_t> order, uint64_t best_score,
            std::span<const size_t> best) {
  if (score != best_score) return score > best_score;
  return std::lexicographical_compare(order.begin(), order.end(), best.begin(), best.end());
}

uint64_t gap_of(uint64_t bound, uint64_t score) { return bound > score ? bound - score : 0; }

void print_proven(size_t n, uint64_t score, uint64_t bound) {
  util::ProfileLine("almost_optimal_compaction")
      .kv("groups", n)
      .kv("score", score)
      .kv("upper_bound", bound)
      .kv("proven", "upper_bound_tight")
      .emit();
}

void print_improved(size_t n, size_t pass, uint64_t score, uint64_t bound) {
  util::ProfileLine("almost_optimal_compaction")
      .kv("groups", n)
      .kv("pass", pass)
      .kv("improved_score", score)
      .kv("upper_bound", bound)
      .kv("gap", gap_of(bound, score))
      .emit();
}

void print_final(size_t n, uint64_t score, uint64_t bound) {
  util::ProfileLine("almost_optimal_compaction")
      .kv("groups", n)
      .kv("final_score", score)
      .kv("upper_bound", bound)
      .kv("gap", gap_of(bound, score))
      .emit();
}

// A greedy path from a random strong start, each step drawn among the 8 best
// free groups.
std::vector<size_t> randomized_greedy_adjacency_layout(const Table& t,
                                                       std::span<const uint64_t> strengths,
                                                       size_t n, uint64_t& state) {
  const std::vector<size_t> candidates =
      top_weighted_vertices(strengths, n, std::min(n, kRestartCandidates));
  size_t start = candidates[0];
  if (candidates.size() > 1) start = candidates[splitmix64_next(state) % candidates.size()];
  std::vector<size_t> path{start};
  std::vector<uint8_t> used(n, 0);
  used[start] = 1;
  std::vector<size_t> free;
  while (path.size() < n) {
    const size_t last = path.back();
    free.clear();
    for (size_t x = 0; x < n; ++x) {
      if (!used[x]) free.push_back(x);
    }
    size_t pick = free[0];
    if (free.size() >= 2) {
      // The key is a total order, so sorting only the head gives the same
      // leading entries as a full stable sort.
      const size_t limit = std::min(free.size(), kRandomisedChoices);
      std::partial_sort(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(limit),
                        free.end(), [&](size_t a, size_t b) {
                          if (t(last, a) != t(last, b)) return t(last, a) > t(last, b);
                          if (strengths[a] != strengths[b]) return strengths[a] > strengths[b];
                          return a < b;
                        });
      pick = free[splitmix64_next(state) % limit];
    }
    used[pick] = 1;
    path.push_back(pick);
  }
  return path;
}

// The perturbation passes both forms share: each pass makes a candidate
// (`make(p)` builds and perturbs it, `polish` improves it in place) and keeps
// it when better; the search ends early once the upper bound is reached.
template <typename Make, typename Polish>
std::vector<size_t> search_from(const Table& t, size_t n, size_t passes, std::vector<size_t> best,
                                uint64_t best_score, Make make, Polish polish) {
  const std::vector<uint8_t> none(n, 0);
  const uint64_t bound = remaining_path_score_upper_bound(t.t, n, false, 0, none);
  if (best_score == bound) {
    print_proven(n, best_score, bound);
    return best;
  }
  for (size_t p = 0; p < passes; ++p) {
    std::vector<size_t> candidate = make(p, best);
    polish(candidate);
    const uint64_t score = path_score(t.t, n, candidate);
    if (better(score, candidate, best_score, best)) {
      best = std::move(candidate);
      best_score = score;
      print_improved(n, p, best_score, bound);
      if (best_score == bound) {
        print_proven(n, best_score, bound);
        break;
      }
    }
  }
  print_final(n, best_score, bound);
  return best;
}

std::vector<size_t> full_form(const Table& t, std::span<const uint64_t> strengths, size_t n,
                              size_t passes, uint64_t& state) {
  std::vector<size_t> best = greedy_adjacency_layout(t.t, strengths, n);
  polish_layout(t.t, best, n);
  const uint64_t best_score = path_score(t.t, n, best);
  return search_from(
      t, n, passes, std::move(best), best_score,
      [&](size_t p, const std::vector<size_t>& current) {
        std::vector<size_t> candidate =
            p % 4 == 0 ? randomized_greedy_adjacency_layout(t, strengths, n, state) : current;
        perturb_layout(candidate, state, p);
        return candidate;
      },
      [&](std::vector<size_t>& candidate) { polish_layout(t.t, candidate, n); });
}

std::vector<size_t> bounded_form(const Table& t, std::span<const uint64_t> strengths, size_t n,
                                 size_t passes, uint64_t& state) {
  const std::vector<std::vector<size_t>> neighbours = top_neighbors_by_vertex(t.t, strengths, n);
  const std::vector<size_t> starts = top_weighted_vertices(strengths, n, n);
  std::vector<size_t> best;
  uint64_t best_score = 0;
  for (size_t i = 0; i < std::min(kBoundedStarts, starts.size()); ++i) {
    std::vector<size_t> candidate =
        bounded_greedy_adjacency_layout(strengths, n, neighbours, starts, starts[i], false, state);
    polish_layout_bounded(t.t, candidate, n);
    const uint64_t score = path_score(t.t, n, candidate);
    if (best.empty() || better(score, candidate, best_score, best)) {
      best = std::move(candidate);
      best_score = score;
    }
  }
  const size_t start_pool = std::min(kBoundedStarts, starts.size());
  return search_from(
      t, n, passes, std::move(best), best_score,
      [&](size_t p, const std::vector<size_t>&) {
        const size_t start = starts[splitmix64_next(state) % start_pool];
        std::vector<size_t> candidate =
            bounded_greedy_adjacency_layout(strengths, n, neighbours, starts, start, p % 2 == 0, state);
        perturb_layout(candidate, state, p);
        return candidate;
      },
      [&](std::vector<size_t>& candidate) { polish_layout_bounded(t.t, candidate, n); });
}

// Sum of the table entries between neighbouring positions lo..hi.
uint64_t window_score(const Table& t, std::span<const size_t> o, size_t lo, size_t hi) {
  uint64_t s = 0;
  for (size_t p = lo; p < hi; ++p) s += t(o[p], o[p + 1]);
  return s;
}

}  // namespace

uint64_t splitmix64_next(uint64_t& state) {
  state += 0x9e3779b97f4a7c15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t path_score(std::span<const uint64_t> table, size_t n, std::span<const size_t> order) {
  check_table(table, n);
  const Table t{table, n};
  uint64_t s = 0;
  for (size_t i = 0; i + 1 < order.size(); ++i) s += t(order[i], order[i + 1]);
  return s;
}

std::vector<uint64_t> vertex_strengths(std::span<const uint64_t> table, size_t n) {
  check_table(table, n);
  std::vector<uint64_t> s(n, 0);
  for (size_t x = 0; x < n; ++x) {
    for (size_t y = 0; y < n; ++y) s[x] += table[x * n + y];
  }
  return s;
}

size_t almost_optimal_passes_from(const std::optional<std::string>& text) {
  if (!text) return 16;
  const auto v = util::parse_u64(*text);
  if (!v || *v == 0 || *v > std::numeric_limits<size_t>::max()) return 16;
  return static_cast<size_t>(*v);
}

uint64_t almost_optimal_seed_from(const std::optional<std::string>& text) {
  if (!text) return kDefaultAlmostOptimalSeed;
  return util::parse_u64(*text).value_or(kDefaultAlmostOptimalSeed);
}

size_t almost_optimal_compaction_passes() {
  static const size_t passes = almost_optimal_passes_from(almost_optimal_passes_setting());
  return passes;
}

uint64_t almost_optimal_compaction_seed() {
  static const uint64_t seed = almost_optimal_seed_from(almost_optimal_seed_setting());
  return seed;
}

std::vector<size_t> top_weighted_vertices(std::span<const uint64_t> strengths, size_t n,
                                          size_t limit) {
  if (n == 0) return {};
  std::vector<size_t> v(n);
  std::iota(v.begin(), v.end(), size_t{0});
  std::stable_sort(v.begin(), v.end(),
                   [&](size_t a, size_t b) { return strengths[a] > strengths[b]; });
  v.resize(std::min(std::max<size_t>(limit, 1), n));
  return v;
}

std::vector<size_t> greedy_adjacency_layout(std::span<const uint64_t> table,
                                            std::span<const uint64_t> strengths, size_t n) {
  check_table(table, n);
  const Table t{table, n};
  std::vector<size_t> starts;
  if (n <= kFullLayoutMaxGroups) {
    starts.resize(n);
    std::iota(starts.begin(), starts.end(), size_t{0});
  } else {
    starts = top_weighted_vertices(strengths, n, kBoundedStarts);
  }
  std::vector<size_t> best;
  uint64_t best_score = 0;
  std::vector<uint8_t> used(n);
  std::vector<size_t> path;
  for (size_t start : starts) {
    std::fill(used.begin(), used.end(), 0);
    path.assign(1, start);
    used[start] = 1;
    while (path.size() < n) {
      const size_t last = path.back();
      size_t pick = n;
      for (size_t x = 0; x < n; ++x) {
        if (used[x]) continue;
        if (pick == n || t(last, x) > t(last, pick) ||
            (t(last, x) == t(last, pick) && strengths[x] > strengths[pick])) {
          pick = x;  // ascending x keeps the smallest index among equals
        }
      }
      used[pick] = 1;
      path.push_back(pick);
    }
    const uint64_t score = path_score(table, n, path);
    if (best.empty() || better(score, path, best_score, best)) {
      best = path;
      best_score = score;
    }
  }
  return best;
}

std::vector<std::vector<size_t>> top_neighbors_by_vertex(std::span<const uint64_t> table,
                                                         std::span<const uint64_t> strengths,
                                                         size_t n) {
  check_table(table, n);
  const Table t{table, n};
  std::vector<std::vector<size_t>> out(n);
  for (size_t v = 0; v < n; ++v) {
    std::vector<size_t>& list = out[v];
    for (size_t x = 0; x < n; ++x) {
      if (x != v && t(v, x) != 0) list.push_back(x);
    }
    // A total order: the best 384 by a partial sort equal the head of a full sort.
    const size_t keep = std::min(list.size(), kNeighbourLimit);
    std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(keep), list.end(),
                      [&](size_t a, size_t b) {
                        if (t(v, a) != t(v, b)) return t(v, a) > t(v, b);
                        if (strengths[a] != strengths[b]) return strengths[a] > strengths[b];
                        return a < b;
                      });
    list.resize(keep);
  }
  return out;
}

std::vector<size_t> bounded_greedy_adjacency_layout(
    std::span<const uint64_t> strengths, size_t n,
    std::span<const std::vector<size_t>> neighbours, std::span<const size_t> starts,
    size_t start, bool randomise, uint64_t& state) {
  ZORVANE_ASSERT(start < n && neighbours.size() >= n, "bounded greedy start {} of {} groups",
                 start, n);
  std::vector<size_t> path{start};
  if (n < 2) return path;
  std::vector<uint8_t> used(n, 0);
  used[start] = 1;
  size_t cursor = 0;
  std::vector<size_t> choices;
  while (path.size() < n) {
    const size_t last = path.back();
    size_t pick = n;
    if (!randomise) {
      for (size_t x : neighbours[last]) {
        if (!used[x]) {
          pick = x;
          break;
        }
      }
    } else {
      choices.clear();
      for (size_t x : neighbours[last]) {
        if (used[x]) continue;
        choices.push_back(x);
        if (choices.size() == kRandomisedNeighbours) break;
      }
      if (choices.size() == 1) {
        pick = choices[0];
      } else if (choices.size() >= 2) {
        pick = choices[splitmix64_next(state) % choices.size()];
      }
    }
    if (pick == n) {
      while (cursor < starts.size() && used[starts[cursor]]) ++cursor;
      if (cursor < starts.size()) {
        pick = starts[cursor];
      } else {
        for (size_t x = 0; x < n; ++x) {
          if (!used[x] && (pick == n || strengths[x] > strengths[pick])) pick = x;
        }
      }
    }
    used[pick] = 1;
    path.push_back(pick);
  }
  return path;
}

void improve_layout_2opt(std::span<const uint64_t> table, std::vector<size_t>& o, size_t n) {
  check_table(table, n);
  const Table t{table, n};
  const size_t c = o.size();
  if (c <= 3) return;
  bool moved = true;
  while (moved) {
    moved = false;
    for (size_t i = 0; i + 3 <= c && !moved; ++i) {
      for (size_t k = i + 2; k + 2 <= c; ++k) {
        if (t(o[i], o[i + 1]) + t(o[k], o[k + 1]) < t(o[i], o[k]) + t(o[i + 1], o[k + 1])) {
          std::reverse(o.begin() + static_cast<std::ptrdiff_t>(i + 1),
                       o.begin() + static_cast<std::ptrdiff_t>(k + 1));
          moved = true;  // restart the scan at i = 0
          break;
        }
      }
    }
  }
}

void improve_layout_reinsert(std::span<const uint64_t> table, std::vector<size_t>& o, size_t n) {
  check_table(table, n);
  const Table t{table, n};
  const size_t c = o.size();
  if (c < 3) return;
  auto s = [&](size_t x, size_t y) { return static_cast<int64_t>(t(x, y)); };
  std::vector<size_t> r(c - 1);
  for (;;) {
    int64_t best_gain = std::numeric_limits<int64_t>::min();
    size_t best_i = 0, best_slot = 0;
    for (size_t i = 0; i < c; ++i) {
      const size_t d = o[i];
      int64_t f = 0, g = 0;
      if (i > 0) f += s(o[i - 1], d);
      if (i + 1 < c) f += s(d, o[i + 1]);
      if (i > 0 && i + 1 < c) g = s(o[i - 1], o[i + 1]);
      const int64_t removal = g - f;
      for (size_t j = 0, k = 0; j < c; ++j) {
        if (j != i) r[k++] = o[j];
      }
      auto consider = [&](size_t slot, int64_t insert) {
        const int64_t gain = insert + removal;
        if (gain > best_gain) {
          best_gain = gain;
          best_i = i;
          best_slot = slot;
        }
      };
      consider(0, s(d, r[0]));
      for (size_t j = 0; j + 3 <= c; ++j) {
        consider(j + 1, s(r[j], d) + s(d, r[j + 1]) - s(r[j], r[j + 1]));
      }
      consider(c - 1, s(r[c - 2], d));
    }
    if (best_gain < 1) return;
    const size_t d = o[best_i];
    o.erase(o.begin() + static_cast<std::ptrdiff_t>(best_i));
    o.insert(o.begin() + static_cast<std::ptrdiff_t>(best_slot), d);
  }
}

void perturb_layout(std::vector<size_t>& o, uint64_t& state, size_t pass) {
  const size_t c = o.size();
  if (c < 4) return;
  const size_t moves = pass % 7 + 1;
  for (size_t m = 0; m < moves; ++m) {
    const uint64_t r1 = splitmix64_next(state);
    const uint64_t r2 = splitmix64_next(state);
    const uint64_t r3 = splitmix64_next(state);
    const size_t x = static_cast<size_t>(r2 % c);
    const size_t y = static_cast<size_t>(r3 % c);
    switch (r1 % 3) {
      case 0:
        std::swap(o[x], o[y]);
        break;
      case 1:
        std::reverse(o.begin() + static_cast<std::ptrdiff_t>(std::min(x, y)),
                     o.begin() + static_cast<std::ptrdiff_t>(std::max(x, y) + 1));
        break;
      default: {
        const size_t d = o[x];
        o.erase(o.begin() + static_cast<std::ptrdiff_t>(x));
        o.insert(o.begin() + static_cast<std::ptrdiff_t>(y), d);
        break;
      }
    }
  }
}

void polish_layout(std::span<const uint64_t> table, std::vector<size_t>& order, size_t n) {
  if (n > kFullLayoutMaxGroups) {
    polish_layout_bounded(table, order, n);
    return;
  }
  for (;;) {
    const uint64_t before = path_score(table, n, order);
    improve_layout_2opt(table, order, n);
    improve_layout_reinsert(table, order, n);
    if (path_score(table, n, order) == before) return;
  }
}

void polish_layout_bounded(std::span<const uint64_t> table, std::vector<size_t>& o, size_t n) {
  check_table(table, n);
  const Table t{table, n};
  const size_t c = o.size();
  for (size_t sweep = 0; sweep < kBoundedSweeps; ++sweep) {
    bool changed = false;
    if (c >= 4) {
      for (size_t i = 0; i + 3 <= c; ++i) {
        const uint64_t cur = t(o[i], o[i + 1]);
        uint64_t best_gain = 0;
        size_t best_k = 0;
        const size_t k_end = std::min(i + kBoundedWindow, c - 2);
        for (size_t k = i + 2; k <= k_end; ++k) {
          const uint64_t old_score = cur + t(o[k], o[k + 1]);
          const uint64_t new_score = t(o[i], o[k]) + t(o[i + 1], o[k + 1]);
          if (new_score > old_score && new_score - old_score > best_gain) {
            best_gain = new_score - old_score;
            best_k = k;
          }
        }
        if (best_gain > 0) {
          std::reverse(o.begin() + static_cast<std::ptrdiff_t>(i + 1),
                       o.begin() + static_cast<std::ptrdiff_t>(best_k + 1));
          changed = true;
        }
      }
    }
    if (c >= 2) {
      for (size_t i = 0; i + 2 <= c; ++i) {
        const size_t lo = i == 0 ? 0 : i - 1;
        const size_t hi = std::min(i + 2, c - 1);
        const uint64_t before = window_score(t, o, lo, hi);
        std::swap(o[i], o[i + 1]);
        if (window_score(t, o, lo, hi) > before) {
          changed = true;
        } else {
          std::swap(o[i], o[i + 1]);
        }
      }
    }
    if (!changed) return;
  }
}

uint64_t remaining_path_score_upper_bound(std::span<const uint64_t> table, size_t n,
                                          bool has_last, size_t last,
                                          std::span<const uint8_t> placed) {
  check_table(table, n);
  ZORVANE_ASSERT(placed.size() >= n && (!has_last || last < n),
                 "upper bound over {} placed flags for {} groups", placed.size(), n);
  const Table t{table, n};
  bool any = false;
  uint64_t total = 0;
  for (size_t x = 0; x < n; ++x) {
    if (placed[x]) continue;
    any = true;
    if (has_last) total = std::max(total, t(last, x));
  }
  if (!any) return 0;
  std::vector<uint64_t> seconds;
  for (size_t v = 0; v < n; ++v) {
    if (placed[v]) continue;
    uint64_t first = 0, second = 0;
    for (size_t h = 0; h < n; ++h) {
      if (h == v || (placed[h] && !(has_last && h == last))) continue;
      const uint64_t w = t(v, h);
      if (w > first) {
        second = first;
        first = w;
      } else if (w > second) {
        second = w;
      }
    }
    total += first + second;
    seconds.push_back(second);
  }
  std::sort(seconds.begin(), seconds.end());
  const size_t ends = std::min(seconds.size(), size_t{has_last ? 1u : 2u});
  for (size_t i = 0; i < ends; ++i) total = total > seconds[i] ? total - seconds[i] : 0;
  return total / 2;
}

std::vector<size_t> almost_optimal_adjacency_layout(std::span<const uint64_t> table, size_t n) {
  return almost_optimal_adjacency_layout(table, n, almost_optimal_compaction_passes(),
                                         almost_optimal_compaction_seed());
}

std::vector<size_t> almost_optimal_adjacency_layout(std::span<const uint64_t> table, size_t n,
                                                    size_t passes, uint64_t seed) {
  check_table(table, n);
  if (n == 0) return {};
  if (n == 1) return {0};
  const std::vector<uint64_t> strengths = vertex_strengths(table, n);
  uint64_t state = seed ^ (static_cast<uint64_t>(n) << 32);
  const Table t{table, n};
  return n <= kFullLayoutMaxGroups ? full_form(t, strengths, n, passes, state)
                                   : bounded_form(t, strengths, n, passes, state);
}

}  // namespace zorvane::artifact::compaction
