// Profiles of the native L2P determinise/minimise roads.
//
// `native_boundary::Profile` is filled by both native roads (the event
// pipeline behind NativeSink::finish and the boundary compile): the time the
// caller spent building the input, the determinisation, the minimisation and
// the export, plus the size of the result and of the weight pool at the end.
// `native_pipeline::PostProfile` is the sink's post-processing profile.
//
// Text forms are the standard record form, "Name { field: value, ... }",
// with f64 values in their shortest round-trip decimal form and at least one
// digit after the point; the L2P branch driver prints them in its profile
// lines. Plain values; no locking.
#pragma once

#include <cstddef>
#include <string>

namespace zorvane::terminal_dwa::l2p {

namespace native_boundary {

struct Profile {
  double import_ms = 0.0;
  double min_ms = 0.0;
  double compute_ms = 0.0;
  double export_ms = 0.0;
  size_t states = 0;      // states of the resulting DWA
  size_t weights = 0;     // weights interned in the pool at the end
  size_t token_sets = 0;  // token sets interned in the pool at the end
  size_t runs = 0;        // runs stored in the pool's weights
  // "Profile { import_ms: 0.5, min_ms: ... }".
  std::string debug() const;
};

}  // namespace native_boundary

namespace native_pipeline {

struct PostProfile {
  double import_ms = 0.0;  // always 0.0: the conversion time is the core profile's
  double follows_ms = 0.0;
  double prune_ms = 0.0;
  double canonical_ms = 0.0;
  double crossing_ms = 0.0;
  double export_ms = 0.0;  // always 0.0
  size_t input_states = 0;
  size_t follow_states = 0;
  size_t pruned_states = 0;
  size_t canonical_states = 0;
  size_t output_states = 0;
  // "PostProfile { import_ms: 0.0, follows_ms: ... }".
  std::string debug() const;
};

}  // namespace native_pipeline

// Shortest round-trip decimal form of `v` with at least one digit after the
// point ("0.0", "1.5", "12.0").
std::string native_profile_f64(double v);

}  // namespace zorvane::terminal_dwa::l2p
