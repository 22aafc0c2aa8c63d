#include "zorvane/terminal_dwa/l1/implementations/projected/run_compaction.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l1/implementations/support.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::l1::projected {
namespace {

using Runs = std::vector<ProfileRun>;

void push_run(Runs& out, ProfileRun r, uint32_t n) {
  ZORVANE_ASSERT(r.start < r.end && r.end <= n, "profile run [{}, {}) outside {} tokens", r.start, r.end, n);
  if (!out.empty() && out.back().end == r.start && out.back().signature == r.signature) {
    out.back().end = r.end;
  } else {
    out.push_back(r);
  }
}

std::vector<Runs> flatten_rows(std::optional<uint32_t> root_token, const std::vector<std::vector<uint32_t>>& rows,
                               const std::vector<Profile>& profiles, uint32_t n, uint64_t& referenced) {
  std::vector<Runs> out(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    size_t i = 0;
    if (root_token) {
      ZORVANE_ASSERT(!row.empty(), "row without the root token's signature");
      if (row[0] != 0) push_run(out[r], {*root_token, *root_token + 1, row[0]}, n);
      i = 1;
    }
    for (; i < row.size(); ++i) {
      ZORVANE_ASSERT(row[i] < profiles.size(), "profile {} outside {} profiles", row[i], profiles.size());
      for (const ProfileRun& run : *profiles[row[i]]) push_run(out[r], run, n);
    }
    referenced += out[r].size();
  }
  return out;
}

struct Event {
  uint32_t position;
  uint32_t row;
  uint32_t signature;  // 0 for a run's end
};

uint64_t splitmix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}
constexpr uint64_t kSeeds[2] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull};

void dense_method(const std::vector<Runs>& flat, uint32_t n, bool build_rows, CompactedRuns& out) {
  const size_t rows = flat.size();
  std::vector<std::vector<uint32_t>> columns(n, std::vector<uint32_t>(rows, 0));
  for (size_t r = 0; r < rows; ++r) {
    for (const auto& run : flat[r]) {
      for (uint32_t t = run.start; t < run.end; ++t) columns[t][r] = run.signature;
    }
  }
  std::unordered_map<std::vector<uint32_t>, uint32_t, support::U32ListHash> index;
  for (uint32_t t = 0; t < n; ++t) {
    const auto [it, fresh] = index.try_emplace(columns[t], static_cast<uint32_t>(out.class_representatives.size()));
    if (fresh) out.class_representatives.push_back(t);
    out.token_classes[t] = it->second;
  }
  if (build_rows) {
    auto& cr = out.class_rows.emplace(rows, std::vector<uint32_t>(out.class_representatives.size()));
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < out.class_representatives.size(); ++c) cr[r][c] = columns[out.class_representatives[c]][r];
    }
  }
}

std::vector<Event> events_of(const std::vector<Runs>& flat) {
  std::vector<Event> events;
  for (uint32_t r = 0; r < flat.size(); ++r) {
    for (const auto& run : flat[r]) {
      events.push_back({run.start, r, run.signature});
      events.push_back({run.end, r, 0});
    }
  }
  return events;
}

// Calls span(begin, end) for every maximal token span without events and
// apply(event) for every event, in position order.
template <class Apply, class Span>
void sweep(const std::vector<Event>& events, uint32_t n, Apply&& apply, Span&& span) {
  uint32_t position = 0;
  size_t i = 0;
  while (i < events.size()) {
    const uint32_t p = events[i].position;
    if (p > position) span(position, std::min(p, n));
    position = std::max(position, p);
    for (; i < events.size() && events[i].position == p; ++i) apply(events[i]);
  }
  if (position < n) span(position, n);
}

