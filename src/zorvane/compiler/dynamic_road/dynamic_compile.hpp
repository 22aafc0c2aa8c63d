// The dynamic compile road: a flat grammar and a vocabulary become one
// dynamic-mask `Constraint` (masks computed at decode time by walking the
// vocabulary's byte trie through the lexer; no terminal or parser DWAs).
// The road builds the runtime tokenizer, the GLR table and the dynamic-mask
// vocabulary side by side on the compile pool and assembles them.
//
// Two variants. Early overlap (more than 64 rules, no direct-regular
// automaton, terminals within a cost budget of 65536, macro parallelism on,
// ZORVANE_DISABLE_DYNAMIC_EARLY_OVERLAP not "1"/"on"/"yes"/"true",
// ZORVANE_PROFILE_DYNAMIC_MASK_QUOTIENT absent): the tokenizer is built while
// the parser-side transforms and the table run, and rebuilt when those
// transforms change the terminal domain. Staged (all others): every
// transform first, then tokenizer | (table | vocabulary); a tiny grammar
// (<= 16 terminals, <= 64 rules, direct-regular automaton of <= 64 states
// or none) with small synthesis estimates (total <= 4096, max <= 2048) runs
// all of it on the single-thread compile pool.
//
// A direct-regular grammar on the LR backend keeps its automaton in the
// grammar and gets an executable direct-regular table.
//
// Two parser backends. The LR-table backend keeps the GLR table in the
// constraint (dynamic normal form only). The template-DFA backend brings the
// grammar to the full normal form, prepares the native template parser from
// the table (a direct-regular grammar: from its automaton, taken out of the
// grammar, over a placeholder table) and keeps no table; a grammar whose
// template parser cannot be prepared fails with Compilation("compiler must
// prepare a complete native parser before Constraint materialization:
// {reason}"), never falling back to the table.
//
// The result is the assembled constraint (finalized with its runtime caches
// when `finalize_runtime`, else carrying an empty `DynamicMaskVocab`), the
// transformed grammar for composition, and the start nullability of the
// incoming grammar. `DynamicConstraint` (dynamic_constraint/) wraps it.
//
// Errors: tokenizer and transform errors pass through; a grammar that
// breaks the table normal form after the transforms is a GrammarParse error
// "[zorvane] grammar precondition violations:\n{}"; invariant stops become
// InternalInvariant and resource limits Compilation("resource limit
// exceeded: {}") at this entry. Profile lines under
// ZORVANE_PROFILE_COMPILE_SUMMARY; trace spans under
// ZORVANE_TRACE_BUILD_REMAINDER.
//
// Threads: blocks the caller until the pools finish; the vocabulary is
// shared read-only and its derived caches are once-initialised.
#pragma once

#include <cstdint>
#include <optional>

#include "zorvane/compiler/dynamic_road/dynamic_schedule.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::compiler {

// 0: template-DFA parser, 1: GLR-table parser.
enum class DynamicParserBackend : uint8_t { TemplateDfa = 0, LrTable = 1 };

// The backend of ordinary dynamic compiles, read on every call: template-DFA
// when ZORVANE_DYNAMIC_TEMPLATE_DFA, trimmed, is exactly "1", "on", "yes" or
// "true" (case-sensitive); the LR table otherwise (unset included).
DynamicParserBackend ordinary_dynamic_backend();

struct DynamicRoadOutput {
  runtime::Constraint constraint;
  grammar::GrammarDef composition_grammar;
  bool start_nullable = false;
  // Which schedule ran (diagnostics and tests).
  bool early_overlap = false;
  bool tiny_single_thread = false;
};

[[nodiscard]] Result<DynamicRoadOutput> compile_dynamic_road(grammar::GrammarDef grammar, const vocab::Vocab& vocab,
                                                             glr::GlrTableConstruction construction,
                                                             bool finalize_runtime, DynamicParserBackend backend);

}  // namespace zorvane::compiler
