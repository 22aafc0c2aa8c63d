// The vocabulary's max-length statistic (which byte values occur in tokens,
// and the longest token's length), the lexer's byte classes, the active byte
// representatives, and the refinement steps the max-length refinements share:
// the initial partition by observation, one sorting refinement iteration,
// the partition comparison and the subset mapping.
//
// The steps work on per-state lists handed in by the caller, so the raw
// tokenizer and the flat views use one implementation. Labels are dense u32
// from 0. Label builds, signature fills and sorts run on the data-parallel
// pool; every worker writes only its own states, so results do not depend on
// scheduling.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::state_equivalence::max_length {

using ByteClasses = std::array<uint8_t, 256>;
using Presence = std::array<bool, 256>;

struct MaxLengthStatistic {
  Presence presence{};  // byte occurs in some token
  uint64_t max_token_len = 0;
};

// Built once per vocabulary family and kept in its derived-data cache.
std::shared_ptr<const MaxLengthStatistic> cached_statistic(const vocab::Vocab& vocab);

// Two bytes share a class exactly when every raw state has the same target
// on both.
ByteClasses compute_byte_classes(const lexer::Tokenizer& tokenizer);

// One byte per class holding a relevant byte (its smallest), in class order;
// without classes every relevant byte ascending; without presence every
// byte is relevant.
std::vector<uint8_t> active_byte_representatives(const Presence* presence, const ByteClasses* byte_classes);

// Per-state observation keys: matched terminals, possible-future terminals
// (both ascending, filtered by the optional mask) and whether the state has
// any outgoing byte transition.
struct StateKeys {
  std::vector<std::vector<uint32_t>> finalizers;
  std::vector<std::vector<uint32_t>> futures;
  std::vector<uint8_t> has_transition;
  size_t size() const { return finalizers.size(); }
};
StateKeys build_state_keys(const lexer::Tokenizer& tokenizer, equivalence::TerminalMask* active_terminals);
StateKeys build_state_keys(const equivalence::TokenizerView& view, equivalence::TerminalMask* active_terminals);

struct Labels {
  std::vector<uint32_t> labels;
  uint32_t count = 0;
};

// States sorted by (finalizers, futures, transition flag, id); equal keys
// share a label.
Labels build_initial_label_partition(const StateKeys& keys);

// Target of state s on active byte j: table[s * active + j], kNone if none.
std::vector<uint32_t> build_active_transition_table(std::span<const uint32_t> flat, size_t n,
                                                    std::span<const uint8_t> active_bytes);
std::vector<uint32_t> build_active_transition_table(const lexer::Tokenizer& tokenizer,
                                                    std::span<const uint8_t> active_bytes);

// Seeded by the signature length, one mix per entry.
uint64_t signature_hash(std::span<const uint32_t> signature);

// One iteration: signature = initial label, then the current label of each
// active-byte target; states sorted by (hash, signature, id) and labelled by
// distinct signature in that order.
Labels refine_once_sorted(std::span<const uint32_t> initial, std::span<const uint32_t> current,
                          std::span<const uint32_t> active_table, size_t active);

bool same_partition(std::span<const uint32_t> old_labels, uint32_t old_count, std::span<const uint32_t> new_labels,
                    uint32_t new_count);

// For each query state, the smallest state carrying its label.
std::vector<uint32_t> build_subset_mapping(std::span<const uint32_t> query_states, std::span<const uint32_t> labels);

}  // namespace zorvane::terminal_dwa::state_equivalence::max_length
