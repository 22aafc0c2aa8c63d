#include "zorvane/terminal_dwa/synthesis/bounded_synthesis.hpp"

namespace zorvane::terminal_dwa {

ReducibleRepeatStats reducible_repeat_analysis_inner(const lexer::Expr&, uint64_t, ReducibleRepeatMemo&) { return {}; }
OptimisticSynthesisEstimate optimistic_synthesis_estimate_inner(const lexer::Expr&, OptimisticEstimateMemo&) {
  return {};
}
bool estimated_repeat_reduction_is_material(const lexer::Expr&, const lexer::Expr&, uint64_t, uint64_t) {
  return false;
}
bool vocabulary_only_probe_is_worthwhile(const lexer::Expr&, Volume) { return false; }
bool BoundedTerminalCandidateScanner::is_candidate(const lexer::Expr&) { return false; }
std::pair<lexer::Expr, bool> synthesize_expression(const lexer::Expr& expr, uint64_t) { return {expr, false}; }
std::tuple<lexer::Expr, bool, bool> synthesize_expression_for_vocab(const lexer::Expr& expr, uint64_t,
                                                                    const vocab::Vocab&,
                                                                    lexer::VocabularyRepeatHorizonCache&) {
  return {expr, false, false};
}
SynthesizedTerminalExpressions synthesize_terminal_expressions_for_horizon(std::span<const lexer::Expr> e, uint64_t) {
  return {std::vector<lexer::Expr>(e.begin(), e.end()), {}};
}
SynthesizedTerminalExpressions synthesize_bounded_terminal_expressions(std::span<const lexer::Expr> e,
                                                                       const vocab::Vocab&,
                                                                       lexer::VocabularyRepeatHorizonCache&) {
  return {std::vector<lexer::Expr>(e.begin(), e.end()), {}};
}
std::optional<uint64_t> structural_pair_component_count(const lexer::Expr&, const lexer::Expr&) { return std::nullopt; }

}  // namespace zorvane::terminal_dwa
