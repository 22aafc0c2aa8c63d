// First-transition factoring: a cheap pre-partition of the tokens before the
// full token-class analysis. Tokens are bucketed by the byte class of their
// first byte; the first byte moves every analysis state to a (usually far
// smaller) set of source states, so the rest of each token is signed only
// from those. Tokens of one bucket whose remaining bytes sign alike form a
// preliminary class, which only ever holds tokens that behave identically
// from every analysis state; the driver then analyses one representative per
// class. No plan when factoring would not pay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/analysis_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/scratch.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {

inline constexpr uint64_t kDeadMarker = ~uint64_t{0};

struct FirstTransitionBucket {
  std::vector<size_t> tokens;
  // Distinct first-transition targets in order of first appearance; the
  // dead marker (kNoState) stands for "no state" and occurs at most once.
  std::vector<size_t> source_states;
};

struct FirstTransitionBucketResult {
  std::vector<std::vector<size_t>> classes;
  double signature_ms = 0;
  double grouping_ms = 0;
  TrieWalkChunkStats walk_stats;
};

struct FirstTransitionFactorPlan {
  std::vector<std::vector<size_t>> classes;     // ascending, ordered by smallest token
  std::vector<size_t> representatives;          // smallest token of each class
  std::vector<uint64_t> class_of_representative;  // per token; kDeadMarker unless a representative
  uint64_t semantic_buckets = 0;
  uint64_t factored_buckets = 0;
  uint64_t min_bucket_tokens = 0;
  uint64_t source_state_buckets_before = 0;
  uint64_t source_state_buckets_after = 0;
  uint64_t full_state_token_pairs = 0;
  uint64_t preliminary_state_token_pairs = 0;
  uint64_t preliminary_classes = 0;
  double setup_ms = 0;
  double signature_cpu_ms = 0;
  double grouping_cpu_ms = 0;
  TrieWalkChunkStats walk_stats;
  bool parallel_buckets = false;
};

// `factor_mode` 1 is automatic (the work-ratio test applies), any other
// nonzero value forced. `lexical_order` is required.
std::optional<FirstTransitionFactorPlan> try_first_transition_factor_plan(
    const Dfa& dfa, std::span<const std::string_view> tokens, std::span<const size_t> initial_states,
    const std::optional<std::vector<size_t>>& lexical_order, ScratchPool& scratch_pool, bool profile,
    uint8_t factor_mode);

// The bucket analysis: one result per bucket, in bucket order, and whether
// buckets ran in parallel. `token_bucket` is each token's 1-based first-byte
// bucket number before merging.
std::pair<std::vector<FirstTransitionBucketResult>, bool> analyze_first_transition_buckets(
    std::vector<FirstTransitionBucket>& buckets, const Dfa& dfa, std::span<const std::string_view> tokens,
    std::span<const uint64_t> token_bucket, ScratchPool& scratch_pool, bool profile, size_t analysis_states,
    bool moderate_extension);

// Switch readers (read on every call).
bool first_transition_factor_enabled();
size_t first_transition_factor_min_bucket_tokens();
std::optional<double> first_transition_factor_max_work_ratio_override();
double first_transition_factor_max_work_ratio(size_t tokens, size_t states, size_t num_groups);
bool first_transition_factor_moderate_extension_enabled(size_t tokens, size_t states, size_t num_groups);
bool first_transition_literal_row_quotient_enabled();
uint64_t first_transition_literal_row_quotient_max_work();
std::optional<bool> first_transition_factor_parallel_buckets_override();
uint64_t first_transition_factor_token_chunk_size();
uint64_t first_transition_factor_token_chunk_min_work();
bool first_transition_factor_strict_reference_enabled();
bool first_transition_factor_final_single_batch_enabled();

}  // namespace zorvane::terminal_dwa::equivalence::fast
