// Static runtime finalisation: the last step of every road that yields a
// constraint of the static mask engine (static compile, link, composition,
// placeholder re-finalisation, load). It runs a fixed sequence of phases on
// the exclusively held record; each phase computes a runtime table, reuses
// one that is already consistent with the record (loaded, prebuilt, or left
// by an earlier finalisation), or empties it when the constraint's shape
// makes it unnecessary. Afterwards the record is shared read-only.
//
// `packed_dense_masks_loaded`: the loader already installed the packed DWA
// dense-mask cache from a saved section (that phase is skipped).
// `prebuilt_fast_template_dfas`: fast commit-template programs to install as
// they are (the loader's), else built here.
//
// Every failure is a broken internal invariant (it unwinds with a fixed
// message, see invariant/); the record is then partly finalised and must be
// discarded. Profile lines under ZORVANE_PROFILE_COMPILE(_SUMMARY).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "zorvane/runtime/constraint/constraint_fwd.hpp"
#include "zorvane/runtime/constraint/constraint_parts.hpp"

namespace zorvane::runtime {

void rebuild_runtime_caches_impl(
    Constraint& constraint, bool packed_dense_masks_loaded = false,
    std::optional<std::vector<std::shared_ptr<const FastCommitTemplateDfas>>> prebuilt_fast_template_dfas =
        std::nullopt);

}  // namespace zorvane::runtime
