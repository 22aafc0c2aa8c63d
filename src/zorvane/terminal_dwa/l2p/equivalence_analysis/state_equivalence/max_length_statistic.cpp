#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length_statistic.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <numeric>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::terminal_dwa::state_equivalence::max_length {
namespace {

template <class F>
void parallel_states(size_t n, F&& f) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t s = r.begin(); s < r.end(); ++s) f(s);
  });
}

bool passes(equivalence::TerminalMask* mask, uint64_t t) {
  return mask == nullptr || (t < mask->size() && (*mask)[t]);
}

uint64_t mix64(uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ull;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebull;
  z ^= z >> 31;
  return z;
}

}  // namespace

std::shared_ptr<const MaxLengthStatistic> cached_statistic(const vocab::Vocab& vocab) {
  if (auto hit = vocab.vocab_derived_cache_get_internal<MaxLengthStatistic>()) return hit;
  auto built = std::make_shared<MaxLengthStatistic>();
  for (const auto& e : vocab.entries()) {
    for (uint8_t b : e.bytes) built->presence[b] = true;
    built->max_token_len = std::max<uint64_t>(built->max_token_len, e.bytes.size());
  }
  vocab.vocab_derived_cache_set_internal(built);
  return built;
}

ByteClasses compute_byte_classes(const lexer::Tokenizer& tokenizer) {
  const uint32_t n = tokenizer.num_states();
  std::vector<uint32_t> table(size_t{n} * 256, equivalence::kNone);
  for (uint32_t s = 0; s < n; ++s) {
    auto it = tokenizer.transitions_from(s);
    while (auto p = it.next()) table[size_t{s} * 256 + p->first] = p->second;
  }
  std::array<uint64_t, 256> hashes{};
  for (size_t s = 0; s < n; ++s) {
    for (size_t b = 0; b < 256; ++b) hashes[b] = hashes[b] * 0x517cc1b727220a95ull + table[s * 256 + b];
  }
  ByteClasses out{};
  equivalence::byte_classes_from_column_hashes(out, table, n, hashes);
  return out;
}

std::vector<uint8_t> active_byte_representatives(const Presence* presence, const ByteClasses* byte_classes) {
  std::vector<uint8_t> out;
  auto relevant = [&](int b) { return presence == nullptr || (*presence)[b]; };
  if (byte_classes == nullptr) {
    for (int b = 0; b < 256; ++b) {
      if (relevant(b)) out.push_back(static_cast<uint8_t>(b));
    }
    return out;
  }
  const uint8_t m = *std::max_element(byte_classes->begin(), byte_classes->end());
  std::vector<int> rep(size_t{m} + 1, -1);
  for (int b = 0; b < 256; ++b) {
    if (relevant(b) && rep[(*byte_classes)[b]] < 0) rep[(*byte_classes)[b]] = b;
  }
  for (int r : rep) {
    if (r >= 0) out.push_back(static_cast<uint8_t>(r));
  }
  return out;
}

StateKeys build_state_keys(const lexer::Tokenizer& tokenizer, equivalence::TerminalMask* mask) {
  const uint32_t n = tokenizer.num_states();
  StateKeys k;
  k.finalizers.resize(n);
  k.futures.resize(n);
  k.has_transition.resize(n);
  parallel_states(n, [&](size_t s) {
    const auto st = static_cast<uint32_t>(s);
    for (uint32_t t : tokenizer.matched_terminals_iter(st)) {
      if (passes(mask, t)) k.finalizers[s].push_back(t);
    }
    for (uint32_t t : tokenizer.possible_future_terminals_iter(st)) {
      if (passes(mask, t)) k.futures[s].push_back(t);
    }
    auto it = tokenizer.transitions_from(st);
    k.has_transition[s] = it.next().has_value() ? 1 : 0;
  });
  return k;
}

StateKeys build_state_keys(const equivalence::TokenizerView& view, equivalence::TerminalMask* mask) {
  const uint32_t n = view.num_states();
  StateKeys k;
  k.finalizers.resize(n);
  k.futures.resize(n);
  k.has_transition.resize(n);
  parallel_states(n, [&](size_t s) {
    for (uint64_t t : view.states[s].matched_groups) {
      if (passes(mask, t)) k.finalizers[s].push_back(static_cast<uint32_t>(t));
    }
    for (uint64_t t : view.states[s].future_groups) {
      if (passes(mask, t)) k.futures[s].push_back(static_cast<uint32_t>(t));
    }
    const uint32_t* row = view.transitions->data() + s * 256;
    k.has_transition[s] = std::any_of(row, row + 256, [](uint32_t t) { return t != equivalence::kNone; }) ? 1 : 0;
  });
  return k;
}

