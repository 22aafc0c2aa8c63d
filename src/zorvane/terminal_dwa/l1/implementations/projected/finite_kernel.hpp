// The finite projected kernel: walks the partition's finite vocabulary trie
// through the lexer once per start configuration, recording for every
// distinct token string the signature of the configuration it ends in. Rows
// are stored as interned run lists (profiles) shared between states and
// subtrees, compacted into token classes and handed to the shared finishing
// step. On partitions "p1" and "p2" (without an identity order) it works
// under run and visit budgets and hands the partition to the residual
// kernel when they run out.
//
// Single-threaded on the caller's worker (the parallel profile walk is not
// part of this build; its results would be identical). Scanner, caches and
// rows live for one call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/finite_vocab_projection.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/run_compaction.hpp"
#include "zorvane/terminal_dwa/l1/implementations/support.hpp"
#include "zorvane/terminal_dwa/l1/l1_build_input.hpp"
#include "zorvane/terminal_dwa/l1/local_id_map_terminal_dwa.hpp"

namespace zorvane::terminal_dwa::l1::projected {

std::optional<LocalIdMapTerminalDwa> build_finite_projected_impl(const L1BuildInput& input, bool unbounded);

// Switches read by both kernels.
std::optional<uint64_t> residual_finite_switch_states(const L1BuildInput& input);
bool small_prepared_vocab_enabled(const lexer::Tokenizer& tokenizer, const L1IdentityVocabOrder* identity_order);
bool preordered_vocab_map_enabled(const lexer::Tokenizer& tokenizer, const L1IdentityVocabOrder* identity_order);

// Counters of one walk, for the profile lines.
struct FiniteWalkCounters {
  uint64_t pair_visits = 0;
  uint64_t uniform_subtrees = 0;
  uint64_t uniform_tokens = 0;
  uint64_t cache_hits = 0;
};

// The budgeted walk of one subtree from configuration `config` (the node's
// own edge already read); appends runs in token order. False when a budget
// ran out.
bool collect_finite_profile(support::Scanner& scanner, const FiniteVocabProjection& projection,
                            const std::vector<lexer::U8Set>& self_loop_bytes, uint32_t node, uint32_t config,
                            std::vector<ProfileRun>& runs, FiniteWalkCounters& counters, uint64_t max_runs,
                            uint64_t max_pair_visits);

// The shared walk of the full kernel and its vocabulary-only twin.
struct FiniteWalk {
  std::shared_ptr<const FiniteVocabProjection> projection;
  bool cache_hit = false;
  double prep_ms = 0;
  double scan_ms = 0;
  std::unique_ptr<support::Scanner> scanner;
  std::optional<uint32_t> root_token;
  std::vector<std::vector<uint32_t>> rows;   // interned rows
  std::vector<Profile> profiles;             // profile 0 is empty
  uint64_t stored_runs = 0;
  std::vector<uint32_t> state_rows;          // per tokenizer state
  FiniteWalkCounters counters;
  uint64_t profile_cache_entries = 0;
  // Set when a budget ran out: (runs of the walk + stored, visits, limits).
  bool aborted = false;
  uint64_t abort_runs = 0;
  uint64_t max_runs = 0;
  uint64_t max_pair_visits = 0;
};
// Steps 2 to 8 of the kernel; the caller has checked the vocabulary is not empty.
FiniteWalk finite_walk(const L1BuildInput& input, bool unbounded);

}  // namespace zorvane::terminal_dwa::l1::projected
