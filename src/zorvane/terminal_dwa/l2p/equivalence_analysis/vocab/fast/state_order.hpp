// Order of the analysis states, and batch and group sizes of the token-class
// analysis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {

struct Dfa;

// The analysis states, most diverse transition row first; equal diversity in
// ascending state id.
std::vector<size_t> states_by_transition_diversity(const Dfa& dfa, std::span<const size_t> states);
// The same order over a flat table (256 targets per state), counting the
// distinct targets on the bytes of `bytes` only.
std::vector<size_t> raw_states_by_transition_diversity(std::span<const uint32_t> transitions,
                                                       const lexer::U8Set& bytes,
                                                       std::span<const size_t> states);

bool diversity_state_order_enabled();
bool vocab_ungrouped_batch();

size_t vocab_state_group_size(size_t batch_len, size_t num_groups);
size_t default_vocab_batch_size(size_t num_states, size_t num_groups, size_t num_tokens);
std::optional<size_t> vocab_batch_size_override();
std::optional<size_t> vocab_parallel_state_batch_size();
size_t vocab_sequential_trie_work_max();

// Threads of the data-parallel pool the caller runs in.
size_t data_parallel_threads();

}  // namespace zorvane::terminal_dwa::equivalence::fast
