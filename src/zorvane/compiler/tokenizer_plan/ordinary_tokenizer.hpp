// The ordinary tokenizer build and the lexer-partition building blocks that
// every tokenizer lane shares: one terminal's expression, per-terminal
// residual isolation classes, lexer partition ids, the pipeline's adaptive
// switch, the partitioned build of a grammar and an unpartitioned build of a
// plain expression list.
//
// Partition ids: each terminal gets a key, the first that applies of
// "terminal:{id}" (singletons), "residual-isolation:{class}", "named:{name}"
// and "default"; keys become ids 0, 1, ... in order of first appearance by
// terminal id, so terminal 0 is always in partition 0.
//
// Failures unwind (the compile entry turns them into Errors): a residual
// class list of the wrong length ("one residual-isolation entry is required
// per terminal") and an invalid ZORVANE_LEXER_SINGLETONS value (the strict
// reader's message) are broken invariants; builder failures pass through.
// Profile switches only add lines on standard error. Environment read on
// every call. Runs on the calling thread; the builders use the current pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::compiler {

// The tri-state handed to the partitioned builders, one byte as callers keep it.
enum class AdaptiveOverride : uint8_t { Off = 0, On = 1, Unspecified = 2 };

using lexer::ResidualIsolationClasses;

// Literal: its bytes; Pattern: the parsed regex; Expr: a copy (handles
// shared); SpecialToken: the empty choice, which never matches.
lexer::Expr terminal_expr(const grammar::Terminal& terminal);

ResidualIsolationClasses lexer_residual_isolation_classes(const grammar::GrammarDef& grammar);
std::vector<uint32_t> lexer_partition_ids_with_residual_classes(
    const grammar::GrammarDef& grammar, bool singletons,
    const ResidualIsolationClasses& residual_classes);
// ZORVANE_LEXER_ADAPTIVE (lenient, off by default) when present; else whether
// ZORVANE_ADAPTIVE_LEXER_MAX_DEPTH is present.
bool lexer_adaptive_enabled();
// ZORVANE_LEXER_SINGLETONS through the strict reader, default off; an invalid
// value unwinds as a broken invariant with the reader's message.
bool lexer_singletons_enabled();
// Display names of all terminals, in id order.
std::vector<std::string> terminal_labels(const grammar::GrammarDef& grammar);

lexer::Tokenizer build_ordinary_compile_tokenizer(const grammar::GrammarDef& grammar,
                                                  AdaptiveOverride adaptive);
lexer::Tokenizer build_tokenizer(const grammar::GrammarDef& grammar);
lexer::Tokenizer build_tokenizer_from_exprs(std::span<const lexer::Expr> exprs,
                                            std::optional<std::span<const std::string>> labels);

}  // namespace zorvane::compiler
