// Token signatures: for one token and one batch of analysis states, a 64-bit
// value summarising, state by state, what the token does when lexed from
// that state: the state it ends in (through its completion hash), the groups
// it completes and the depth of each group's last completion, and,
// recursively, what the rest of the token does after each such depth when
// lexing restarts from the start state with the disallowed follows of the
// completed groups applied. Tokens with equal signatures over every batch
// behave alike from every analysis state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/analysis_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/scratch.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {

using TokenBytes = std::span<const uint8_t>;

inline TokenBytes token_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct SuffixRun {
  bool alive = false;
  size_t end_state = kNoSlotState;
  TargetVec targets;
};

// The thread's suppression depth of the in-place disallowed intersection;
// while nonzero the switch is treated as off without reading it.
extern thread_local uint32_t VOCAB_INPLACE_DISALLOWED_INTERSECTION_SUPPRESS_DEPTH;

uint64_t token_signature(const Dfa& dfa, TokenBytes token, std::span<const size_t> states, size_t group_size,
                         Scratch& scratch);
void compute_token_state_observation_words(const Dfa& dfa, TokenBytes token, std::span<const size_t> states,
                                           size_t group_size, Scratch& scratch, std::span<uint64_t> out);
std::vector<uint64_t> token_signatures_for_states(const Dfa& dfa, std::span<const std::string_view> tokens,
                                                  std::span<const size_t> states, size_t group_size,
                                                  Scratch& scratch);

// H(plain, then x, h(d) for each group x the slot reached, ascending, with
// d its last depth): the value of a dirty slot, read without resetting.
uint64_t slot_mixed_value(const Dfa& dfa, const Scratch& scratch, size_t slot, size_t token_len, uint64_t plain);
// The hash of the suffix DAG node (or single target) at depth d; 0 if none.
uint64_t depth_hash(const Scratch& scratch, size_t depth);

void run_batch(const Dfa& dfa, Scratch& scratch, TokenBytes token, std::span<const size_t> states,
               size_t group_size);
void run_batch_inner(const Dfa& dfa, Scratch& scratch, TokenBytes token, size_t first_slot, size_t count);
void collect_targets(Scratch& scratch, size_t num_groups, size_t token_len, size_t first_slot, size_t count);
SuffixRun run_suffix(const Dfa& dfa, TokenBytes rest, size_t start_depth, std::vector<uint32_t>& gid_suffix_pos,
                     GidVec& suffix_gids);
size_t hash_suffixes(const Dfa& dfa, TokenBytes token, Scratch& scratch);
bool try_hash_single_target_suffix(const Dfa& dfa, TokenBytes token, Scratch& scratch);
void intersect_disallowed(lexer::BitSet& set, const lexer::BitSet& other);
void intersect_node_disallowed(Scratch& scratch, size_t depth, const lexer::BitSet& other);

}  // namespace zorvane::terminal_dwa::equivalence::fast
