// The state-equivalence pass pipeline: an ordered, configurable list of
// refinement passes run on a state map for an L2P vocabulary partition or
// for the global max-length map, with one profile record per list entry.
//
// Pass lists come from ZORVANE_L2P_STATE_EQUIV_PASSES or
// ZORVANE_GLOBAL_STATE_EQUIV_PASSES, else ZORVANE_STATE_EQUIV_PASSES, else
// the caller's default; they are resolved on every call. An invalid list
// unwinds with util::EnvFlagError ("Invalid ZORVANE_STATE_EQUIV_PASSES
// value: ..."), like the other strict switch readers. Misuse (a certificate
// without an L2P initial map, restricted observation outside L2P, a missing
// shared view) unwinds as an internal invariant failure.
//
// Lexers with epsilon edges run the configuration refinements: from the
// caller's prebuilt sparse powerset when one is given (L2P only), else by
// building their own configurations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length_statistic.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/refinement.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::state_equivalence {

enum class StateEquivalencePassKind : uint8_t { RestrictedObservation = 0, MaxLength = 1 };
using PassList = std::vector<StateEquivalencePassKind>;

// "restricted_observation" or "max_length" after trimming; else the text
// "unknown state-equivalence pass `...`; expected one of: ...".
std::expected<StateEquivalencePassKind, std::string> parse_pass_kind(std::string_view text);
// "[RestrictedObservation, MaxLength]".
std::string debug_pass_list(const PassList& passes);
PassList parse_passes(std::string_view value);
// The passes of `specific` (a switch's value) when set, else of
// ZORVANE_STATE_EQUIV_PASSES when set, else the defaults.
PassList resolve_pipeline_config(const std::optional<std::string>& specific, const PassList& default_passes);
PassList resolve_l2p_pipeline_config(bool include_max_length_by_default);

struct StateEquivalencePassProfile {
  const char* label = "";
  double elapsed_ms = 0;
  uint64_t classes = 0;
  StateEquivalencePassKind kind = StateEquivalencePassKind::RestrictedObservation;
  bool certificate_reused = false;
};

struct StateEquivalencePipelineOutcome {
  artifact::ManyToOneIdMap state_map;
  std::vector<StateEquivalencePassProfile> pass_profiles;
  double restricted_observation_ms = 0;
  uint64_t restricted_observation_classes = 0;
  double max_length_ms = 0;
  uint64_t max_length_classes = 0;
  bool max_length_skipped = true;
  bool max_length_congruence_certified = false;
  bool restricted_observation_certified = false;
};

StateEquivalencePipelineOutcome run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, const artifact::ManyToOneIdMap* initial_state_map,
    const std::vector<bool>* active_terminals, bool is_l2p, const PassList& passes,
    const equivalence::TokenizerView* shared_view, const max_length::ByteClasses* byte_classes,
    bool initial_restricted_observation_certificate,
    const nfa::PrebuiltSparsePowerset* prebuilt_sparse_powerset = nullptr);

}  // namespace zorvane::terminal_dwa::state_equivalence
