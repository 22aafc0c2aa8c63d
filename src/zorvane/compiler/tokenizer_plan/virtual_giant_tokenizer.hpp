// Virtual tokenizers for giant terminals: terminals too large to expand into
// lexer states ahead of time (a bounded repeat above 4095, or an expression
// the bounded-code residual runtime serves) are blanked in the physical
// build (an empty byte class keeps the id and contributes no state) and
// installed afterwards as virtual runtime components.
//
// Runtimes: the zero-minimum unit repeat (a giant of one byte class), the
// repeat-intersection family (giants with a repeat descriptor, e.g. a large
// repeat of a multi-byte word) and the residual family (expressions the
// bounded-code oracle serves, e.g. "c*" & "c{m,M}"). Without giants, bounded
// candidates are a probe: when their install fails the caller builds an
// ordinary tokenizer; a giant left without any runtime ends in the
// protected-component error, because a giant is never compiled eagerly.
//
// Errors: Compilation("validated protected tokenizer component could not
// stay on its exact virtual runtime path ({reason}); refusing eager
// materialization"). Profile lines: ZORVANE_PROFILE_DYNAMIC_VIRTUAL_SELECTION
// (presence) and ZORVANE_PROFILE_COMPILE_SUMMARY (lenient off).
#pragma once

#include <optional>
#include <span>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::compiler {

[[nodiscard]] Result<std::optional<lexer::Tokenizer>> build_dynamic_virtual_tokenizer_from_exprs(
    const grammar::GrammarDef& grammar, std::span<const lexer::Expr> exprs,
    bool preserve_coordinates);

// The error text with its reason.
Error protected_component_error(std::string_view reason);

}  // namespace zorvane::compiler
