// Exact-subtraction lowering: every `Exclude` whose left operand (through
// groups) names a nonterminal rule N means "N without the listed top-level
// alternatives" (compared structurally after inlining nonterminal rules, the
// comparison lowering itself uses). Each such site becomes a reference to a
// plain result rule: N's alternatives are split into parts by the removed
// lists that contain them ("__exact_sub_{N}_part"), the parts are joined by a
// balanced tree of two-way choice rules ("__exact_sub_{N}_tree"), and each
// distinct removed list gets a result rule ("__exact_sub_{N}_result") that
// chooses the tree nodes covering the runs of surviving parts. Names are made
// fresh with "_1", "_2", ...; N's name is sanitised to ASCII letters, digits
// and "_". New rules (internal, nonterminal) follow all existing rules,
// grouped by N in ascending order. Sites inside terminal rules stay.
//
// Errors (GrammarParse): "unknown rule referenced in exact alternative
// subtraction: {}", the comparison's size limit, and the nesting limit; on
// an error the grammar is unchanged. Threads: pure function of its argument.
#pragma once

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::grammar::exact_subtraction_lowering {

[[nodiscard]] Result<void> lower_exact_subtractions(NamedGrammar& grammar);

// Every character other than an ASCII letter or digit becomes "_"; an empty
// result becomes "rule".
std::string sanitize_name_component(std::string_view name);

}  // namespace zorvane::grammar::exact_subtraction_lowering
