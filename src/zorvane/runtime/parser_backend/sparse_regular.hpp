// Sparse regular templates: commit programs for a grammar handed over as a
// direct-regular automaton, with no parse table behind them.
//
// The parser stack holds one automaton configuration. Configuration symbol 0
// is the epsilon closure of all start states, symbol k + 1 the closure of
// state k, so n states give n + 1 stack symbols. Terminal t's template pops
// the current configuration and pushes any configuration its t-successors
// lead to (a configuration whose only t-successor is itself becomes a READ);
// the completion template pops every accepting configuration.
//
// Cost: one closure walk per configuration (O(n * (states + edges)) worst
// case); equal target lists of one terminal share one middle state. Pure
// function; thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/runtime/parser_backend/prepare.hpp"

namespace zorvane::runtime::parser_backend {

struct SparseRegularTemplates {
  // One entry per terminal id, every entry present.
  std::vector<artifact::SharedCommitTemplateDfas> terminal_templates;
  artifact::CommitTemplateDfas completion;
  // n + 1 for n automaton states.
  uint32_t stack_symbol_count = 0;
};

// Errors (Compilation): "regular stack alphabet too large" (also when a
// configuration symbol would reach the reserved label range 0x7FFFFFFE and
// up); "invalid sparse regular automaton coordinate" (a start, epsilon or
// transition target not below the state count, or a terminal id not below
// `terminal_count`); the construction guards "invalid sparse regular state",
// "regular template did not satisfy the split phase contract" and "regular
// completion template failed phase contract".
[[nodiscard]] Result<SparseRegularTemplates> sparse_regular_templates(
    const grammar::DirectRegularAutomaton& automaton, uint32_t terminal_count);

// The template parser of a direct-regular grammar, whose compiled table has
// no rules and no action rows: the stack holds automaton configurations and
// the parser is assembled from the templates above. Its embedding enters
// through every terminal, returns by popping one symbol and finishes with the
// completion (plus the start configuration alone when the grammar is
// nullable). The link grammar comes from the table (`link_terminal` as its
// extra ignore terminal) and carries the templates' stack effects. Errors
// (Compilation): those of `sparse_regular_templates` and of assembly, "template
// conversion would change a composed parser's stack coordinate" when
// `check_coordinate` is set and the configuration count differs from the
// table's state count, the link-program texts of a nullable finish, and the
// link grammar's message.
[[nodiscard]] Result<PreparedTemplateParser> prepare_sparse_regular(const glr::GLRTable& table,
                                                                    const grammar::DirectRegularAutomaton& regular,
                                                                    std::optional<uint32_t> link_terminal,
                                                                    bool check_coordinate);

}  // namespace zorvane::runtime::parser_backend
