#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state/max_length.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <unordered_map>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::state::max_length {

namespace se = state_equivalence::max_length;
using equivalence::kNone;

// ---- Environment switches ----
RefineMode parse_refine_mode(const char* value) {
  if (value == nullptr) return RefineMode::Auto;
  std::string v(util::trim_ascii(value));
  for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (v == "sorted") return RefineMode::Sorted;
  if (v == "interned") return RefineMode::Interned;
  return RefineMode::Auto;
}

RefineMode refine_mode() {
  static const RefineMode mode = [] {
    const auto v = util::switches::max_length_refine_mode();
    return parse_refine_mode(v ? v->c_str() : nullptr);
  }();
  return mode;
}

bool singleton_pruning_enabled() { return util::switches::max_length_singleton_pruning(); }

bool profile_compile_enabled() {
  return util::switches::profile_compile() || util::switches::profile_compile_summary();
}

namespace {

using Clock = std::chrono::steady_clock;
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

bool want_sorting(RefineMode mode, size_t n, size_t active) {
  if (mode == RefineMode::Sorted) return true;
  if (mode == RefineMode::Interned) return false;
  return active > 57 || (n <= 16384 && active < 17);
}

}  // namespace

Labels refine_once_interned(std::span<const uint32_t> initial, std::span<const uint32_t> current,
                            std::span<const uint32_t> table, size_t active) {
  const size_t n = initial.size();
  std::vector<uint64_t> hash(n);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    std::vector<uint32_t> sig(active + 1);
    for (size_t s = r.begin(); s < r.end(); ++s) {
      sig[0] = initial[s];
      for (size_t j = 0; j < active; ++j) {
        const uint32_t t = table[s * active + j];
        sig[j + 1] = t == kNone ? kNone : current[t];
      }
      hash[s] = se::signature_hash(sig);
    }
  });
  auto same = [&](size_t a, size_t b) {
    if (initial[a] != initial[b]) return false;
    for (size_t j = 0; j < active; ++j) {
      const uint32_t ta = table[a * active + j], tb = table[b * active + j];
      if ((ta == kNone) != (tb == kNone)) return false;
      if (ta != kNone && current[ta] != current[tb]) return false;
    }
    return true;
  };
  std::unordered_map<uint64_t, std::vector<std::pair<uint32_t, uint32_t>>> buckets;
  Labels out;
  out.labels.assign(n, 0);
  for (size_t s = 0; s < n; ++s) {
    auto& list = buckets[hash[s]];
    uint32_t label = kNone;
    for (auto [other, l] : list) {
      if (same(s, other)) {
        label = l;
        break;
      }
    }
    if (label == kNone) {
      if (out.count == kNone) invariant::fail_internal_invariant("partition block id exceeds u32::MAX");
      label = out.count++;
      list.push_back({static_cast<uint32_t>(s), label});
    }
    out.labels[s] = label;
  }
  return out;
}

