#include "zorvane/terminal_dwa/l2p/native/profile.hpp"

#include <fmt/format.h>

namespace zorvane::terminal_dwa::l2p {

std::string native_profile_f64(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string native_boundary::Profile::debug() const {
  return fmt::format(
      "Profile {{ import_ms: {}, min_ms: {}, compute_ms: {}, export_ms: {}, states: {}, weights: {}, "
      "token_sets: {}, runs: {} }}",
      native_profile_f64(import_ms), native_profile_f64(min_ms), native_profile_f64(compute_ms),
      native_profile_f64(export_ms), states, weights, token_sets, runs);
}

std::string native_pipeline::PostProfile::debug() const {
  return fmt::format(
      "PostProfile {{ import_ms: {}, follows_ms: {}, prune_ms: {}, canonical_ms: {}, crossing_ms: {}, "
      "export_ms: {}, input_states: {}, follow_states: {}, pruned_states: {}, canonical_states: {}, "
      "output_states: {} }}",
      native_profile_f64(import_ms), native_profile_f64(follows_ms), native_profile_f64(prune_ms),
      native_profile_f64(canonical_ms), native_profile_f64(crossing_ms), native_profile_f64(export_ms),
      input_states, follow_states, pruned_states, canonical_states, output_states);
}

}  // namespace zorvane::terminal_dwa::l2p
