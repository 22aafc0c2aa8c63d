#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/literal_row_quotient.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include <absl/container/flat_hash_map.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {
namespace {

constexpr uint64_t kRowSeed = 0x165667b19e379f9bull;
constexpr uint64_t kRowMultiplier = 0x9e3779b97f4a7c15ull;

struct OutputKey {
  bool dead_end;
  const GroupList* finalizers;
  const GroupList* futures;
  bool operator==(const OutputKey& o) const {
    return dead_end == o.dead_end && *finalizers == *o.finalizers && *futures == *o.futures;
  }
  template <typename H>
  friend H AbslHashValue(H h, const OutputKey& k) {
    h = H::combine(std::move(h), k.dead_end, k.finalizers->size(), k.futures->size());
    for (uint64_t g : *k.finalizers) h = H::combine(std::move(h), g);
    for (uint64_t g : *k.futures) h = H::combine(std::move(h), g);
    return h;
  }
};

// Sorts the states by (label, hash, id) and numbers runs of equal rows;
// `row_value(state, i)` is the i-th value of a state's row.
template <typename RowValue>
std::vector<uint32_t> classes_of_equal_rows(size_t n, std::span<const uint32_t> label,
                                            std::span<const uint64_t> hash, size_t row_len,
                                            const RowValue& row_value) {
  std::vector<uint32_t> order(n);
  for (size_t s = 0; s < n; ++s) order[s] = static_cast<uint32_t>(s);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::tie(label[a], hash[a], a) < std::tie(label[b], hash[b], b);
  });
  std::vector<uint32_t> cls(n, 0);
  uint32_t next = 0;
  for (size_t i = 1; i < n; ++i) {
    const uint32_t a = order[i - 1];
    const uint32_t b = order[i];
    bool same = label[a] == label[b] && hash[a] == hash[b];
    for (size_t c = 0; same && c < row_len; ++c) same = row_value(a, c) == row_value(b, c);
    if (!same) ++next;
    cls[b] = next;
  }
  return cls;
}

}  // namespace

std::optional<LiteralRowQuotient> exact_literal_state_row_quotient(const Dfa& dfa,
                                                                   std::span<const uint8_t> active_byte_classes,
                                                                   bool profile) {
  const auto total_start = std::chrono::steady_clock::now();
  const size_t n = dfa.num_states;
  if (n == 0 || n >= (size_t{1} << 32)) return std::nullopt;
  const size_t byte_classes = static_cast<size_t>(*std::max_element(dfa.byte_class.begin(), dfa.byte_class.end())) + 1;
  if (active_byte_classes.size() != byte_classes) return std::nullopt;
  if (!dfa.transitions_by_class || dfa.transitions_by_class->size() < byte_classes * n ||
      dfa.finalizers.size() < n || dfa.possible_future_group_ids.size() < n || dfa.dead_end.size() < n) {
    invariant::fail_internal_invariant("literal row quotient: analysis DFA tables are shorter than its state count");
  }
  std::vector<size_t> active;
  for (size_t c = 0; c < byte_classes; ++c) {
    if (active_byte_classes[c]) active.push_back(c);
  }

  const auto labels_start = std::chrono::steady_clock::now();
  std::vector<uint32_t> label(n);
  absl::flat_hash_map<OutputKey, uint32_t> label_of;
  label_of.reserve(std::min<size_t>(n, 0x4000));
  for (size_t s = 0; s < n; ++s) {
    const OutputKey key{dfa.dead_end[s] != 0, &dfa.finalizers[s], &dfa.possible_future_group_ids[s]};
    label[s] = label_of.try_emplace(key, static_cast<uint32_t>(label_of.size())).first->second;
  }
  const double labels_ms = util::elapsed_ms(labels_start);

  const auto refine_start = std::chrono::steady_clock::now();
  const std::vector<uint32_t>& table = *dfa.transitions_by_class;
  // A dead end's row is all "no transition", whatever its table says.
  auto literal = [&](uint32_t s, size_t i) -> uint32_t {
    return dfa.dead_end[s] != 0 ? kNoTransition : table[active[i] * n + s];
  };
  std::vector<uint64_t> hash(n);
  auto hash_rows = [&](const auto& value) {
    for (size_t s = 0; s < n; ++s) {
      uint64_t h = kRowSeed * kRowMultiplier + label[s];
      for (size_t i = 0; i < active.size(); ++i) h = h * kRowMultiplier + value(static_cast<uint32_t>(s), i);
      hash[s] = h;
    }
  };
  hash_rows(literal);
  std::vector<uint32_t> cls = classes_of_equal_rows(n, label, hash, active.size(), literal);
  const size_t literal_classes = static_cast<size_t>(*std::max_element(cls.begin(), cls.end())) + 1;

  // Unset or unparsable runs the round; only an explicit 0 skips it.
  const std::optional<uint64_t> rounds = util::switches::vocab_literal_row_coarsening_rounds();
  size_t coarsening_rounds = 0;
  if (!rounds || *rounds != 0) {
    const std::vector<uint32_t> literal_cls = cls;
    auto mapped = [&](uint32_t s, size_t i) -> uint32_t {
      const uint32_t t = literal(s, i);
      return t == kNoTransition ? kNoTransition : literal_cls[t];
    };
    hash_rows(mapped);
    cls = classes_of_equal_rows(n, label, hash, active.size(), mapped);
    coarsening_rounds = 1;
  }
  const double refine_ms = util::elapsed_ms(refine_start);

  LiteralRowQuotient out;
  const size_t classes = static_cast<size_t>(*std::max_element(cls.begin(), cls.end())) + 1;
  // Renumber in order of smallest member so ids are dense and the
  // representative of class k is its smallest state.
  std::vector<uint32_t> renumber(classes, UINT32_MAX);
  out.class_of_state.resize(n);
  for (size_t s = 0; s < n; ++s) {
    uint32_t& id = renumber[cls[s]];
    if (id == UINT32_MAX) {
      id = static_cast<uint32_t>(out.representative.size());
      out.representative.push_back(s);
    }
    out.class_of_state[s] = id;
  }
  if (profile) {
    util::ProfileLine("vocab_literal_row_quotient_detail")
        .kv("states", n)
        .kv("output_labels", label_of.size())
        .kv("byte_classes", byte_classes)
        .kv("active_byte_classes", active.size())
        .kv("literal_classes", literal_classes)
        .kv("classes", classes)
        .kv("coarsening_rounds", coarsening_rounds)
        .ms("labels_ms", labels_ms)
        .ms("refine_ms", refine_ms)
        .ms("total_ms", util::elapsed_ms(total_start))
        .emit();
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::equivalence::fast
