// The L2P branch of one vocabulary partition: the terminal DWA of the tokens
// whose terminal paths cross a terminal boundary, with the partition's local
// internal id map.
//
// The build runs the equivalence analysis (the id map), then, unless only
// the id map is asked for, seeds a weighted NWA over terminals, fills it by
// walking the vocabulary trie through the lexer, post-processes it,
// determinises and minimises it (the depth-2 determinisation for shallow
// automata, a token-deterministic pre-minimisation for large "p0" ones), and
// compacts the result. With a strict-reference switch on, it builds the
// partition a second time on the same thread with the checked optimisations
// suppressed (l2p_switches.hpp) and stops the compile when the two terminal
// DWAs differ ("optimized L2P artifact differed from exact baseline: ...").
//
// Terminal interchangeability does not run yet: every build runs as with
// ZORVANE_DISABLE_L2P_TERMINAL_INTERCHANGEABILITY on, and the profile lines
// report ti_active=false.
//
// Absent result: the partition vocabulary is empty, or (full builds) no
// internal token class has bytes in it. Broken invariants unwind as internal
// invariant failures with the messages of the called steps. Runs on the
// calling thread (the suppression counters are per thread); the analyses
// may use the data-parallel pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/terminal_dwa/l1/local_id_map_terminal_dwa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/disallowed_follows/disallowed_follows.hpp"

namespace zorvane::lexer {
class Tokenizer;
}
namespace zorvane::vocab {
class Vocab;
}
namespace zorvane::grammar {
struct GrammarDef;
}
namespace zorvane::util {
template <class T>
class OnceCell;
}
namespace zorvane::terminal_dwa::classify {
struct TerminalColoring;
}
namespace zorvane::terminal_dwa::scope {
struct BoundaryOwnership;
}
namespace zorvane::terminal_dwa::equivalence {
struct CombinedEquivalenceResult;
struct SharedVocabDfaBase;
class SharedVocabAnalysisDfaCache;
}  // namespace zorvane::terminal_dwa::equivalence
namespace zorvane::terminal_dwa::state_equivalence::nfa {
struct TokenBoundedAnalysisTrie;
}

namespace zorvane::terminal_dwa::l2p {

using l1::LocalIdMapTerminalDwa;

// What a scoped boundary build hands to the branch.
struct ScopedL2pOptions {
  // Interchangeability candidate groups of the scoped search.
  std::optional<std::vector<std::vector<uint32_t>>> candidate_groups;
  // When set, the NWA is cut to the paths that cross from `start_component`
  // into a terminal owned by another component.
  const scope::BoundaryOwnership* ownership = nullptr;
  uint32_t start_component = 0;
  // When set, copied in place of running the analysis.
  const equivalence::CombinedEquivalenceResult* precomputed_analysis = nullptr;
  // The scope's terminals; handed to the disallowed-follow pass.
  std::optional<lexer::BitSet> terminal_set;
  bool no_candidate_groups = false;
  bool skip_core_compaction = false;
  // The analysis runs scoped, and unmapped tokenizer states of its result
  // get continuation singleton classes.
  bool seed_from_scope = false;
};

// The per-tokenizer caches of the equivalence analysis; each may be null.
struct L2pAnalysisCaches {
  const util::OnceCell<equivalence::SharedVocabDfaBase>* shared_vocab_base = nullptr;
  equivalence::SharedVocabAnalysisDfaCache* vocab_pass_cache = nullptr;
};

// The branch's inputs, in the order of the L2P build's interface; borrowed
// for the call.
struct L2pBranchInputs {
  std::string_view label;  // "p0", "p1", ..., or "boundary_identity_refinement"
  const lexer::Tokenizer* tokenizer = nullptr;
  const vocab::Vocab* vocab = nullptr;  // the partition's tokens
  const classify::TerminalColoring* coloring = nullptr;
  // Forwarded to the trie-walk NWA builder; the native event pipeline runs
  // only when it is false.
  bool builder_option = false;
  std::optional<uint32_t> ignore_terminal;
  // Read: the terminal count and the global-observation flag.
  const grammar::GrammarDef* grammar = nullptr;
  // Per terminal, the terminals that may always follow it.
  std::span<const std::vector<uint32_t>> always_allowed_follows;
  // One flag (0 or 1) per terminal: the terminals of this branch.
  std::span<const uint8_t> active_terminals;
  // The raw follow constraints.
  const equivalence::DisallowedFollows* follows_source = nullptr;
  // The IGNORE-transparent, scope-filtered disallowed follows; may be null.
  const equivalence::DisallowedFollows* disallowed_follows = nullptr;
  // One row per terminal; may be null.
  const std::vector<lexer::BitSet>* normalized_follows = nullptr;
  L2pAnalysisCaches caches;
  // The tokenizer's flat transition table (256 entries per state).
  std::shared_ptr<const std::vector<uint32_t>> flat_transition_table;
  const state_equivalence::nfa::TokenBoundedAnalysisTrie* token_trie = nullptr;
  // Inherited tokenizer-state classes the analysis starts from; may be null.
  const artifact::ManyToOneIdMap* state_map = nullptr;
  // Build the id map only: the DWA is an empty DWA and only the first
  // profile value is set.
  bool id_map_only = false;
  // One flag per raw tokenizer state: the states whose roots are seeded.
  std::optional<std::span<const uint8_t>> seed_filter;
  const ScopedL2pOptions* scoped_options = nullptr;
};

// The profile holds, in milliseconds: id map, terminal DWA (vocabulary tree,
// seeding, NWA, post-processing, determinise and minimise), compaction, two
// zeros, determinise, minimise.
std::optional<LocalIdMapTerminalDwa> build_l2p_id_map_and_terminal_dwa_mode(const L2pBranchInputs& inputs);

}  // namespace zorvane::terminal_dwa::l2p
