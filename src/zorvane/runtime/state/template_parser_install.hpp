// Installing a prepared template parser in a constraint, and the parser
// questions the commit and mask engines ask of a constraint whichever backend
// (template parser or retained LR table) it holds.
//
// Installation needs the constraint exclusively (before it is shared); the
// queries only read and may run on any thread. A query that finds neither a
// template parser nor an LR table is a broken invariant ("LR CONSTRAINT
// RUNTIME ACCESS IS FORBIDDEN: ...").
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/runtime/parser_backend/prepare.hpp"

namespace zorvane::runtime {
class Constraint;
}

namespace zorvane::runtime::parser_backend {

// A constraint whose masks come from segmented components joined by links
// (the overlay lists components and links and its mask is authoritative).
// Its parser can only be installed as a composition.
bool is_template_capable_segmented_composition(const Constraint& constraint);

// Prepares and installs the template parser of a freshly compiled
// constraint; a constraint that already has one is left as it is.
// `install_template_parser_in_coordinate` does the same for a constraint that
// is a component of a larger coordinate. Errors (Compilation) are those of
// `prepare_template_parser_impl` and `install_prepared_template_parser`; a
// segmented composition fails with "template-only parser composition/control
// closure is not implemented; no LR fallback is permitted".
[[nodiscard]] Result<void> install_template_parser_from_compile(Constraint& constraint);
[[nodiscard]] Result<void> install_template_parser_in_coordinate(Constraint& constraint, bool check_coordinate);

// The parser of `constraint` prepared but not installed; nothing when the
// constraint already has a template parser. Error (Compilation) "prepared
// standalone template parser is not valid for segmented composition".
[[nodiscard]] Result<std::optional<PreparedTemplateParser>> prepare_template_parser(const Constraint& constraint);

// Errors (Compilation): "template-only parser composition/control closure is
// not implemented; no LR fallback is permitted" when the parser has control
// terminals or the constraint is a segmented composition; the preparation's
// own errors. Without an LR table: the broken invariant "LR CONSTRAINT
// RUNTIME ACCESS IS FORBIDDEN: ...".
[[nodiscard]] Result<PreparedTemplateParser> prepare_template_parser_impl(const Constraint& constraint,
                                                                          bool use_compile_templates,
                                                                          bool check_coordinate);

// Replaces the constraint's commit programs by the prepared ones (and their
// fast forms, one per distinct template object), drops the
// caches that describe the old parser, installs the parser, drops the LR
// table, gives the constraint its own empty memos (Constraint::detach_caches;
// copies made before keep theirs) and primes the first commits
// (state/initial_commit_priming.hpp).
// Error (Compilation) "prepared template parser no longer matches its
// source constraint" when the constraint already has a template parser, has
// no LR table, or its table's state count, terminal count or skip terminals
// differ from what the parser was prepared from; the constraint is then
// unchanged.
[[nodiscard]] Result<void> install_prepared_template_parser(Constraint& constraint,
                                                            PreparedTemplateParser prepared);

// Terminals (bit `terminal_count` = end of input) that may follow `state`:
// the template parser's row when it has no composition, else the table's
// precomputed advance row when complete; none otherwise.
std::optional<lexer::BitSet> parser_advance_row(const Constraint& constraint, uint32_t state);

// Whether some terminal of `terminals` may follow `state`. A composed template
// parser answers true for any state in range and any non-empty set.
bool parser_advance_row_intersects(const Constraint& constraint, uint32_t state,
                                   const lexer::BitSet& terminals);

// The template parser's link-grammar control terminals, else the table's.
std::set<uint32_t> parser_control_terminals(const Constraint& constraint);
bool parser_is_control_terminal(const Constraint& constraint, uint32_t terminal);

}  // namespace zorvane::runtime::parser_backend
