// Test support: a Constraint assembled from a zorv grammar (or a flat
// GrammarDef) and a vocabulary, from the compiler's existing pieces (zorv
// parse and lowering, the ordinary tokenizer build, the LALR table driver),
// for runtime tests written before the compile road exists. The constraint
// retains its LR table, uses the dynamic backend and carries plain token
// bytes; its dynamic-mask vocabulary is not built (runtime preparation
// does that).
// Link with: zorvane_grammar_zorv zorvane_grammar_lower
// zorvane_compiler_tokenizer_plan zorvane_glr_table zorvane_glr_analysis
// zorvane_runtime_constraint ZLIB::ZLIB nlohmann_json::nlohmann_json.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/vocab_of.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::testing {

[[nodiscard]] Result<grammar::GrammarDef> grammar_def_from_zorv(std::string_view zorv);

[[nodiscard]] Result<runtime::Constraint> constraint_from_grammar_def(
    const grammar::GrammarDef& grammar, const vocab::Vocab& vocab,
    std::span<const uint32_t> end_tokens = {});

[[nodiscard]] Result<runtime::Constraint> constraint_from_zorv(std::string_view zorv,
                                                               const vocab::Vocab& vocab,
                                                               std::span<const uint32_t> end_tokens = {});

// A vocabulary of the given byte strings, ids 0, 1, 2, ... in order.
using test_support::vocab_of;

// The Llama-3 vocabulary of tests/data (128256 tokens), loaded once; empty
// when the file is missing.
const vocab::Vocab& llama3_vocab();
const std::vector<uint32_t>& llama3_eos_token_ids();
// The GPT-2 vocabulary of tests/data (50257 tokens), loaded once; empty
// when the file is missing.
const vocab::Vocab& gpt2_vocab();

// A JSON grammar in zorv: objects, arrays, strings with escapes, numbers,
// literals; whitespace between tokens is ignored.
extern const char* const kZorvJsonGrammar;

// Arithmetic in zorv: sums, products, unary minus, calls and parentheses
// over numbers and identifiers; runs of spaces are ignored.
extern const char* const kZorvArithmeticGrammar;

// Statements in zorv where the keywords 'if' and 'in' overlap the
// identifiers (a lexer state matches both); whitespace and '#' comments are
// ignored.
extern const char* const kZorvKeywordGrammar;

}  // namespace zorvane::testing
