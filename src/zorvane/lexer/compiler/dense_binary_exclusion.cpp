// Dense binary exclusion (see dense_binary_exclusion.hpp).
#include "zorvane/lexer/compiler/dense_binary_exclusion.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "zorvane/lexer/compiler/product_classes.hpp"
#include "zorvane/lexer/compiler/product_metadata.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {
namespace {
constexpr uint64_t kMaxPairCells = 40'000'000;
}  // namespace

std::optional<DFA> build_dense_binary_exclusion_dfa(const DFA& left, const DFA& right,
                                                    U8Set group_bytes) {
  using Clock = std::chrono::steady_clock;
  const uint64_t ls = left.num_states();
  const uint64_t rs = right.num_states();
  if (ls == 0 || rs == 0 || left.num_groups() != 1 || right.num_groups() != 1) return std::nullopt;
  if (left.has_epsilon_transitions() || right.has_epsilon_transitions()) return std::nullopt;
  if (rs >= (uint64_t{1} << 32)) return std::nullopt;
  uint64_t cells = 0;
  if (__builtin_mul_overflow(ls, rs + 1, &cells) || cells < 1 || cells > kMaxPairCells) {
    return std::nullopt;
  }
  const bool profile = util::switches::profile_tokenizer_timing();
  const auto total_start = Clock::now();

  auto phase = Clock::now();
  const DFA* both[] = {&left, &right};
  ByteEquivalenceClasses classes = compute_dfa_byte_equivalence_classes(both);
  ClassRows lrows = build_product_class_transitions_for_dfa(left, classes.byte_to_class);
  ClassRows rrows = build_product_class_transitions_for_dfa(right, classes.byte_to_class);
  const double class_ms = util::elapsed_ms(phase);

  const auto ldead = dfa_dead_state(left);
  const auto rdead = dfa_dead_state(right);

  auto one_group = [&](size_t states) {
    DFA d = DFA::new_(states);
    d.ensure_group_capacity(1);
    d.set_group_u8set(0, group_bytes);
    return d;
  };
  if (ldead && *ldead == 0) return one_group(1);

  const uint32_t gone = static_cast<uint32_t>(rs);
  const uint64_t width = rs + 1;
  phase = Clock::now();
  std::vector<uint32_t> table(cells, kNoProductState);
  const uint32_t start_right = rdead && *rdead == 0 ? gone : 0;
  table[start_right] = 0;
  std::vector<std::pair<uint32_t, uint32_t>> pairs{{0, start_right}};
  std::vector<uint32_t> row_offsets{0};
  std::vector<uint8_t> row_classes;
  std::vector<uint32_t> row_targets;
  std::vector<bool> accepting;

  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto [l, r] = pairs[i];
    if (l >= lrows.num_rows() || (r != gone && r >= rrows.num_rows())) return std::nullopt;
    const bool l_acc = left.states()[l].finalizers.contains(0);
    const bool r_acc = r != gone && right.states()[r].finalizers.contains(0);
    accepting.push_back(l_acc && !r_acc);
    auto rrow = r == gone ? std::span<const ClassEntry>() : rrows.row(r);
    size_t cursor = 0;
    for (const auto& [c, a] : lrows.row(l)) {
      if (a == kNoProductState || (ldead && a == *ldead)) continue;
      uint32_t rt = gone;
      if (r != gone) {
        while (cursor < rrow.size() && rrow[cursor].first < c) ++cursor;
        if (cursor < rrow.size() && rrow[cursor].first == c) {
          rt = rrow[cursor].second;
          if (rt == kNoProductState || (rdead && rt == *rdead)) rt = gone;
        }
      }
      const uint64_t cell = uint64_t{a} * width + rt;
      if (cell >= table.size()) return std::nullopt;
      if (table[cell] == kNoProductState) {
        if (pairs.size() >= UINT32_MAX) return std::nullopt;
        table[cell] = static_cast<uint32_t>(pairs.size());
        pairs.emplace_back(a, rt);
      }
      row_classes.push_back(c);
      row_targets.push_back(table[cell]);
    }
    if (row_targets.size() > UINT32_MAX) return std::nullopt;
    row_offsets.push_back(static_cast<uint32_t>(row_targets.size()));
  }
  const double construct_ms = util::elapsed_ms(phase);

  phase = Clock::now();
  const size_t np = pairs.size();
  std::unique_ptr<bool[]> acc(new bool[np]);
  for (size_t i = 0; i < np; ++i) acc[i] = accepting[i];
  std::vector<bool> live = compute_single_group_futures_from_class_graph_csr(
      std::span<const bool>(acc.get(), np), row_offsets, row_targets, 0);
  const double future_ms = util::elapsed_ms(phase);

  DFA out = one_group(np);
  phase = Clock::now();
  {
    auto& states = out.states_mut();
    for (size_t i = 0; i < np; ++i) {
      BitSet fin(1);
      BitSet fut(1);
      if (accepting[i]) fin.set(0);
      if (live[i]) fut.set(0);
      states[i].finalizers = std::move(fin);
      states[i].possible_future_group_ids = std::move(fut);
      CharTransitions<uint32_t>::Entries entries;
      for (uint32_t k = row_offsets[i]; k < row_offsets[i + 1]; ++k) {
        for (uint8_t b : classes.class_members[row_classes[k]]) {
          entries.emplace_back(b, row_targets[k]);
        }
      }
      if (entries.size() > 1) {
        std::sort(entries.begin(), entries.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
      }
      states[i].transitions = CharTransitions<uint32_t>(std::move(entries));
    }
  }
  const double expand_ms = util::elapsed_ms(phase);

  if (profile) {
    util::ProfileLine("tokenizer")
        .kv("dense_binary_exclusion left_states", ls)
        .kv("right_states", rs)
        .kv("pair_cells", cells)
        .kv("reachable_states", np)
        .kv("classes", classes.num_classes())
        .ms("class_ms", class_ms)
        .ms("construct_ms", construct_ms)
        .ms("future_ms", future_ms)
        .ms("expand_ms", expand_ms)
        .ms("total_ms", util::elapsed_ms(total_start))
        .emit();
  }
  return out;
}

}  // namespace zorvane::lexer