Labels build_initial_label_partition(const StateKeys& keys) {
  const size_t n = keys.size();
  Labels out;
  out.labels.assign(n, 0);
  if (n == 0) return out;
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  auto same = [&](uint32_t a, uint32_t b) {
    return keys.finalizers[a] == keys.finalizers[b] && keys.futures[a] == keys.futures[b] &&
           keys.has_transition[a] == keys.has_transition[b];
  };
  tbb::parallel_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (keys.finalizers[a] != keys.finalizers[b]) return keys.finalizers[a] < keys.finalizers[b];
    if (keys.futures[a] != keys.futures[b]) return keys.futures[a] < keys.futures[b];
    if (keys.has_transition[a] != keys.has_transition[b]) return keys.has_transition[a] < keys.has_transition[b];
    return a < b;
  });
  uint32_t label = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && !same(order[i - 1], order[i])) {
      if (label == 0xFFFFFFFFu) invariant::fail_internal_invariant("initial label id exceeds u32::MAX");
      ++label;
    }
    out.labels[order[i]] = label;
  }
  out.count = label + 1;
  return out;
}

std::vector<uint32_t> build_active_transition_table(std::span<const uint32_t> flat, size_t n,
                                                    std::span<const uint8_t> active_bytes) {
  const size_t a = active_bytes.size();
  std::vector<uint32_t> out(n * a);
  parallel_states(n, [&](size_t s) {
    for (size_t j = 0; j < a; ++j) out[s * a + j] = flat[s * 256 + active_bytes[j]];
  });
  return out;
}

std::vector<uint32_t> build_active_transition_table(const lexer::Tokenizer& tokenizer,
                                                    std::span<const uint8_t> active_bytes) {
  const size_t n = tokenizer.num_states();
  const size_t a = active_bytes.size();
  std::vector<uint32_t> out(n * a);
  parallel_states(n, [&](size_t s) {
    for (size_t j = 0; j < a; ++j) out[s * a + j] = tokenizer.get_transition(static_cast<uint32_t>(s), active_bytes[j]);
  });
  return out;
}

uint64_t signature_hash(std::span<const uint32_t> signature) {
  uint64_t h = mix64(uint64_t{signature.size()} ^ 0x9e3779b97f4a7c15ull);
  for (uint32_t x : signature) h = mix64(h ^ (uint64_t{x} - 0x5db4512b69c11bf9ull));
  return h;
}

Labels refine_once_sorted(std::span<const uint32_t> initial, std::span<const uint32_t> current,
                          std::span<const uint32_t> table, size_t active) {
  const size_t n = initial.size();
  const size_t width = active + 1;
  std::vector<uint32_t> sig(n * width);
  std::vector<uint64_t> hash(n);
  parallel_states(n, [&](size_t s) {
    uint32_t* row = sig.data() + s * width;
    row[0] = initial[s];
    for (size_t j = 0; j < active; ++j) {
      const uint32_t t = table[s * active + j];
      row[j + 1] = t == equivalence::kNone ? equivalence::kNone : current[t];
    }
    hash[s] = signature_hash({row, width});
  });
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  auto sig_of = [&](uint32_t s) { return std::span<const uint32_t>(sig.data() + size_t{s} * width, width); };
  tbb::parallel_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (hash[a] != hash[b]) return hash[a] < hash[b];
    const auto sa = sig_of(a), sb = sig_of(b);
    const auto c = std::lexicographical_compare_three_way(sa.begin(), sa.end(), sb.begin(), sb.end());
    return c != 0 ? c < 0 : a < b;
  });
  Labels out;
  out.labels.assign(n, 0);
  uint32_t label = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) {
      const uint32_t p = order[i - 1], s = order[i];
      const auto sp = sig_of(p), ss = sig_of(s);
      if (hash[p] != hash[s] || !std::equal(sp.begin(), sp.end(), ss.begin())) {
        if (label == 0xFFFFFFFFu) invariant::fail_internal_invariant("partition block id exceeds u32::MAX");
        ++label;
      }
    }
    out.labels[order[i]] = label;
  }
  out.count = n == 0 ? 0 : label + 1;
  return out;
}

bool same_partition(std::span<const uint32_t> old_labels, uint32_t old_count, std::span<const uint32_t> new_labels,
                    uint32_t new_count) {
  if (old_count != new_count || old_labels.size() != new_labels.size()) return false;
  std::vector<uint32_t> fwd(old_count, equivalence::kNone), back(new_count, equivalence::kNone);
  for (size_t i = 0; i < old_labels.size(); ++i) {
    const uint32_t a = old_labels[i], b = new_labels[i];
    if (a >= old_count || b >= new_count) return false;
    if (fwd[a] == equivalence::kNone) fwd[a] = b;
    if (back[b] == equivalence::kNone) back[b] = a;
    if (fwd[a] != b || back[b] != a) return false;
  }
  return true;
}

std::vector<uint32_t> build_subset_mapping(std::span<const uint32_t> query_states, std::span<const uint32_t> labels) {
  std::vector<uint32_t> rep;
  for (size_t s = 0; s < labels.size(); ++s) {
    if (labels[s] >= rep.size()) rep.resize(size_t{labels[s]} + 1, equivalence::kNone);
    if (rep[labels[s]] == equivalence::kNone) rep[labels[s]] = static_cast<uint32_t>(s);
  }
  std::vector<uint32_t> out;
  out.reserve(query_states.size());
  for (uint32_t q : query_states) {
    if (q >= labels.size()) invariant::fail_internal_invariant("query state out of range");
    out.push_back(rep[labels[q]]);
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::state_equivalence::max_length
