// Switches of the L2P branch driver, its strict-reference decisions and the
// per-thread suppression counters with their guards.
//
// A strict-reference check builds the same partition a second time with the
// checked optimisations suppressed and compares the two terminal DWAs. The
// counters carry the suppression into the analyses of other modules, which
// cannot see the driver's arguments: a counter above 0 means that its
// optimisation is off on this thread. Six counters live with the analyses
// that read them (equivalence_analysis); the driver owns the other two.
//
// Readers (every call reads the environment afresh):
//   l2p_env_enabled switches (`nonzero_or` rows): unset false; trimmed empty,
//     "0" or "false" (any case) false; anything else, "no" and "off" too, true.
//   partition selectors (`raw` rows): see l2p_partition_selector_enabled.
//   ZORVANE_L2P_STRICT_REFERENCE_PARTITION: unset lets every partition pass,
//     else only the label equal to the untrimmed value.
//
// Thread-local state only; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::terminal_dwa::l2p {

// The driver's own counters: while above 0 no global token-position views
// are built, and no terminal interchangeability runs.
extern thread_local uint32_t GLOBAL_TOKEN_POSITION_SUPPRESS_DEPTH;
extern thread_local uint32_t TERMINAL_INTERCHANGEABILITY_SUPPRESS_DEPTH;

// The eight suppressible optimisations, in the order the strict-reference
// protocol raises their counters.
enum class Suppressed : uint8_t {
  TerminalInterchangeabilityStrictReference,
  TerminalInterchangeability,
  GlobalTokenPosition,
  FirstByteVocabFactor,
  LocalSharedEquivBase,
  VocabInplaceDisallowedIntersection,
  VocabReuseDenseDisallowedSlots,
  VocabReuseSingleTargetDisallowed,
};

// This thread's counter of `which`.
uint32_t& suppression_depth(Suppressed which);

// Raises the counter of `which` by 1; the destructor lowers it again. A
// counter already at 0 when the guard drops is an unbalanced suppression and
// unwinds with the counter's own message (unless the thread is already
// unwinding, when the counter is left at 0).
class SuppressionGuard {
 public:
  explicit SuppressionGuard(Suppressed which);
  ~SuppressionGuard() noexcept(false);
  SuppressionGuard(const SuppressionGuard&) = delete;
  SuppressionGuard& operator=(const SuppressionGuard&) = delete;

 private:
  Suppressed which_;
};

// The message of an unbalanced guard of `which`.
const char* unbalanced_suppression_message(Suppressed which);

// Presence of ZORVANE_PROFILE_COMPILE, ZORVANE_PROFILE_COMPILE_SUMMARY or
// ZORVANE_PROFILE_L2P_TIMING.
bool l2p_timing_profile_enabled();

// A partition selector's value: unset false; trimmed empty, "1" or "true"
// (any case) true; "0" or "false" false; otherwise a comma list whose
// trimmed items are compared with `label` exactly.
bool l2p_partition_selector_enabled(const std::optional<std::string>& value, std::string_view label);

// ZORVANE_L2P_STRICT_REFERENCE_PARTITION admits `label`.
bool strict_reference_partition_passes(std::string_view label);

// The seven strict-reference decisions of one build.
struct StrictReferenceDecisions {
  bool interchangeability = false;
  bool global_token_position = false;
  bool first_byte_vocab_factor = false;
  bool local_shared_equiv_base = false;
  bool inplace_disallowed_intersection = false;
  bool dense_disallowed_slots = false;
  bool single_target_disallowed = false;

  bool any() const {
    return interchangeability || global_token_position || first_byte_vocab_factor || local_shared_equiv_base ||
           inplace_disallowed_intersection || dense_disallowed_slots || single_target_disallowed;
  }
};

// `ti_present`: the build has an interchangeability class of two or more
// terminals; `global_views_exist`: it built global token-position views.
StrictReferenceDecisions decide_strict_references(std::string_view label, bool ti_present, bool global_views_exist);

// ZORVANE_L2P_SKIP_CORE_COMPACT skips the core compaction; the core
// compaction of `label` is merge-only (ordered when forced).
bool core_compaction_merge_only(std::string_view label);

// The minimisation of the terminal DWA is skipped (ZORVANE_SKIP_L2P_MINIMIZE
// trimmed empty, "1" or "true" in any case).
bool skip_l2p_minimize();

}  // namespace zorvane::terminal_dwa::l2p
