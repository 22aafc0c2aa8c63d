// Preparation: a table-free `TemplateParser` from the parts the compiler made
// for one constraint, or from finished per-terminal commit records.
//
// Two roads. A direct-regular grammar whose table has no rules and no action
// rows takes the sparse road (sparse_regular.hpp). Every other table takes
// the native road: it characterises every terminal of the table through the
// native table index, compiles each distinct characterisation once with the
// native program compiler, compiles the end-of-input relation the same way
// and assembles the parser with its certificate rows; beside that it builds
// the metadata, the parser's embedding (how the grammar returns to a parent)
// and its link grammar with the table's stack effects. A terminal whose
// program cannot be compiled fails the whole preparation: there is never a
// fallback to the LR table. A table whose embedding cannot be built (no
// canonical return, a finish relation without a finite program) still gets
// its parser, without embedding and without stack effects.
//
// Errors are Compilation errors: "terminal {} template compilation failed:
// {}; refusing table fallback", the index and completion texts, the
// inventory texts of inventory.hpp, the link grammar's texts, and "template
// parser must provide every terminal relation, including explicit empty
// relations". `from_compiler_parts` also returns an invariant stop inside the
// preparation as an InternalInvariant error and a resource limit as
// "resource limit exceeded: {}".
//
// The native road's three parts (programs, completion, metadata) run as
// fork-join pairs on the current task arena unless macro parallelism is off
// or the arena has one thread; then in that order. Results never depend on
// scheduling; of several failures the programs' comes first, then the
// completion's, then the metadata's. Nothing of a failed preparation
// survives.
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
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/runtime/parser_backend/template_embedding.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"

namespace zorvane::runtime::parser_backend {

struct PreparedTemplateParser {
  std::shared_ptr<TemplateParser> parser;  // not yet shared: may still be changed
  std::vector<artifact::SharedCommitTemplateDfas> templates;  // one per terminal
  uint32_t source_state_count = 0;                            // the table's num_states
  uint32_t source_terminal_count = 0;                         // the table's num_terminals
};

// The parser of one compiled table. `regular` is the grammar's
// direct-regular automaton, if it has one. `retained` holds one optional
// template automaton per terminal from an earlier compile; it is used only
// when its length equals the terminal count and `ignore_retained` is off, and
// then its terminals are compiled from their automata instead of being
// characterised. `link_terminal` is an extra ignore terminal of the link
// grammar. `check_coordinate` refuses, on the sparse road, a stack coordinate
// other than the table's.
[[nodiscard]] Result<PreparedTemplateParser> from_compiler_parts(
    const glr::GLRTable& table, const grammar::DirectRegularAutomaton* regular,
    std::span<const std::optional<artifact::LabelDfa>> retained, std::optional<uint32_t> link_terminal,
    bool ignore_retained, bool check_coordinate);

// The native road alone. Of several failing terminals the smallest id is
// reported.
[[nodiscard]] Result<PreparedTemplateParser> prepare_native(
    const glr::GLRTable& table, std::span<const std::optional<artifact::LabelDfa>> retained = {},
    bool ignore_retained = false, std::optional<uint32_t> link_terminal = std::nullopt);

// The parser's embedding and link grammar, read off a table index.
struct Metadata {
  std::shared_ptr<const TemplateEmbedding> embedding;
  std::shared_ptr<const LinkGrammar> link_grammar;
};

// The link grammar of the index's table (its message as a Compilation error)
// and, when the table has a canonical return, the embedding from the index;
// the link grammar then carries the table's stack effects when they can be
// summarised. A missing return or a failed embedding leaves the embedding
// absent and the link grammar without effects; a failed summary leaves only
// the effects absent.
[[nodiscard]] Result<Metadata> metadata(const parser_dwa::templates::native::NativeTableIndex& index,
                                        const parser_dwa::templates::native::program::ProgramCompiler& compiler,
                                        std::optional<uint32_t> link_terminal);

// A parser from one record per terminal (an absent record is reported as a
// missing template) and the completion record.
[[nodiscard]] Result<std::shared_ptr<TemplateParser>> compile_parser(
    uint32_t state_count, uint32_t terminal_count, std::set<uint32_t> skip_terminals,
    std::span<const artifact::SharedCommitTemplateDfas> records, artifact::CommitTemplateDfas completion);

}  // namespace zorvane::runtime::parser_backend
