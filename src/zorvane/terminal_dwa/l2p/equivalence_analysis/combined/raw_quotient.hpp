// The raw-quotient road of the combined analysis, for a deterministic
// tokenizer with a group filter and a usable flat table: instead of the
// state-equivalence pipeline, the raw flat table is quotiented by its
// restricted-observation map (states that no relevant byte string tells
// apart by what they observe), the passes run over the much smaller
// quotient, and the classes found are composed back onto the tokenizer's
// states. Only small partitions (or those whose tokens are long for their
// alphabet) take it; the partitions labelled "p7" and "p8" keep every token
// its own class, and "p8" first tries a first-byte factorization that needs
// no vocabulary pass at all.
//
// The road either declines (nothing) before producing anything, or
// completes. Broken invariants unwind: "dense follow rows must be present",
// "borrowed follow rows must be present", "no entry found for key",
// "raw quotient and exact representative map disagree", "invalid raw
// quotient class", "invalid exact representative".
//
// Switches (each read on every call): ZORVANE_FORCE_ALL_L2P (unset, empty,
// "0" or "false" in any case after trimming off, else on) sends "p8" through
// the raw quotient; ZORVANE_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE
// (same reader; ignored while the thread's suppression depth is non-zero)
// puts "p7" and "p8" back on normalised follow rows and the plain quotient;
// ZORVANE_PROFILE_L2P_TIMING (presence) prints profile lines.
// Runs on the calling thread; the passes use the data-parallel pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/combined.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/equivalence_inputs.hpp"

namespace zorvane::terminal_dwa::equivalence {

// Raised by the L2P branch while it builds a strict-reference baseline; while
// non-zero the strict-reference switch counts as off on this thread.
extern thread_local uint32_t TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH;

// `follows` are the effective (IGNORE-transparent) follows; their filtering
// time is carried into the result.
std::optional<CombinedEquivalenceResult> try_analyze_equivalences_with_raw_quotient(
    const CombinedEquivalenceRequest& request, const DisallowedFollows& follows, double follows_filter_ms);

// The final state map over all original states: raw class i joins the class
// of raw class exact_representative[i]; classes are numbered by their
// smallest state, and each takes the raw representative of its exact raw
// class (or, without `raw_representatives`, its smallest state).
artifact::ManyToOneIdMap compose_raw_quotient_state_map_impl(
    const artifact::ManyToOneIdMap& raw_quotient, std::span<const size_t> exact_representative,
    std::optional<std::span<const uint32_t>> raw_representatives);

// Switch readers, exposed for tests.
bool force_all_l2p_enabled();
bool l2p_terminal_interchangeability_strict_reference_enabled();

namespace detail {
void fill_token_length_stats(CombinedEquivalenceResult& out, std::span<const std::string_view> tokens);
}

}  // namespace zorvane::terminal_dwa::equivalence