Labels refine_once_sorted_monotone(std::span<const uint32_t> initial, std::span<const uint32_t> current,
                                   std::span<const uint32_t> class_sizes, std::span<const uint32_t> table,
                                   size_t active) {
  const size_t n = initial.size();
  const size_t width = active + 1;
  std::vector<uint32_t> sig(n * width);
  std::vector<uint64_t> hash(n, 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t s = r.begin(); s < r.end(); ++s) {
      if (class_sizes[current[s]] == 1) continue;
      uint32_t* row = sig.data() + s * width;
      row[0] = initial[s];
      for (size_t j = 0; j < active; ++j) {
        const uint32_t t = table[s * active + j];
        row[j + 1] = t == kNone ? kNone : current[t];
      }
      hash[s] = se::signature_hash({row, width});
    }
  });
  std::vector<uint32_t> shared;
  Labels out;
  out.labels.assign(n, 0);
  for (uint32_t s = 0; s < n; ++s) {
    if (class_sizes[current[s]] == 1) {
      out.labels[s] = out.count++;
    } else {
      shared.push_back(s);
    }
  }
  auto sig_of = [&](uint32_t s) { return std::span<const uint32_t>(sig.data() + size_t{s} * width, width); };
  auto key_less = [&](uint32_t a, uint32_t b) {
    if (current[a] != current[b]) return current[a] < current[b];
    if (hash[a] != hash[b]) return hash[a] < hash[b];
    const auto c = std::lexicographical_compare_three_way(sig_of(a).begin(), sig_of(a).end(), sig_of(b).begin(),
                                                          sig_of(b).end());
    return c != 0 ? c < 0 : a < b;
  };
  tbb::parallel_sort(shared.begin(), shared.end(), key_less);
  for (size_t i = 0; i < shared.size(); ++i) {
    const uint32_t s = shared[i];
    if (i > 0) {
      const uint32_t p = shared[i - 1];
      const auto sp = sig_of(p), ss = sig_of(s);
      if (current[p] == current[s] && hash[p] == hash[s] && std::equal(sp.begin(), sp.end(), ss.begin())) {
        out.labels[s] = out.labels[p];
        continue;
      }
    }
    out.labels[s] = out.count++;
  }
  return out;
}

FullCanonicalMapping build_full_canonical_mapping(std::span<const uint32_t> labels, uint32_t label_count) {
  FullCanonicalMapping m;
  m.class_sizes.assign(label_count, 0);
  std::vector<uint32_t> first(label_count, kNone);
  m.canonical.resize(labels.size());
  for (uint32_t s = 0; s < labels.size(); ++s) {
    const uint32_t l = labels[s];
    if (l >= label_count) invariant::fail_internal_invariant("label out of range");
    ++m.class_sizes[l];
    if (first[l] == kNone) first[l] = s;
    m.canonical[s] = first[l];
  }
  for (uint32_t c : m.class_sizes) m.singletons += c == 1 ? 1 : 0;
  return m;
}

std::vector<size_t> find_state_equivalence_classes_kbounded(const equivalence::TokenizerView& view,
                                                            std::span<const uint32_t> query_states, uint64_t k,
                                                            equivalence::TerminalMask* active_terminals,
                                                            const Presence& relevant_bytes,
                                                            const ByteClasses& byte_classes,
                                                            std::string_view mode_label) {
  if (query_states.empty()) return {};
  const bool profile = profile_compile_enabled();
  const auto t0 = Clock::now();
  const std::vector<uint8_t> active = se::active_byte_representatives(&relevant_bytes, &byte_classes);
  const auto t1 = Clock::now();
  const uint32_t n = view.num_states();
  bool full = query_states.size() == n;
  for (size_t i = 0; full && i < query_states.size(); ++i) full = query_states[i] == i;
  for (uint32_t q : query_states) {
    if (q >= n) invariant::fail_internal_invariant("query state out of range");
  }
  Labels current;
  uint64_t iterations = 0;
  if (n > 0) {
    const Labels initial = se::build_initial_label_partition(se::build_state_keys(view, active_terminals));
    current = initial;
    if (!active.empty() && initial.count < n) {
      const auto table = se::build_active_transition_table(*view.transitions, n, active);
      const RefineMode mode = refine_mode();
      uint64_t run = 0;
      bool stopped = false;
      while (run < k) {
        const bool sorting = want_sorting(mode, n, active.size()) && (mode != RefineMode::Auto || full);
        Labels next = sorting ? se::refine_once_sorted(initial.labels, current.labels, table, active.size())
                              : refine_once_interned(initial.labels, current.labels, table, active.size());
        ++run;
        const bool same = se::same_partition(current.labels, current.count, next.labels, next.count);
        current = std::move(next);
        if (same || current.count == n) {
          stopped = true;
          break;
        }
      }
      iterations = stopped ? run : k;
    }
  }
  const auto t2 = Clock::now();
  // Smallest query state of each label.
  std::vector<std::tuple<uint32_t, uint32_t, size_t>> triples(query_states.size());
  for (size_t i = 0; i < query_states.size(); ++i) {
    triples[i] = {current.labels[query_states[i]], query_states[i], i};
  }
  tbb::parallel_sort(triples.begin(), triples.end());
  std::vector<size_t> out(query_states.size());
  uint32_t reps = 0;
  for (size_t i = 0; i < triples.size();) {
    const uint32_t label = std::get<0>(triples[i]);
    const uint32_t rep = std::get<1>(triples[i]);
    ++reps;
    for (; i < triples.size() && std::get<0>(triples[i]) == label; ++i) out[std::get<2>(triples[i])] = rep;
  }
  const auto t3 = Clock::now();
  if (profile) {
    std::fprintf(stderr,
                 "[zorvane/profile][max_length_equiv] mode=%.*s query_states=%zu dfa_states=%u k=%llu "
                 "active_bytes=%zu full_state_query=%s iterations=%llu reps=%u active_bytes_ms=%.3f "
                 "compute_ms=%.3f mapping_ms=%.3f total_ms=%.3f\n",
                 static_cast<int>(mode_label.size()), mode_label.data(), query_states.size(), n,
                 static_cast<unsigned long long>(k), active.size(), full ? "true" : "false",
                 static_cast<unsigned long long>(iterations), reps, ms_between(t0, t1), ms_between(t1, t2),
                 ms_between(t2, t3), ms_between(t0, t3));
  }
  return out;
}

