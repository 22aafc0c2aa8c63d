#include "zorvane/terminal_dwa/l2p/driver/l2p_switches.hpp"

#include <exception>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/epsilon_road.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/first_byte_factor.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/raw_quotient.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signature.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/trie_walk.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::l2p {

thread_local uint32_t GLOBAL_TOKEN_POSITION_SUPPRESS_DEPTH = 0;
thread_local uint32_t TERMINAL_INTERCHANGEABILITY_SUPPRESS_DEPTH = 0;

uint32_t& suppression_depth(Suppressed which) {
  switch (which) {
    case Suppressed::TerminalInterchangeabilityStrictReference:
      return equivalence::TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH;
    case Suppressed::TerminalInterchangeability:
      return TERMINAL_INTERCHANGEABILITY_SUPPRESS_DEPTH;
    case Suppressed::GlobalTokenPosition:
      return GLOBAL_TOKEN_POSITION_SUPPRESS_DEPTH;
    case Suppressed::FirstByteVocabFactor:
      return equivalence::FIRST_BYTE_VOCAB_FACTOR_SUPPRESS_DEPTH;
    case Suppressed::LocalSharedEquivBase:
      return equivalence::LOCAL_SHARED_EQUIV_BASE_SUPPRESS_DEPTH;
    case Suppressed::VocabInplaceDisallowedIntersection:
      return equivalence::fast::VOCAB_INPLACE_DISALLOWED_INTERSECTION_SUPPRESS_DEPTH;
    case Suppressed::VocabReuseDenseDisallowedSlots:
      return equivalence::fast::VOCAB_REUSE_DENSE_DISALLOWED_SLOTS_SUPPRESS_DEPTH;
    case Suppressed::VocabReuseSingleTargetDisallowed:
      return equivalence::fast::VOCAB_REUSE_SINGLE_TARGET_DISALLOWED_SUPPRESS_DEPTH;
  }
  invariant::fail_internal_invariant("unknown suppression counter");
}

const char* unbalanced_suppression_message(Suppressed which) {
  switch (which) {
    case Suppressed::TerminalInterchangeabilityStrictReference:
      return "unbalanced terminal interchangeability strict-reference suppression";
    case Suppressed::TerminalInterchangeability:
      return "unbalanced terminal interchangeability suppression";
    case Suppressed::GlobalTokenPosition:
      return "unbalanced global token-position suppression";
    case Suppressed::FirstByteVocabFactor:
      return "unbalanced first-byte vocabulary factor suppression";
    case Suppressed::LocalSharedEquivBase:
      return "unbalanced local shared equivalence-base suppression";
    case Suppressed::VocabInplaceDisallowedIntersection:
      return "unbalanced vocab in-place disallowed-intersection suppression";
    case Suppressed::VocabReuseDenseDisallowedSlots:
      return "unbalanced vocab dense disallowed-slot reuse suppression";
    case Suppressed::VocabReuseSingleTargetDisallowed:
      return "unbalanced vocab single-target disallowed reuse suppression";
  }
  return "unbalanced suppression";
}

SuppressionGuard::SuppressionGuard(Suppressed which) : which_(which) { ++suppression_depth(which); }

SuppressionGuard::~SuppressionGuard() noexcept(false) {
  uint32_t& depth = suppression_depth(which_);
  if (depth == 0) {
    // Throwing while another exception unwinds would end the process; the
    // counter is already where the guard would have left it.
    if (std::uncaught_exceptions() > 0) return;
    invariant::fail_internal_invariant(unbalanced_suppression_message(which_));
  }
  --depth;
}

bool l2p_timing_profile_enabled() {
  return util::switches::profile_compile() || util::switches::profile_compile_summary() ||
         util::switches::profile_l2p_timing();
}

bool l2p_partition_selector_enabled(const std::optional<std::string>& value, std::string_view label) {
  return equivalence::l2p_partition_selector_enabled(value, label);
}

bool strict_reference_partition_passes(std::string_view label) {
  const auto value = util::switches::l2p_strict_reference_partition();
  return !value || *value == label;
}

StrictReferenceDecisions decide_strict_references(std::string_view label, bool ti_present, bool global_views_exist) {
  namespace sw = util::switches;
  const bool passes = strict_reference_partition_passes(label);
  StrictReferenceDecisions d;
  d.interchangeability = ti_present &&
                         suppression_depth(Suppressed::TerminalInterchangeabilityStrictReference) == 0 &&
                         sw::l2p_terminal_interchangeability_strict_reference() && passes;
  d.global_token_position = global_views_exist && sw::l2p_global_token_position_strict_reference() && passes;
  // The factor's own rule already answers false while its counter is raised;
  // the partition filter is not consulted for this decision.
  d.first_byte_vocab_factor = suppression_depth(Suppressed::FirstByteVocabFactor) == 0 &&
                              equivalence::l2p_first_byte_vocab_factor_enabled_for_partition(label) &&
                              l2p_partition_selector_enabled(sw::l2p_first_byte_vocab_factor_strict_reference(), label);
  d.local_shared_equiv_base = suppression_depth(Suppressed::LocalSharedEquivBase) == 0 &&
                              sw::l2p_local_shared_equiv_base_strict_reference() && passes;
  d.inplace_disallowed_intersection =
      suppression_depth(Suppressed::VocabInplaceDisallowedIntersection) == 0 &&
      l2p_partition_selector_enabled(sw::vocab_inplace_disallowed_intersection_strict_reference(), label) && passes;
  d.dense_disallowed_slots =
      suppression_depth(Suppressed::VocabReuseDenseDisallowedSlots) == 0 &&
      l2p_partition_selector_enabled(sw::vocab_reuse_dense_disallowed_slots_strict_reference(), label) && passes;
  d.single_target_disallowed =
      suppression_depth(Suppressed::VocabReuseSingleTargetDisallowed) == 0 &&
      l2p_partition_selector_enabled(sw::vocab_reuse_single_target_disallowed_strict_reference(), label) && passes;
  return d;
}

bool core_compaction_merge_only(std::string_view label) {
  namespace sw = util::switches;
  if (l2p_partition_selector_enabled(sw::force_ordered_l2p_core_compact(), label)) return false;
  if (label == "p0") return true;
  return l2p_partition_selector_enabled(sw::l2p_core_compact_merge_only(), label);
}

bool skip_l2p_minimize() { return util::switches::skip_l2p_minimize_value(); }

}  // namespace zorvane::terminal_dwa::l2p