void fingerprint_sweep(const std::vector<Runs>& flat, uint32_t n, bool build_rows, CompactedRuns& out) {
  std::vector<Event> events = events_of(flat);
  // Counting sort by position; within a position ends before starts, each
  // group in row order.
  std::vector<uint32_t> count(size_t{n} + 2, 0);
  for (const auto& e : events) ++count[e.position + 1];
  for (size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
  std::vector<Event> sorted(events.size());
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& e : events) {
      if ((e.signature == 0) == (pass == 0)) sorted[count[e.position]++] = e;
    }
  }
  out.run_events = sorted.size();
  const size_t rows = flat.size();
  std::vector<uint32_t> current(rows, 0);
  uint64_t fp[2] = {0, 0};
  auto contribution = [](uint32_t r, uint32_t g, int i) {
    return splitmix(((uint64_t{r} << 32) | g) ^ kSeeds[i]);
  };
  std::map<std::pair<uint64_t, uint64_t>, std::vector<uint32_t>> candidates;
  std::vector<std::vector<uint32_t>> stored;
  sweep(
      sorted, n,
      [&](const Event& e) {
        const uint32_t old = current[e.row];
        if (old == e.signature) return;
        for (int i = 0; i < 2; ++i) {
          if (old != 0) fp[i] ^= contribution(e.row, old, i);
          if (e.signature != 0) fp[i] ^= contribution(e.row, e.signature, i);
        }
        current[e.row] = e.signature;
      },
      [&](uint32_t begin, uint32_t end) {
        auto& list = candidates[{fp[0], fp[1]}];
        uint32_t cls = support::kDead;
        for (uint32_t c : list) {
          if (stored[c] == current) {
            cls = c;
            break;
          }
        }
        if (cls == support::kDead) {
          cls = static_cast<uint32_t>(stored.size());
          stored.push_back(current);
          list.push_back(cls);
          out.class_representatives.push_back(begin);
        }
        std::fill(out.token_classes.begin() + begin, out.token_classes.begin() + end, cls);
      });
  if (build_rows) {
    auto& cr = out.class_rows.emplace(rows, std::vector<uint32_t>(stored.size()));
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < stored.size(); ++c) cr[r][c] = stored[c][r];
    }
  }
}

void tree_sweep(const std::vector<Runs>& flat, uint32_t n, bool build_rows, CompactedRuns& out) {
  std::vector<Event> events = events_of(flat);
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.position != b.position) return a.position < b.position;
    if (a.row != b.row) return a.row < b.row;
    return (a.signature != 0) < (b.signature != 0);
  });
  out.run_events = events.size();
  const size_t rows = flat.size();
  size_t size = 1;
  while (size < rows) size *= 2;
  std::vector<uint32_t> tree(2 * size, 0);
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> pairs{{{0, 0}, 0}};
  std::unordered_map<uint32_t, uint32_t> leaves{{0, 0}};
  uint32_t next_id = 1;
  std::unordered_map<uint32_t, uint32_t> class_of_root;
  sweep(
      events, n,
      [&](const Event& e) {
        auto [lit, lfresh] = leaves.try_emplace(e.signature, next_id);
        if (lfresh) ++next_id;
        size_t v = size + e.row;
        tree[v] = lit->second;
        while (v > 1) {
          v /= 2;
          auto [pit, pfresh] = pairs.try_emplace({tree[2 * v], tree[2 * v + 1]}, next_id);
          if (pfresh) ++next_id;
          if (tree[v] == pit->second) break;
          tree[v] = pit->second;
        }
      },
      [&](uint32_t begin, uint32_t end) {
        const uint32_t root = size == 1 ? tree[1] : tree[1];
        auto [it, fresh] = class_of_root.try_emplace(root, static_cast<uint32_t>(out.class_representatives.size()));
        if (fresh) out.class_representatives.push_back(begin);
        std::fill(out.token_classes.begin() + begin, out.token_classes.begin() + end, it->second);
      });
  if (build_rows) {
    const size_t k = out.class_representatives.size();
    auto& cr = out.class_rows.emplace(rows, std::vector<uint32_t>(k, 0));
    std::vector<std::pair<uint32_t, uint32_t>> reps;
    for (uint32_t c = 0; c < k; ++c) reps.emplace_back(out.class_representatives[c], c);
    std::sort(reps.begin(), reps.end());
    for (size_t r = 0; r < rows; ++r) {
      size_t j = 0;
      for (const auto& [t, c] : reps) {
        while (j < flat[r].size() && flat[r][j].end <= t) ++j;
        cr[r][c] = j < flat[r].size() && flat[r][j].start <= t ? flat[r][j].signature : 0;
      }
    }
  }
}

}  // namespace

CompactedRuns finite_compact_runs(std::optional<uint32_t> root_token, const std::vector<std::vector<uint32_t>>& rows,
                                  const std::vector<Profile>& profiles, uint32_t token_count, bool build_rows) {
  CompactedRuns out;
  const std::vector<Runs> flat = flatten_rows(root_token, rows, profiles, token_count, out.referenced_runs);
  out.token_classes.assign(token_count, 0);
  const uint64_t cells = rows.size() != 0 && token_count > UINT64_MAX / rows.size()
                             ? UINT64_MAX
                             : uint64_t{rows.size()} * token_count;
  if (cells <= util::switches::l1_finite_dense_compact_max_cells() &&
      !util::switches::disable_l1_finite_dense_compact()) {
    dense_method(flat, token_count, build_rows, out);
  } else if (!util::switches::l1_finite_exact_fingerprint_sweep()) {
    tree_sweep(flat, token_count, build_rows, out);
  } else {
    fingerprint_sweep(flat, token_count, build_rows, out);
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::l1::projected
