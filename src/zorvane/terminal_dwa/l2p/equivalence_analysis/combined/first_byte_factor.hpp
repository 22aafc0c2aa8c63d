// Token classes found bucket by bucket of first byte. Every token of a
// bucket leaves a source state through the same first transition, so two
// source states whose transitions on that byte meet in one view state cannot
// be told apart by any token of the bucket: a bucket is analysed from one
// source state per distinct first-byte target only. A final pass over one
// token per preliminary class, from all states, merges classes across
// buckets. The classes equal those of one plain pass over all tokens and
// states (the strict reference of the epsilon road checks exactly that).
//
// Switch: ZORVANE_L2P_FIRST_BYTE_VOCAB_FACTOR_MIN_BUCKET_TOKENS (per call,
// untrimmed decimal, optional '+'; below 2, unset or unparsable: 2).
// The buckets run on the current data-parallel pool; results are combined in
// bucket order, so they do not depend on the number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/disallowed_follows/disallowed_follows.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/shared/class_expansion.hpp"

namespace zorvane::terminal_dwa::equivalence {

struct FirstByteFactorReport {
  std::optional<VocabClassSet> classes;  // absent: the factoring does not apply or merges nothing
  size_t buckets = 0;
  size_t factored_buckets = 0;
  size_t min_bucket_tokens = 2;
  size_t source_state_buckets_before = 0;
  size_t source_state_buckets_after = 0;
  size_t preliminary_classes = 0;
  size_t final_classes = 0;
  double bucket_ms = 0;
  double final_ms = 0;
  double dfa_build_ms = 0;
  double total_ms = 0;
};

size_t first_byte_vocab_factor_min_bucket_tokens();

FirstByteFactorReport first_byte_factored_vocab_classes(std::span<const std::string_view> tokens,
                                                        std::span<const size_t> states, const TokenizerView& view,
                                                        const DisallowedFollows& disallowed_follows,
                                                        const std::array<uint8_t, 256>& byte_classes);

// For state ordering: the number of distinct targets (kNone counts) of each
// state on the bytes of `bytes`, in the given order.
std::vector<std::pair<size_t, size_t>> transition_diversity(const TokenizerView& view,
                                                            std::span<const size_t> states,
                                                            std::span<const uint8_t> bytes);

// Partition selectors of the L2P switches.
// Unset, empty, "0" or "false" (trimmed, any case): false; else true.
bool l2p_env_enabled(const char* value);
// Unset: false; trimmed empty, "1" or "true" (any case): true; "0" or
// "false": false; otherwise a comma list whose trimmed entries are labels.
bool l2p_partition_selector_enabled(const std::optional<std::string>& value, std::string_view partition);
// Off while this thread's suppression counter is non-zero; with the switch
// unset, on for "boundary_shard..." labels longer than 13 bytes.
bool l2p_first_byte_vocab_factor_enabled_for_partition(std::string_view partition);
extern thread_local uint32_t FIRST_BYTE_VOCAB_FACTOR_SUPPRESS_DEPTH;

}  // namespace zorvane::terminal_dwa::equivalence
