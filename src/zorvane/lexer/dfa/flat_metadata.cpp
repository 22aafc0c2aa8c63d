// Lexer DFAs built in one pass from flat arrays: the packed-artifact reader's
// offset-indexed metadata, the compiler's single-group flag sequences and the
// residual runtime's compact single-group form.
#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {
namespace {

// From this many states on, the per-state work may go to the pool.
constexpr size_t kParallelFlatMinStates = 16384;

// The slice [offsets[i], offsets[i+1]) of `values`; a broken offset array is
// a programming error and unwinds.
std::span<const uint32_t> slice(std::span<const uint32_t> offsets, std::span<const uint32_t> values,
                                size_t i, const char* what) {
  ZORVANE_ASSERT(i + 1 < offsets.size(), "index out of bounds: {} offsets has {} entries, state {}",
                 what, offsets.size(), i);
  const uint32_t begin = offsets[i];
  const uint32_t end = offsets[i + 1];
  ZORVANE_ASSERT(begin <= end && end <= values.size(),
                 "index out of bounds: {} slice {}..{} of {} values", what, begin, end,
                 values.size());
  return values.subspan(begin, end - begin);
}

template <class F>
void for_each_state(size_t n, bool parallel, F&& f) {
  if (parallel) {
    tbb::parallel_for(size_t{0}, n, [&](size_t i) { f(i); });
  } else {
    for (size_t i = 0; i < n; ++i) f(i);
  }
}

BitSet one_bit(bool value) {
  BitSet s(1);
  if (value) s.set(0);
  return s;
}

}  // namespace

DFA DFA::new_from_sparse_metadata(std::vector<U8Set> group_id_to_u8set,
                                  std::span<const uint32_t> epsilon_offsets,
                                  std::span<const uint32_t> epsilon_targets,
                                  std::span<const uint32_t> finalizer_offsets,
                                  std::span<const uint32_t> finalizer_group_ids,
                                  std::span<const uint32_t> future_offsets,
                                  std::span<const uint32_t> future_group_ids) {
  const size_t n = epsilon_offsets.empty() ? 0 : epsilon_offsets.size() - 1;
  const uint64_t groups = group_id_to_u8set.size();
  std::vector<DFAState> states(n);
  const bool parallel =
      n >= kParallelFlatMinStates && tbb::this_task_arena::max_concurrency() >= 2;
  for_each_state(n, parallel, [&](size_t i) {
    DFAState& s = states[i];
    s.finalizers = BitSet::from_sparse_u32(
        groups, slice(finalizer_offsets, finalizer_group_ids, i, "finalizer"));
    s.possible_future_group_ids =
        BitSet::from_sparse_u32(groups, slice(future_offsets, future_group_ids, i, "future"));
    auto eps = slice(epsilon_offsets, epsilon_targets, i, "epsilon");
    s.epsilon_targets.assign(eps.begin(), eps.end());
  });
  return DFA::from_parts(std::move(states), std::move(group_id_to_u8set));
}

DFA DFA::new_with_single_group_metadata(std::span<const bool> final_flags,
                                        std::span<const bool> future_flags, U8Set group_u8set) {
  if (final_flags.size() != future_flags.size()) {
    invariant::fail_internal_invariant(
        fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", final_flags.size(),
                    future_flags.size()));
  }
  const size_t n = final_flags.size();
  std::vector<DFAState> states(n);
  for_each_state(n, n >= kParallelFlatMinStates, [&](size_t i) {
    states[i].finalizers = one_bit(final_flags[i]);
    states[i].possible_future_group_ids = one_bit(future_flags[i]);
  });
  return DFA::from_parts(std::move(states), {group_u8set});
}

DFA DFA::new_with_single_group_metadata(const std::vector<bool>& final_flags,
                                        const std::vector<bool>& future_flags, U8Set group_u8set) {
  // Unpack the bit vectors into plain flags (std::vector<bool> has no span).
  std::unique_ptr<bool[]> finals(new bool[final_flags.size()]);
  std::unique_ptr<bool[]> futures(new bool[future_flags.size()]);
  for (size_t i = 0; i < final_flags.size(); ++i) finals[i] = final_flags[i];
  for (size_t i = 0; i < future_flags.size(); ++i) futures[i] = future_flags[i];
  return new_with_single_group_metadata(
      std::span<const bool>(finals.get(), final_flags.size()),
      std::span<const bool>(futures.get(), future_flags.size()), group_u8set);
}

std::optional<DFA> DFA::new_from_compact_single_group(
    size_t num_states, std::span<const uint32_t> row_offsets, std::span<const uint8_t> edge_bytes,
    std::span<const uint16_t> edge_targets, std::span<const uint64_t> final_words,
    std::span<const uint64_t> future_words, U8Set group_u8set) {
  const size_t n = num_states;
  const size_t edges = edge_bytes.size();
  if (row_offsets.empty() || n < 1 || n > 65535 || row_offsets.size() != n + 1 ||
      row_offsets.front() != 0 || row_offsets.back() != edges || edge_targets.size() != edges ||
      final_words.size() != future_words.size() || final_words.size() != (n + 63) / 64) {
    return std::nullopt;
  }
  std::vector<DFAState> states;
  states.reserve(n);
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t end = row_offsets[i + 1];
    if (start > end || end > edges) return std::nullopt;
    CharTransitions<uint32_t>::Entries row;
    row.reserve(end - start);
    for (size_t p = start; p < end; ++p) {
      const uint32_t target = edge_targets[p];
      if (target >= n) return std::nullopt;
      const uint8_t byte = edge_bytes[p];
      if (!row.empty() && byte <= row.back().first) return std::nullopt;
      row.emplace_back(byte, target);
    }
    DFAState state;
    state.transitions = CharTransitions<uint32_t>(std::move(row));
    state.finalizers = one_bit(((final_words[i / 64] >> (i % 64)) & 1) != 0);
    state.possible_future_group_ids = one_bit(((future_words[i / 64] >> (i % 64)) & 1) != 0);
    states.push_back(std::move(state));
    start = end;
  }
  return DFA::from_parts(std::move(states), {group_u8set});
}

}  // namespace zorvane::lexer
