// The grammar transform chains: the fixed sequences of rewriting passes that
// every flat grammar goes through before tokenizer planning, analysis and
// table construction, one chain per compile road.
//
//  - `prepare_grammar_transforms_only` (static road): nullable-terminal
//    expansion, normalisation, single-use inlining, the identical-nonterminal
//    merge loop, the reduction bound, post-bound inlining, a second merge
//    loop when something changed, right-recursion elimination (plus one more
//    normalisation when indirect left recursion appeared), compaction.
//  - `prepare_dynamic_glr_transforms_impl` (dynamic road): expansion,
//    normalisation (dynamic or full by the flag), inlining, bound, post-bound
//    inlining, compaction.
//  - `prepare_grammar_for_vocab_partition`: expansion, null-production
//    inlining, pruning of unreachable rules, compaction.
//  - `prepare_dynamic_parser_after_terminal_domain_impl`: the dynamic chain
//    without expansion; also answers whether compaction rebuilt terminals.
//
// Every chain consumes its grammar and ends with dense terminal ids. Fresh
// nonterminals introduced by any pass get ids above both every nonterminal
// in use and `start`.
//
// Environment (read on every call): ZORVANE_PROFILE_COMPILE /
// ZORVANE_PROFILE_COMPILE_SUMMARY (presence; profile lines
// "[zorvane-profile] grammar_transform stage=..." on standard error),
// ZORVANE_SKIP_IDENTICAL_NT_MERGE (own test: trimmed value exactly "1", "on",
// "yes" or "true"), ZORVANE_MAX_RUNTIME_REDUCTION_LEN (strict unsigned
// decimal, default 5), plus the inlining switches of single_use_inlining.hpp.
//
// Errors: a normalisation refusal passes through unchanged (Compilation); a
// broken invariant inside a pass becomes InternalInvariant with its message,
// a resource limit Compilation("resource limit exceeded: ..."). Nothing of
// the partly rewritten grammar survives an error. Runs on the calling
// thread; chains on different grammars may run concurrently.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"

namespace zorvane::compiler {

inline constexpr uint64_t kDefaultMaxRuntimeReductionLen = 5;

[[nodiscard]] Result<grammar::GrammarDef> prepare_grammar_transforms_only(
    grammar::GrammarDef grammar);
[[nodiscard]] Result<grammar::GrammarDef> prepare_dynamic_glr_transforms_impl(
    grammar::GrammarDef grammar, bool dynamic_normal_form);
[[nodiscard]] Result<grammar::GrammarDef> prepare_grammar_for_vocab_partition(
    grammar::GrammarDef grammar);
// The grammar and whether compaction rebuilt the terminal list.
[[nodiscard]] Result<std::pair<grammar::GrammarDef, bool>>
prepare_dynamic_parser_after_terminal_domain_impl(grammar::GrammarDef grammar,
                                                  bool dynamic_normal_form);

// ---- Environment readers (exposed for tests) ----
// ZORVANE_MAX_RUNTIME_REDUCTION_LEN: optional "+", digits only, no trimming,
// no overflow; anything else (or unset) gives 5.
uint64_t max_runtime_reduction_len();
bool skip_identical_nonterminal_merge();
bool grammar_transform_profiling();

// The keys of `nonterminal_names` plus `start`.
std::set<uint32_t> collect_protected_nonterminals(const grammar::GrammarDef& grammar);

}  // namespace zorvane::compiler
