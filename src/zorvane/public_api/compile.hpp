// The compile entries of the library front: a Grammar, a vocabulary and
// build options to a runnable Constraint (`compile_with`), and the import
// front's dynamic entries underneath it.
//
// Roads of `compile_with`, first match wins:
//   FAST_BUILD                       fast-build road: the grammar and its
//                                    bound children flattened into one named
//                                    grammar, compiled on the dynamic road;
//   BALANCED, AUTO, FAST_RUNTIME     not built yet: a Compilation error that
//                                    names FAST_BUILD (never a silent switch
//                                    to another road).
// Boundary triggers are refused (TOKENS and EXACT) until they are built; an
// EXACT trigger on a constraint without a template parser gets its own
// message first.
//
// Errors: those of the import front, the dynamic road, end tokens
// ("duplicate end-token ID") and the messages listed with each entry.
// Threads: runs on the caller's thread; the road fans out on the compile
// pools.
#pragma once

#include <cstdint>
#include <span>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/public_api/build_options.hpp"
#include "zorvane/public_api/grammar.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::public_api {

// The GLR table construction handed to the pipeline (byte values fixed).
enum class GlrTableConstruction : uint8_t { LegacyRowBisim = 0, Lalr = 1, ExperimentalCoreMerged = 2 };

// Factors (and, for JSON Schema, prepares) one named grammar, lowers it and
// compiles it on the dynamic road into one constraint. No end-token choice.
[[nodiscard]] Result<runtime::Constraint> compile_dynamic_named_single(
    grammar::NamedGrammar grammar, const vocab::Vocab& vocab, GlrTableConstruction table,
    bool json_schema);

[[nodiscard]] Result<runtime::Constraint> compile_with(const Grammar& grammar,
                                                       const vocab::Vocab& vocab,
                                                       BuildOptions options);

// The largest token id a mask must cover: the larger of the body's largest
// original id and the last end token; absent when neither exists.
std::optional<uint32_t> max_original_token_id(const runtime::Constraint& constraint);

}  // namespace zorvane::public_api
