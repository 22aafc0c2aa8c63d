// How the combined analysis of a lexer with epsilon edges gets a
// deterministic view to analyse: a relevant-powerset view (a subset
// construction limited to the configurations token prefixes reach, over the
// bytes that matter) or a bounded view that only follows what the
// partition's tokens reach from the analysed states.
//
// The powerset can be far larger than the lexer, so a policy governs it:
// "bounded" never builds one, "powerset" always does (without a budget),
// "adaptive" builds one within a budget of configurations and edges, and
// only where enough state-token pairs are at stake. A budget that runs out
// is data (the work counters), never a failure; the analysis then falls back
// to a bounded view.
//
// Switches (all read on every call):
//   ZORVANE_L2P_NFA_RELEVANT_POWERSET_VIEW            the policy; an unknown
//       word unwinds as an internal invariant failure naming the value
//   ZORVANE_L2P_NFA_RELEVANT_POWERSET_MAX_STATES      configuration budget
//   ZORVANE_L2P_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS
//   ZORVANE_P0_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS ("p0" only)
// Runs on the calling thread; nothing outlives a call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/relevant_powerset.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_bounded.hpp"

namespace zorvane::terminal_dwa::equivalence {

// Values as the profile lines print them by name.
enum class NfaAnalysisPolicy : uint8_t { Adaptive = 0, Bounded = 1, Powerset = 2 };

// "adaptive", "bounded" or "powerset".
const char* nfa_analysis_policy_name(NfaAnalysisPolicy policy);

// Unset: "bounded" with an initial domain or for a "boundary_shard..." label
// of at least 14 bytes, else "adaptive". Set: trimmed and lower-cased; the
// empty string, 1/on/yes/true/powerset, 0/no/off/false/bounded or
// auto/adaptive; anything else unwinds.
NfaAnalysisPolicy resolve_nfa_analysis_policy(std::string_view partition, bool has_initial_domain);
// Unset, unparsable or 0: 40960.
uint64_t nfa_powerset_max_states();
// The general switch; unset or unparsable: for "p0" the p0 switch (0 when
// unset or unparsable), for every other label 500000.
uint64_t nfa_powerset_min_bounded_pairs(std::string_view partition);

// Whether a policy builds a powerset for this many state-token pairs.
bool nfa_policy_probes(NfaAnalysisPolicy policy, uint64_t pair_estimate, uint64_t min_bounded_pairs);

struct PowersetCandidate {
  std::optional<state_equivalence::nfa::RelevantPowersetView> view;
  bool aborted = false;  // a budgeted construction stopped
  uint64_t aborted_configurations = 0;
  uint64_t aborted_edges = 0;
};

// Bounded: nothing, without touching the tokenizer. Powerset: an unbudgeted
// construction (a reported stop unwinds). Adaptive: at most `max_states`
// configurations and `max_states` x max(relevant bytes, 1) edges
// (saturating); a stop comes back as the aborted flag with its counters.
PowersetCandidate build_l2p_nfa_powerset_candidate(NfaAnalysisPolicy policy, const lexer::Tokenizer& tokenizer,
                                                   const std::array<bool, 256>& relevant_bytes,
                                                   const std::vector<bool>* group_filter,
                                                   const artifact::ManyToOneIdMap* initial_domain,
                                                   uint64_t max_states);

// The budget of an adaptive construction, exposed for tests.
state_equivalence::nfa::RelevantPowersetBudget adaptive_powerset_budget(uint64_t max_states,
                                                                        const std::array<bool, 256>& relevant_bytes);

// The view the passes analyse and where the analysed raw states sit in it.
struct NfaAnalysisView {
  TokenizerView view;
  // One view state per given raw state, in the given order.
  std::vector<size_t> raw_state_view_states;
  const char* selected = "bounded";  // "powerset", "bounded" or "bounded_from_powerset"
  bool powerset_probed = false;
  size_t powerset_states = 0;
  uint64_t aborted_configurations = 0;
  uint64_t aborted_edges = 0;
  double powerset_build_ms = 0;
};

// Everything the choice reads, borrowed for the call.
struct NfaViewInputs {
  std::string_view partition;
  const lexer::Tokenizer* tokenizer = nullptr;
  const std::vector<bool>* group_filter = nullptr;
  const artifact::ManyToOneIdMap* domain = nullptr;
  NfaAnalysisPolicy policy = NfaAnalysisPolicy::Adaptive;
  uint64_t max_states = 40960;
  uint64_t min_bounded_pairs = 500000;
  // Representatives of the active byte classes (all bytes without classes).
  std::array<bool, 256> relevant_bytes{};
  // The bytes occurring in the unique tokens.
  std::array<bool, 256> token_bytes{};
  std::span<const std::string> unique_tokens;
  const state_equivalence::nfa::TokenBoundedAnalysisTrie* prebuilt_trie = nullptr;
};

// The probe made before the state pipeline (when the policy asks for one at
// this pair estimate), with its profile line.
struct NfaPrepassProbe {
  bool probed = false;
  PowersetCandidate candidate;
  double build_ms = 0;
};
NfaPrepassProbe run_nfa_prepass_probe(const NfaViewInputs& in, uint64_t pair_estimate);

// The view for the analysed raw states (the pipeline's representatives),
// reusing the probe when the token bytes equal its relevant bytes; prints
// the "l2p_nfa_analysis_view" line. Consumes the probe.
NfaAnalysisView choose_nfa_analysis_view(const NfaViewInputs& in, NfaPrepassProbe&& probe,
                                         std::span<const size_t> analysed_raw_states);

}  // namespace zorvane::terminal_dwa::equivalence
