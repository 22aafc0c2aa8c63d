// The dynamic tokenizer lane: chooses how the dynamic compile road builds
// its byte lexer over all terminals, then drains nullable terminals from the
// start state and, where allowed, tries to determinise.
//
// Lanes, in order: virtual giant terminals (virtual_giant_tokenizer.hpp);
// the mask-token quotient pair (on request through
// ZORVANE_DYNAMIC_MASK_TOKEN_QUOTIENT; its synthetic plan is not part of
// this version, so the request falls through); the direct exact runtime
// when some terminal has the deferred dense shape (`base & other`): each
// such terminal gets a fresh residual isolation class and the exact
// partitioned runtime build (exact_runtime_tokenizer.hpp); hybrid partitions
// behind the master-prover gate (96 terminals or more, adaptive off); hybrid
// partitions without it (fewer terminals); environment-driven partitions
// when ZORVANE_LEXER_SINGLETONS, ZORVANE_LEXER_ADAPTIVE or
// ZORVANE_ADAPTIVE_LEXER_MAX_DEPTH is present.
//
// Hybrid partition ids: residual classes isolate; byte literals share their
// named partition (or the default one) only when at least
// ZORVANE_DYNAMIC_LITERAL_GROUP_MIN_SIZE (default 64) literals share the
// name, else each is a singleton "dynamic-small-literal:{id}"; every other
// terminal is a singleton "dynamic-nonliteral:{id}" (with
// ZORVANE_DYNAMIC_NONLITERAL_SINGLETONS on, the default).
//
// Determinisation: only for tokenizers with epsilon edges and at most
// ZORVANE_DYNAMIC_LEXER_MAX_SOURCE_STATES states (default 1). Full
// tokenizer determinisation is not part of this version, so an attempt
// leaves the tokenizer as it is (the profile line reports the attempt).
// Mask projection: a virtual tokenizer with residual runtimes, compiled
// without a mask vocabulary of its own, gets its residual mask tokenizer
// (horizon: the longest token) when the dense-state work stays within
// ZORVANE_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION_MAX_DENSE_STATES (default
// 1048576) and neither ZORVANE_DYNAMIC_TRANSFER_VIRTUAL_RESIDUAL_PROJECTIONS
// nor ZORVANE_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION is switched off.
//
// Errors: the virtual lane's protected-component error;
// InternalInvariant("residual isolation class id overflow") when no class id
// is left; unwound invariants and resource limits of the builders and an
// invalid strict switch become Errors here. Environment read on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/lexer/runtime_residual/mask_projection.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::compiler {

inline constexpr size_t kMasterProverGateMinTerminals = 96;

// Which construction produced the main tokenizer (for callers and tests).
enum class DynamicTokenizerPath : uint8_t {
  Virtual,
  QuotientRuntime,
  DirectExactRuntime,
  GatedHybrid,
  Hybrid,
  EnvironmentPartitions,
};

struct DynamicTokenizerLane {
  lexer::Tokenizer tokenizer;
  // The synthesized tokenizer and the state map from the main tokenizer's
  // states onto it; never present in this version.
  std::optional<std::pair<lexer::Tokenizer, std::vector<uint32_t>>> quotient_pair;
  DynamicTokenizerPath path = DynamicTokenizerPath::Hybrid;
  double elapsed_ms = 0.0;
  // The residual mask tokenizer and its projections (see the file comment).
  std::optional<std::pair<lexer::Tokenizer, std::vector<lexer::VirtualResidualMaskProjection>>> mask_projection;
};

[[nodiscard]] Result<DynamicTokenizerLane> build_dynamic_tokenizer_lane(
    const grammar::GrammarDef& grammar, std::span<const lexer::Expr> exprs,
    bool contains_large_bounded_repeat, const vocab::Vocab& vocab, bool with_mask_vocab,
    bool profile);

std::vector<uint32_t> lexer_partition_ids_dynamic_hybrid(
    const grammar::GrammarDef& grammar, const ResidualIsolationClasses& residual_classes,
    bool nonliteral_singletons);

// The bytes that can occur in a string the expression matches (over-approximated).
lexer::U8Set support(const lexer::Expr& expr);

// The bytes of every token wholly made of JSON-string-safe characters (valid
// UTF-8 with no double quote, backslash, control byte 0x00-0x1F or 0x7F).
lexer::U8Set safe_slice_token_bytes(const vocab::Vocab& vocab);

}  // namespace zorvane::compiler
