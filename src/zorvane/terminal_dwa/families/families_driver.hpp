// The terminal DWA families of a grammar and a vocabulary: the top of the
// static road's terminal DWA build.
//
// The driver makes IGNORE transparent in the disallowed follows, takes the
// single-terminal global L1 road for grammars whose sentences hold at most
// one terminal, else splits the vocabulary into partitions
// (ZORVANE_PARTITION_SCHEME: char_type, l2p_cost or auto_l2p_cost), builds
// every partition (serially, in parallel on the current tbb arena, or with
// partition 0 on the dedicated pool "zorvane-p0-{}" of
// ZORVANE_P0_DEDICATED_THREADS workers), merges the partition automata into
// the L1 and L2P families and erases IGNORE edges.
//
// Whatever the schedule, partition results are combined in partition order,
// so the families do not depend on the schedule or the thread count.
// Broken invariants (an unknown scheme name among them) stop the compile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/classify_bytesets.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path.hpp"
#include "zorvane/terminal_dwa/families/partition_build.hpp"
#include "zorvane/terminal_dwa/families/types.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::families {

struct FamiliesRequest {
  const lexer::Tokenizer* tokenizer = nullptr;
  const vocab::Vocab* vocab = nullptr;
  TerminalColoring coloring;
  bool builder_option = false;
  std::optional<uint32_t> ignore_terminal;
  const grammar::GrammarDef* grammar = nullptr;
  const classify::DisallowedFollowMap* disallowed_follows = nullptr;
  // Computed from the grammar when absent.
  const FollowTable* always_allowed_follows = nullptr;
  // build_flat_transition_table of the tokenizer.
  std::shared_ptr<const std::vector<uint32_t>> flat_transition_table;
  // The global max-length state map.
  const artifact::ManyToOneIdMap* state_map = nullptr;
  // Shared classification byte sets; a local slot is used when null.
  classify::ClassifyBytesetsSlot* classify_cache = nullptr;
  // Long-token overflow partitions of the char_type scheme by default.
  bool synthesis_plan = false;
  std::optional<std::span<const bool>> restricted_terminal_mask;
  // The L2P branch builder; null: default_l2p_builder().
  const L2pBranchBuilder* l2p_builder = nullptr;
};

TerminalDwaFamilies build_terminal_dwa_families_with_precomputed_global_max_length(const FamiliesRequest& request);

// The schedule the partitions are built with (see the header comment);
// exposed for tests.
enum class PartitionSchedule { Serial, Parallel, DedicatedFirst };
// The families with a forced schedule.
TerminalDwaFamilies build_terminal_dwa_families_with_schedule(const FamiliesRequest& request,
                                                              std::optional<PartitionSchedule> forced);

// Name of the calling thread's pool role ("zorvane-p0-{}" inside the
// dedicated pool), empty elsewhere; for tests.
std::string current_dedicated_thread_name();
// The dedicated first-partition pool's worker count, 0 when there is none
// (created on first call).
int dedicated_first_partition_pool_threads();

}  // namespace zorvane::terminal_dwa::families