std::vector<CanonicalMap> find_canonical_state_maps_by_depth_from_labels(const equivalence::TokenizerView& view,
                                                                         uint64_t max_depth,
                                                                         std::span<const uint32_t> initial_labels,
                                                                         const Presence& relevant_bytes,
                                                                         const ByteClasses& byte_classes) {
  const bool pruning = singleton_pruning_enabled();
  const uint32_t n = view.num_states();
  if (initial_labels.size() != n) {
    invariant::fail_internal_invariant("initial labels must give one label per view state");
  }
  if (n == 0) return {std::make_shared<const std::vector<uint32_t>>()};
  const std::vector<uint8_t> active = se::active_byte_representatives(&relevant_bytes, &byte_classes);
  const uint32_t initial_count = *std::max_element(initial_labels.begin(), initial_labels.end()) + 1;
  FullCanonicalMapping mapping = build_full_canonical_mapping(initial_labels, initial_count);
  std::vector<CanonicalMap> out;
  out.push_back(std::make_shared<const std::vector<uint32_t>>(mapping.canonical));
  auto fill_rest = [&] {
    while (out.size() < max_depth + 1) out.push_back(out.back());
  };
  if (n == initial_count || active.empty()) {
    fill_rest();
    return out;
  }
  const auto table = se::build_active_transition_table(*view.transitions, n, active);
  const RefineMode mode = refine_mode();
  std::vector<uint32_t> initial(initial_labels.begin(), initial_labels.end());
  Labels current{initial, initial_count};
  for (uint64_t d = 1; d <= max_depth; ++d) {
    Labels next;
    if (want_sorting(mode, n, active.size())) {
      const bool monotone = pruning && n >= 20000 && mapping.singletons >= 4096 && mapping.singletons * 8 >= n;
      next = monotone ? refine_once_sorted_monotone(initial, current.labels, mapping.class_sizes, table, active.size())
                      : se::refine_once_sorted(initial, current.labels, table, active.size());
    } else {
      next = refine_once_interned(initial, current.labels, table, active.size());
    }
    const bool same = se::same_partition(current.labels, current.count, next.labels, next.count);
    mapping = build_full_canonical_mapping(next.labels, next.count);
    out.push_back(same ? out.back() : std::make_shared<const std::vector<uint32_t>>(mapping.canonical));
    current = std::move(next);
    if (same || current.count == n) {
      fill_rest();
      return out;
    }
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::state::max_length
