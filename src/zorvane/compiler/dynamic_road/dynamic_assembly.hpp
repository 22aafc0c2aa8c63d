// Assembly of a dynamic-mask `Constraint` from compiler parts: a tokenizer,
// an optional GLR table, terminal names, the ignore terminal, the
// vocabulary's byte table, the special-token terminals and a
// `DynamicMaskVocab`. Every other field of the record starts empty: the
// result is "unfinalized" (no runtime caches) until its owner calls
// `Constraint::rebuild_dynamic_runtime_caches`, after any adjustment (mask
// tokenizer quotient, composition data) it still wants to make.
//
// The constraint shares the vocabulary's byte table (identity, never a
// copy); with a vocabulary supplied even the empty-byte id list is the
// vocabulary's cached one.
//
// Two roads. The retained-LR road keeps the GLR table for the commit engine
// and the mask walk. The template road prepares the native template parser
// from the table (and from the grammar's direct-regular automaton, whose
// placeholder table has no rules and no action rows), drops the table and
// assembles a table-free constraint around the parser and its commit
// programs.
//
// Failures are internal invariant stops (unwinding), with fixed messages:
// terminal expressions that do not fit the tokenizer, a byte table that is
// not the supplied vocabulary's own, a retained-LR result without table, a
// template result with one. A grammar whose template parser cannot be
// prepared is a Compilation error of the template road (below).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/constraint/constraint_fwd.hpp"
#include "zorvane/runtime/constraint/constraint_parts.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::compiler {

struct DynamicRuntimeParts {
  std::optional<runtime::TerminalExpr> ignore_expr;
  std::shared_ptr<const lexer::Tokenizer> tokenizer;  // required
  std::shared_ptr<const glr::GLRTable> table;  // null: none
  std::optional<runtime::DirectRegularAutomaton> direct_regular_automaton;
  std::vector<std::string> terminal_names;
  // One expression per terminal, or null. The tokenizer already holds its
  // own; a list that does not fit its terminal count is refused.
  lexer::TerminalExprs terminal_exprs;
  std::optional<uint32_t> ignore_terminal;
  std::shared_ptr<const vocab::VocabEntries> vocab_tokens;
  std::vector<runtime::SpecialTokenTerminal> special_token_terminals;
};

// A new handle to the vocabulary's own byte table (it keeps a copy of the
// vocabulary handle alive).
std::shared_ptr<const vocab::VocabEntries> vocab_byte_table_handle(const vocab::Vocab& vocab);

runtime::Constraint constraint_from_runtime_parts(DynamicRuntimeParts parts, runtime::DynamicMaskVocab dynamic_vocab,
                                                  const vocab::Vocab* vocab);

// The retained-LR constraint of the dynamic compile road (the table is kept
// for the commit engine and the mask walk); `late_bind_vocab` holds the
// vocabulary.
runtime::Constraint lr_constraint_from_parts_unfinalized(
    std::shared_ptr<const glr::GLRTable> table, std::vector<std::string> terminal_names, lexer::Tokenizer tokenizer,
    std::optional<runtime::DirectRegularAutomaton> direct_regular_automaton, std::optional<uint32_t> ignore_terminal,
    std::vector<runtime::SpecialTokenTerminal> special_token_terminals, const vocab::Vocab& vocab,
    runtime::DynamicMaskVocab dynamic_vocab);

// The table-free constructor: the constraint of `tokenizer` driven by
// `parser` and its commit programs (one optional record per terminal). Fast
// commit programs are computed from the records unless `views` gives them;
// given views must cover every terminal and each must be built from the very
// record of its terminal (identity). A composed parser takes no standalone
// views. `late_bind_vocab` holds the vocabulary; the result has no table, no
// direct-regular automaton and no special-token terminals.
runtime::Constraint template_constraint_from_parts_unfinalized(
    lexer::Tokenizer tokenizer, std::vector<std::string> terminal_names, std::optional<uint32_t> ignore_terminal,
    std::vector<std::shared_ptr<const runtime::CommitTemplateDfas>> templates,
    std::shared_ptr<const runtime::TemplateParser> parser, const vocab::Vocab& vocab,
    runtime::DynamicMaskVocab dynamic_vocab,
    std::optional<std::vector<std::shared_ptr<const runtime::FastCommitTemplateDfas>>> views = std::nullopt);

// The template road of the dynamic compile: prepares the native template
// parser from `table` (with `regular`, the grammar's direct-regular
// automaton, when the grammar was handed over as one), drops the table and
// assembles the table-free constraint; the special-token terminals and the
// direct-regular marker are then set on it. A table with control terminals
// (composition closure) and every preparation failure are refused, never
// answered by the retained table:
// Compilation("compiler must prepare a complete native parser before
// Constraint materialization: {reason}").
[[nodiscard]] Result<runtime::Constraint> template_road_constraint_unfinalized(
    std::shared_ptr<const glr::GLRTable> table, std::vector<std::string> terminal_names, lexer::Tokenizer tokenizer,
    const grammar::DirectRegularAutomaton* regular, std::optional<uint32_t> ignore_terminal,
    std::vector<runtime::SpecialTokenTerminal> special_token_terminals, const vocab::Vocab& vocab,
    runtime::DynamicMaskVocab dynamic_vocab);

}  // namespace zorvane::compiler
