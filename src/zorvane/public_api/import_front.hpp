// The import front: grammar source text to named grammars. Parse steps wrap
// the language front ends (every error they report is already GrammarParse,
// set where the front end fails, and passes through unchanged); the compile
// entries receive them as function
// values, so they are generic over the language only through a parse step
// and an optional transform step.
//
// Also here: the end-token choice appended to a grammar's start, lowering a
// source to the flat GrammarDef with per-phase profile lines, the split of a
// grammar into dynamic alternatives, and the placeholder token ids that
// stand in for external subgrammars.
//
// Profile output (standard error): with ZORVANE_PROFILE_COMPILE_SUMMARY on
// (lenient reader, read per phase) every phase prints
// "[zorvane/profile][import-phase-start] name={}" and
// "[zorvane/profile][import-phase-end] name={} elapsed_ms={:.3}"; with
// ZORVANE_PROFILE_DYNAMIC_TOP present the dynamic import prints its
// one-line summaries.
//
// Threads: pure functions of their arguments and the environment.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::public_api {

using ParseStep = Result<grammar::NamedGrammar> (*)(std::string_view source);
// Changes the grammar in place; only JSON Schema has one.
using TransformStep = Result<void> (*)(grammar::NamedGrammar& grammar);

[[nodiscard]] Result<grammar::NamedGrammar> parse_ebnf_to_named(std::string_view source);
[[nodiscard]] Result<grammar::NamedGrammar> parse_lark_to_named(std::string_view source);
// A source that declares external grammars is refused by the zorv front end.
[[nodiscard]] Result<grammar::NamedGrammar> parse_zorv_to_named(std::string_view source);

// Phases "lower_factored_named_grammar", "parse_named", "factor_named_grammar",
// "transform_named_grammar" (with a transform), "ast_lower". Errors:
// GrammarParse from the parse, transform or lowering.
[[nodiscard]] Result<grammar::GrammarDef> lower_factored_named_grammar(
    std::string_view source, ParseStep parse, TransformStep transform,
    std::span<const uint32_t> end_tokens);

// Appends a start rule "__zorvane_start_with_end_token" (or the first free
// "{base}_{n}", n from 2) = old start, then the end tokens (ascending,
// distinct; one token alone, several as a choice). No tokens: unchanged.
void append_end_token_choice(grammar::NamedGrammar& grammar, std::span<const uint32_t> end_tokens);

// Parses, then `dynamic_named_alternatives_from_named`.
[[nodiscard]] Result<std::vector<grammar::NamedGrammar>> dynamic_named_alternatives(
    std::string_view source, ParseStep parse, TransformStep transform,
    std::span<const uint32_t> end_tokens);
// Factors, transforms and, when the start is a choice and the grammar holds
// an embedded direct-regular region, splits it into one grammar per start
// alternative; otherwise one grammar. Each gets the end-token choice. Never
// empty.
[[nodiscard]] Result<std::vector<grammar::NamedGrammar>> dynamic_named_alternatives_from_named(
    grammar::NamedGrammar grammar, TransformStep transform, std::span<const uint32_t> end_tokens);

inline constexpr const char* kNoPlaceholderId =
    "every u32 token ID is occupied; no external-subgrammar placeholder is available";

// 0 for an empty vocabulary; max id + 1 below 2^32-1; else the smallest free
// id. Compilation error kNoPlaceholderId when every u32 id is a token.
[[nodiscard]] Result<uint32_t> first_external_placeholder_token_id(const vocab::Vocab& vocab);
// From the base id upwards, skipping `avoid` (tested first), entry ids and
// exact-only ids.
[[nodiscard]] Result<uint32_t> external_placeholder_token_id_avoiding(
    const vocab::Vocab& vocab, std::span<const uint32_t> avoid);

}  // namespace zorvane::public_api
