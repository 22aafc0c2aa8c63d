// The combined analysis of one vocabulary partition: which tokenizer states
// no token of the partition can tell apart, and which tokens behave alike
// from every analysed state, delivered together as one internal id map.
//
// A tokenizer with epsilon edges takes its own road (epsilon_road.hpp): an
// analysis view of the NFA (bounded, or a relevant powerset under the view
// policy of nfa_view_policy.hpp) stands in for the flat view.
// Switches: ZORVANE_VOCAB_PARTITION_L2P_PRECLASS (per call: trimmed, "0" or
// "false" in any case off, unset off, anything else on) selects the
// vocabulary-only pre-partition; ZORVANE_SKIP_MAX_LENGTH_PARTITIONS (read
// once per process, comma list) drops the max-length hint for the listed
// partitions; ZORVANE_PROFILE_L2P_TIMING / ZORVANE_PROFILE_COMPILE (presence)
// print profile lines. Runs on the calling thread; the passes use the
// data-parallel pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/disallowed_follows/disallowed_follows.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::util {
template <class T>
class OnceCell;
}

namespace zorvane::terminal_dwa::equivalence {

struct SharedVocabDfaBase;
// Declared where the vocabulary pass declares it (not in `fast`): a second
// declaration there would give the pass's options a different field type
// in the files that include this header first.
class SharedVocabAnalysisDfaCache;
}  // namespace zorvane::terminal_dwa::equivalence
namespace zorvane::terminal_dwa::state_equivalence::nfa {
struct TokenBoundedAnalysisTrie;
}
namespace zorvane::terminal_dwa::equivalence {

struct CombinedEquivalenceResult {
  artifact::InternalIdMap id_map;
  size_t initial_states_considered = 0;
  size_t max_token_len = 0;
  size_t token_len_gt_4 = 0;
  size_t token_len_gt_8 = 0;
  size_t token_len_gt_16 = 0;
  size_t token_len_gt_32 = 0;
  size_t token_len_gt_64 = 0;
  double raw_analysis_base_init_ms = 0;
  double analysis_view_build_ms = 0;
  double active_mask_filter_ms = 0;
  double effective_follows_normalize_ms = 0;
  double prepare_inputs_ms = 0;
  double byte_class_setup_ms = 0;
  double vocab_analysis_dfa_build_ms = 0;
  double token_dedup_ms = 0;
  double restricted_observation_state_equiv_ms = 0;
  double max_length_state_equiv_ms = 0;
  double vocab_equiv_ms = 0;
  double exact_state_equiv_ms = 0;
  double id_map_finalize_ms = 0;
  size_t restricted_observation_reps = 0;
  size_t max_length_reps = 0;
  size_t exact_reps = 0;
  bool max_length_skipped = false;
  bool exact_rep_confirmation_used = false;
};

// Everything a combined analysis reads; borrowed values must outlive the call.
struct CombinedEquivalenceRequest {
  std::string partition;
  const lexer::Tokenizer* tokenizer = nullptr;
  const vocab::Vocab* vocab = nullptr;
  const DisallowedFollows* disallowed_follows = nullptr;  // null: none
  std::optional<uint32_t> ignore_terminal;
  // The follows are already cleared of the IGNORE terminal.
  bool follows_prepared = false;
  double raw_analysis_base_init_ms = 0;
  // Indexed by terminal id; absent: every terminal counts.
  std::optional<std::vector<bool>> group_filter;
  const util::OnceCell<SharedVocabDfaBase>* shared_vocab_base = nullptr;
  SharedVocabAnalysisDfaCache* vocab_pass_cache = nullptr;
  // Used only when it holds exactly num_states * 256 entries.
  std::shared_ptr<const std::vector<uint32_t>> flat_transitions;
  // Selects the states to analyse (one per class) and spans the result.
  const artifact::ManyToOneIdMap* state_group_map = nullptr;
  // With the flag, the epsilon road restricts its powerset view to
  // `initial_domain` (or, without one, to the state grouping).
  bool restrict_to_initial_domain = false;
  const artifact::ManyToOneIdMap* initial_domain = nullptr;
  // The vocabulary's byte trie; the epsilon road's bounded view walks it
  // when it is small enough for the partition.
  const state_equivalence::nfa::TokenBoundedAnalysisTrie* prebuilt_trie = nullptr;
  // A raw quotient of the tokenizer states whose classes behave alike at
  // every token position: when given, the analysis first tries the
  // token-position road (token_position.hpp) from its representatives.
  const artifact::ManyToOneIdMap* token_position_partition = nullptr;
  // Normalised follow rows (one per terminal group); only that road reads them.
  const std::vector<lexer::BitSet>* dense_follow_rows = nullptr;
};

CombinedEquivalenceResult analyze_equivalences_with_group_filter(const CombinedEquivalenceRequest& request);
CombinedEquivalenceResult analyze_vocab_equivalences_with_group_filter(const CombinedEquivalenceRequest& request);
CombinedEquivalenceResult analyze_equivalences_impl(const CombinedEquivalenceRequest& request, bool vocab_only);

// Switch readers, exposed for tests.
bool vocab_partition_l2p_preclass_enabled();
bool skip_max_length_for_partition(std::string_view partition);
// ZORVANE_SKIP_MAX_LENGTH_PARTITIONS split at ',' with each piece trimmed and
// empty pieces dropped.
std::vector<std::string> parse_partition_list(std::string_view value);

}  // namespace zorvane::terminal_dwa::equivalence
