// Preparation: a table-free `TemplateParser` from a compiled GLR table (the
// native road), or from finished per-terminal commit records.
//
// The native road characterises every terminal of the table through the
// native table index, compiles each distinct characterisation once with the
// native program compiler, compiles the end-of-input relation the same way
// and assembles the parser with its certificate rows. A terminal whose
// program cannot be compiled fails the whole preparation: there is never a
// fallback to the LR table.
//
// Errors are Compilation errors: "terminal {} template compilation failed:
// {}; refusing table fallback", the index and completion texts, the
// inventory texts of inventory.hpp, and "template parser must provide every
// terminal relation, including explicit empty relations".
//
// Runs on the calling thread (the grouped compile forks on the current task
// arena unless macro parallelism is off); results never depend on
// scheduling. Nothing of a failed preparation survives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"

namespace zorvane::runtime::parser_backend {

struct PreparedTemplateParser {
  std::shared_ptr<TemplateParser> parser;  // not yet shared: may still be changed
  std::vector<artifact::SharedCommitTemplateDfas> templates;  // one per terminal
  uint32_t source_state_count = 0;                            // the table's num_states
  uint32_t source_terminal_count = 0;                         // the table's num_terminals
};

// The native road. `retained` holds one optional template automaton per
// terminal from an earlier compile; it is used only when its length equals
// the terminal count and `ignore_retained` is off, and then its terminals are
// compiled from their automata instead of being characterised. Of several
// failing terminals the smallest id is reported.
[[nodiscard]] Result<PreparedTemplateParser> prepare_native(
    const glr::GLRTable& table, std::span<const std::optional<artifact::LabelDfa>> retained = {},
    bool ignore_retained = false);

// A parser from one record per terminal (an absent record is reported as a
// missing template) and the completion record.
[[nodiscard]] Result<std::shared_ptr<TemplateParser>> compile_parser(
    uint32_t state_count, uint32_t terminal_count, std::set<uint32_t> skip_terminals,
    std::span<const artifact::SharedCommitTemplateDfas> records, artifact::CommitTemplateDfas completion);

}  // namespace zorvane::runtime::parser_backend
