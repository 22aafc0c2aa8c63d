// The L2P terminal NWA post-processing passes, in the order the L2P build
// runs them: collapse_always_allowed and apply_disallowed_follow_constraints,
// prune_non_coreachable_states, canonicalize_acyclic_nwa_impl, for scoped
// boundary builds filter_nwa_to_crossing_paths and another co-reachable
// prune, and last max_structural_label_depth_to_final.
#pragma once

#include "zorvane/terminal_dwa/l2p/postprocess/canonical_form.hpp"
#include "zorvane/terminal_dwa/l2p/postprocess/crossing_filter.hpp"
#include "zorvane/terminal_dwa/l2p/postprocess/follow_passes.hpp"
#include "zorvane/terminal_dwa/l2p/postprocess/prune.hpp"
