// The end-token ids a template-parser constraint honours when it later runs
// as an embedded child of a composition; the import entries set them right
// after a compile, with the end tokens of the request.
//
// `set_composition_end_token_ids` replaces the link grammar's embedded end
// tokens (in the order given, unsorted, duplicates kept) on a private copy
// of the link grammar. It never fails: without a template parser, with a
// template parser that anyone besides this constraint holds, or without a
// link grammar, it changes nothing. Needs the constraint exclusively.
#pragma once

#include <cstdint>
#include <span>

#include "zorvane/runtime/constraint/constraint_fwd.hpp"

namespace zorvane::runtime {

void set_composition_end_token_ids(Constraint& constraint, std::span<const uint32_t> ids);

}  // namespace zorvane::runtime
