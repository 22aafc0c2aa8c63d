// Bounded terminal synthesis: rewriting terminal expressions whose large
// bounded repeats cost many lexer states into expressions that count only as
// far as a token of at most H bytes can reach. When every token has at most
// H bytes, a token passes through at most ceil(H / w) repetitions of a body
// that consumes at least w bytes, so a repeat {m, M} may be capped at
// m + ceil(H / w) + 2 when that is below M and the saving is material. The
// rewritten expressions are not exact by themselves: a tokenizer built from
// them is proven exact for the vocabulary afterwards (certified state maps).
//
// Estimates (state volume and minimum bytes live in synthesis_estimates.hpp):
// the reducible-repeat statistics of the candidate test, the optimistic
// estimate of the vocabulary-only probe and the materiality test of one
// repeat reduction. Drivers: `synthesize_terminal_expressions_for_horizon`
// (a fixed horizon, every terminal, normalised) and
// `synthesize_bounded_terminal_expressions` (the vocabulary's horizon, only
// the pathological terminals that pass the selection, rewritten in parallel).
//
// Counts saturate, nothing fails. `Shared` nodes are memoised by identity in
// the estimates and rewritten afresh at every visit. The repeat-horizon cache
// may be shared between threads; scanners and memos are used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/terminal_dwa/synthesis/synthesis_estimates.hpp"

namespace zorvane::vocab {
class Vocab;
}
namespace zorvane::lexer {
class VocabularyRepeatHorizonCache;
}

namespace zorvane::terminal_dwa {

struct ReducibleRepeatStats {
  uint64_t min_consumed_bytes = 0;
  Volume reduction_product = 0;
  uint64_t max_reducible_bound = 0;
  uint64_t reducible_repeats = 0;
  bool operator==(const ReducibleRepeatStats&) const = default;
};

struct OptimisticSynthesisEstimate {
  Volume full_volume = 0;
  Volume synthesized_volume = 0;
  uint64_t min_consumed_bytes = 0;
  bool changed = false;
  bool operator==(const OptimisticSynthesisEstimate&) const = default;
};

using ReducibleRepeatMemo = absl::flat_hash_map<const lexer::Expr*, ReducibleRepeatStats>;
using OptimisticEstimateMemo = absl::flat_hash_map<const lexer::Expr*, OptimisticSynthesisEstimate>;

struct SynthesizedTerminalExpressions {
  std::vector<lexer::Expr> expressions;     // one per terminal, in terminal order
  std::vector<uint32_t> changed_terminals;  // ascending
};

ReducibleRepeatStats reducible_repeat_analysis_inner(const lexer::Expr& expr, uint64_t horizon,
                                                     ReducibleRepeatMemo& memo);
OptimisticSynthesisEstimate optimistic_synthesis_estimate_inner(const lexer::Expr& expr,
                                                                OptimisticEstimateMemo& memo);
// Whether capping `body` at `old_max` to `new_body` at `new_max` saves at
// least 64 volume units and leaves at most three quarters.
bool estimated_repeat_reduction_is_material(const lexer::Expr& body, const lexer::Expr& new_body, uint64_t old_max,
                                            uint64_t new_max);
bool vocabulary_only_probe_is_worthwhile(const lexer::Expr& expr, Volume volume);

class BoundedTerminalCandidateScanner {
 public:
  explicit BoundedTerminalCandidateScanner(uint64_t horizon) : horizon_(horizon) {}
  uint64_t horizon() const { return horizon_; }
  // The statistics of `expr` with this scanner's horizon and memo.
  ReducibleRepeatStats stats(const lexer::Expr& expr) {
    return reducible_repeat_analysis_inner(expr, horizon_, memo_);
  }
  bool is_candidate(const lexer::Expr& expr);

 private:
  ReducibleRepeatMemo memo_;
  uint64_t horizon_;
};

// (rewritten expression, changed)
std::pair<lexer::Expr, bool> synthesize_expression(const lexer::Expr& expr, uint64_t horizon);
// (rewritten expression, changed, used_vocab)
std::tuple<lexer::Expr, bool, bool> synthesize_expression_for_vocab(const lexer::Expr& expr, uint64_t horizon,
                                                                    const vocab::Vocab& vocab,
                                                                    lexer::VocabularyRepeatHorizonCache& cache);

SynthesizedTerminalExpressions synthesize_terminal_expressions_for_horizon(std::span<const lexer::Expr> expressions,
                                                                           uint64_t horizon);
SynthesizedTerminalExpressions synthesize_bounded_terminal_expressions(std::span<const lexer::Expr> expressions,
                                                                       const vocab::Vocab& vocab,
                                                                       lexer::VocabularyRepeatHorizonCache& cache);

// Number of structural components of the pair (full, synthesized), when
// known; callers treat an unknown count like a count of at most 1.
std::optional<uint64_t> structural_pair_component_count(const lexer::Expr& full, const lexer::Expr& synthesized);

}  // namespace zorvane::terminal_dwa
