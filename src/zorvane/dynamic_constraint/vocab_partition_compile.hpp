// The dynamic compile joined with a vocabulary partition. While the
// dynamic road compiles the grammar (template-DFA parser), a second branch
// partitions the vocabulary into classes the grammar cannot tell apart and
// builds the dynamic-mask vocabulary over one representative per class;
// that quotient then replaces the constraint's own dynamic-mask vocabulary,
// so the mask walk visits one token per class and expands the answer to
// every member.
//
// Modes: 0 leaves the runtime caches unbuilt (the caller finishes them);
// 1 finalizes; 2 finalizes and installs a prepared template parser in every
// alternative (the bounded-template road).
//
// Errors: the core branch's Error wins over the quotient branch's; the
// quotient builder's texts become Compilation errors; Compilation "dynamic
// alternative count changed during parser preparation" and "unexpected
// dynamic alternative after parser preparation" when the prepared parsers
// do not match the alternatives. Profile line under
// ZORVANE_PROFILE_COMPILE_SUMMARY.
// Threads: both branches run on the compile pool; the caller blocks.
#pragma once

#include <cstdint>
#include <optional>

#include "zorvane/dynamic_constraint/dynamic_constraint.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::dynamic_constraint {

[[nodiscard]] Result<DynamicConstraint> compile_dynamic_owned_with_vocab_partition_impl(
    grammar::GrammarDef grammar, const vocab::Vocab& vocab, glr::GlrTableConstruction construction, uint8_t mode,
    std::optional<bool> start_nullable);

}  // namespace zorvane::dynamic_constraint
