// Token-based state equivalence: which states of a deterministic lexer (in
// flat form) no token of a vocabulary partition can tell apart. Two analysed
// states share a class when every token has the same behaviour hash from
// both (token_analysis_support.hpp); equal 128-bit hashes decide, no
// byte-level re-check is made.
//
// Tokens are walked in byte order so a token resumes the previous token's
// walk at their common prefix; states whose class became a singleton are not
// hashed again. The result is, per analysed state in input order, the state
// id of its class's first member in the analysed list.
//
// Errors: "invalid scanner reset state" for a reset state outside the flat
// DFA, "one scanner reset state is required per analyzed state" for a reset
// list of the wrong length; both unwind as internal invariant failures.
// Threads: the suffix hashes and the per-state hashing run on the current
// data-parallel pool; results do not depend on scheduling.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state/fast/token_analysis_support.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/shared_vocab_dfa_base.hpp"

namespace zorvane::terminal_dwa::state::fast {

using equivalence::SharedVocabDfaBase;
using equivalence::TokenizerView;
using FlatDfa = TokenizerView;
using TokenView = std::span<const uint8_t>;

enum class EarlyStop { Off, On, FromEnv };

struct TokenEquivalenceOptions {
  FollowRows follow_rows = FollowRows::none();
  std::optional<size_t> batch_limit;
  std::optional<size_t> batch_size;  // absent: 250; 0 behaves like 1
  EarlyStop early_stop = EarlyStop::FromEnv;
  bool representative_confirmation = false;
  const SharedVocabDfaBase* shared_base = nullptr;
  bool raw_transitions = false;
  bool initial_finalizers = false;
  // One per analysed state; absent or short: the flat DFA's start state.
  std::optional<std::span<const uint64_t>> reset_states;
};

std::vector<uint64_t> find_state_equivalence_classes_token_based(const FlatDfa& flat,
                                                                 std::span<const TokenView> tokens,
                                                                 std::span<const uint64_t> states,
                                                                 const TokenEquivalenceOptions& options);

std::vector<uint64_t> find_state_equivalence_classes_with_disallowed_and_shared_base(
    const FlatDfa& flat, std::span<const TokenView> tokens, std::span<const uint64_t> states,
    const std::vector<BitSet>* disallowed, const SharedVocabDfaBase* shared_base);
std::vector<uint64_t> find_state_equivalence_classes_with_disallowed_and_shared_base_with_initial_finalizers(
    const FlatDfa& flat, std::span<const TokenView> tokens, std::span<const uint64_t> states,
    const std::vector<BitSet>* disallowed, const SharedVocabDfaBase* shared_base);
std::vector<uint64_t> find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base(
    const FlatDfa& flat, std::span<const TokenView> tokens, std::span<const uint64_t> states,
    const std::vector<BitSet>* disallowed, std::optional<size_t> batch_limit, std::optional<size_t> batch_size,
    EarlyStop early_stop, const SharedVocabDfaBase* shared_base);
std::vector<uint64_t>
find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base_with_initial_finalizers(
    const FlatDfa& flat, std::span<const TokenView> tokens, std::span<const uint64_t> states,
    const std::vector<BitSet>* disallowed, std::optional<size_t> batch_limit, std::optional<size_t> batch_size,
    EarlyStop early_stop, const SharedVocabDfaBase* shared_base);
std::vector<uint64_t> find_state_equivalence_classes_with_sparse_disallowed_and_raw_transitions_with_initial_finalizers(
    const FlatDfa& flat, std::span<const TokenView> tokens, std::span<const uint64_t> states,
    const std::map<uint32_t, BitSet>& disallowed);
std::vector<uint64_t> find_state_equivalence_classes_with_state_resets(
    const FlatDfa& flat, std::span<const TokenView> tokens, std::span<const uint64_t> states,
    const std::vector<BitSet>* disallowed, std::span<const uint64_t> reset_states, bool initial_finalizers);

// Classes keyed by representative, each an ordered set of state ids, the
// sets ordered among themselves.
std::set<std::set<uint64_t>> mapping_to_equivalence_classes(std::span<const uint64_t> states,
                                                            std::span<const uint64_t> mapping);

// Environment readers (each read on every call).
bool state_equiv_early_stop_from_env();
size_t discovery_sample_size(size_t tokens, size_t states);
size_t synth_vocab_cert_batch_size_from_env();

// Sorted-position helpers, exposed for tests.
std::vector<std::pair<size_t, size_t>> build_contiguous_batches(size_t tokens, size_t batch_size);
// From each of `s` strata of the sorted order, the position of its longest
// token (the later one on a tie).
std::vector<size_t> build_discovery_sample(std::span<const size_t> lengths, size_t s);

}  // namespace zorvane::terminal_dwa::state::fast
