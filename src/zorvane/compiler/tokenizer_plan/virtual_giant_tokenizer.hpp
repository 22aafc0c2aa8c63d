// Virtual tokenizers for giant terminals: terminals too large to expand into
// lexer states ahead of time (a bounded repeat above 4095, or an expression
// the bounded-code residual runtime serves) are blanked in the physical
// build (an empty byte class keeps the id and contributes no state) and
// installed afterwards as virtual runtime components.
//
// Runtimes in this version: the zero-minimum unit repeat (a giant of one
// byte class, alone or beside other terminals). The repeat-intersection and
// residual installers refuse, and no expression is a bounded-code candidate.
// Consequently:
//   - a grammar without giants gets no tokenizer (the caller builds an
//     ordinary one);
//   - a grammar whose giants are not one unit repeat ends in the
//     protected-component error, because a giant is never compiled eagerly.
// The selection, the blanking and the physical builds run as they will once
// the other runtimes exist, so only their installers need wiring then.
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
