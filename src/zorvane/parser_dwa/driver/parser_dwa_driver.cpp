#include "zorvane/parser_dwa/driver/parser_dwa_driver.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/parser_dwa/parser_nwa.hpp"
#include "zorvane/parser_dwa/post/defaults.hpp"
#include "zorvane/parser_dwa/post/fallback.hpp"
#include "zorvane/parser_dwa/post/immediate.hpp"
#include "zorvane/parser_dwa/resolve_negatives.hpp"
#include "zorvane/parser_dwa/services.hpp"
#include "zorvane/parser_dwa/support_det/determinize_supports.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/difference.hpp"
#include "zorvane/weighted_automata/minimize.hpp"

namespace zorvane::parser_dwa {

using weighted_automata::DWA;
using weighted_automata::DWAState;
using weighted_automata::Label;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;
using weighted_automata::Weight;
using clock_type = std::chrono::steady_clock;

namespace {

// "Some([3, 7])" or "None": the distinguishing word of a difference message.
std::string debug_word(const std::optional<std::vector<Label>>& word) {
  if (!word) return "None";
  std::string out = "Some([";
  for (size_t i = 0; i < word->size(); ++i) {
    if (i) out += ", ";
    out += std::to_string((*word)[i]);
  }
  return out + "])";
}

// Aborts with `error_message` when the checker fails, with `difference_message`
// (its "{}" filled with the word) when the DWAs differ.
void require_equivalent(const DWA& result, const DWA& reference, const std::string& error_message,
                        const std::string& difference_message) {
  auto diff = weighted_automata::find_difference(result, reference);
  if (!diff) invariant::fail_internal_invariant(error_message + ": \"" + diff.error().message() + "\"");
  if (*diff) {
    std::string text = difference_message;
    const auto at = text.find("{}");
    text.replace(at, 2, debug_word(*diff));
    invariant::fail_internal_invariant(std::move(text));
  }
}

void validate_support_determinization(const NWA& nwa, uint32_t label_count,
                                      const DeterminizedDwaWithSupports& result) {
  namespace sw = util::switches;
  const auto plain_reference = [&] {
    return determinize_with_supports_mode(nwa, label_count, std::nullopt, false, false);
  };
  if (sw::validate_parser_support_normalize_singletons() && sw::parser_support_normalize_singletons()) {
    const auto reference = plain_reference();
    require_equivalent(result.dwa, reference.dwa, "parser support singleton-normalization equivalence checker failed",
                       "normalized parser support DWA differs from weighted-singleton reference on labels {}");
    std::fprintf(stderr,
                 "[zorvane/validate][parser_support_normalize_singletons] normalized_states=%zu reference_states=%zu "
                 "result=equivalent\n",
                 result.dwa.num_states(), reference.dwa.num_states());
  }
  if (sw::validate_parser_support_normalize_subsets() && sw::parser_support_normalize_subsets()) {
    const auto reference = plain_reference();
    require_equivalent(result.dwa, reference.dwa, "parser support subset-normalization equivalence checker failed",
                       "normalized parser support subsets differ from reference on labels {}");
    std::fprintf(stderr,
                 "[zorvane/validate][parser_support_normalize_subsets] normalized_states=%zu reference_states=%zu "
                 "result=equivalent\n",
                 result.dwa.num_states(), reference.dwa.num_states());
  }
  if (sw::validate_parser_support_defer_edge_unions() && parser_support_defer_edge_unions_enabled(nwa.num_states())) {
    const auto reference = determinize_with_supports_mode(nwa, label_count, false, std::nullopt, std::nullopt);
    if (reference.supports != result.supports) {
      invariant::fail_internal_invariant("deferred parser support unions changed NWA support sets");
    }
    require_equivalent(result.dwa, reference.dwa, "parser support equivalence checker failed",
                       "deferred parser support unions changed the weighted language: {}");
    std::fprintf(stderr, "[zorvane/profile][parser_support_deferred_union_equivalence] result=equivalent\n");
  }
}

// Start transitions whose weight the top symbol's certificate already covers
// need no deeper stack read: they all go to one new accepting state.
uint64_t collapse_immediate_acceptance_certificates(DWA& dwa, const std::vector<Weight>& certificates,
                                                   uint32_t label_count) {
  const uint32_t start = dwa.start_state();
  std::vector<std::pair<Label, Weight>> recorded;
  auto it = dwa.states()[start].transitions.entries();
  while (auto e = it.next()) {
    if (e->label < 0 || static_cast<uint64_t>(e->label) >= label_count) continue;
    if (static_cast<size_t>(e->label) >= certificates.size()) {
      invariant::fail_internal_invariant("index out of range: no certificate for a start label");
    }
    if (Weight::is_subset(*e->weight, certificates[e->label])) recorded.emplace_back(e->label, *e->weight);
  }
  if (recorded.empty()) return 0;
  std::vector<const Weight*> ws;
  for (const auto& [label, w] : recorded) ws.push_back(&w);
  const uint32_t accept = dwa.add_state();
  dwa.set_final_weight(accept, Weight::union_all(ws));
  for (const auto& [label, w] : recorded) {
    if (!dwa.states()[start].transitions.find(label)) {
      invariant::fail_internal_invariant("certified start transition disappeared");
    }
    dwa.add_transition(start, label, accept, w);
  }
  return recorded.size();
}

void validate_parallel_final_subtraction(const DWA& parallel, DWA reference) {
  subtract_final_weights_from_outgoing_dwa_impl(reference, false);
  if (parallel.start_state() != reference.start_state()) {
    invariant::fail_internal_invariant("parallel final subtraction changed the DWA start state");
  }
  if (parallel.num_states() != reference.num_states()) {
    invariant::fail_internal_invariant("parallel final subtraction changed the DWA state count");
  }
  for (size_t s = 0; s < parallel.num_states(); ++s) {
    const DWAState& a = parallel.states()[s];
    const DWAState& b = reference.states()[s];
    if (!weighted_automata::optional_weights_equal(a.final_weight, b.final_weight)) {
      invariant::fail_internal_invariant("parallel final subtraction changed a final weight");
    }
    if (!(a.transitions == b.transitions)) {
      invariant::fail_internal_invariant("parallel final subtraction changed a transition row");
    }
  }
}

bool has_default_edge(const DWA& dwa) {
  for (const DWAState& s : dwa.states()) {
    if (s.transitions.find(kDefaultStackLabel)) return true;
  }
  return false;
}

DWA fallback_or_abort(const DWA& dwa, std::span<const PossibleOutgoingIds> possible, uint32_t label_count,
                      bool normalize) {
  auto result = determinize_parser_dwa_with_fallbacks_and_classes_publication(dwa, possible, label_count, normalize,
                                                                              nullptr, kNoEdgeLimit);
  if (!result) {
    invariant::fail_internal_invariant("ordinary fallback determinization has no optional class resource limit");
  }
  return std::move(*result);
}

}  // namespace

DWA build_parser_dwa_from_terminal_dwa_with_precomputed_templates(const glr::GLRTable& table,
                                                                  const glr::AnalyzedGrammar& grammar,
                                                                  const TerminalAutomaton& terminal_automaton,
                                                                  const templates::compile_dfa::Templates& templates,
                                                                  bool immediate_certificates) {
  const auto total_start = clock_type::now();
  const bool profiling = compile_profile_enabled();
  weighted_automata::AutomatonStats terminal_stats;
  if (profiling) terminal_stats = terminal_automaton.stats();
  const uint32_t label_count = table.num_states;
  const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };

  auto built =
      build_parser_nwa_from_terminal_dwa_for_terminal_count(terminal_automaton, grammar.num_terminals, templates, false);
  if (!built) {
    if (profiling) {
      std::fprintf(stderr,
                   "[zorvane/profile][parser_dwa_detail] terminal_dwa_states=%llu terminal_dwa_transitions=%llu "
                   "terminal_dwa_interned_ranges=%llu parser_nwa_built=false pre_minimize_states=0 "
                   "pre_minimize_transitions=0 post_minimize_states=0 post_minimize_transitions=0 "
                   "minimize_skipped=false state_prep_ms=0.000 compose_state_ms=0.000 parser_nwa_build_ms=0.000 "
                   "resolve_negative_ms=0.000 support_determinize_ms=0.000 possible_outgoing_ms=0.000 "
                   "default_opt_ms=0.000 subtract_final_ms=0.000 fallback_determinize_ms=0.000 minimize_ms=0.000 "
                   "total_ms=%.3f\n",
                   ull(terminal_stats.states), ull(terminal_stats.transitions), ull(terminal_stats.interned_ranges),
                   elapsed_ms(total_start));
    }
    return DWA();
  }
  NWA nwa = std::move(built->nwa);

  auto t = clock_type::now();
  resolve_negative_codes_in_nwa(nwa, table.construction == glr::GlrTableConstruction::ExperimentalCoreMerged);
  const double resolve_negative_ms = elapsed_ms(t);

  t = clock_type::now();
  DeterminizedDwaWithSupports det =
      determinize_with_supports_mode(nwa, label_count, std::nullopt, std::nullopt, std::nullopt);
  const double support_determinize_ms = elapsed_ms(t);
  validate_support_determinization(nwa, label_count, det);
  DWA dwa = std::move(det.dwa);

  uint64_t guaranteed_read_rewrites = 0;
  double guaranteed_read_ms = 0;
  if (immediate_certificates && dwa.num_states() > 0) {
    t = clock_type::now();
    const auto certificates = immediate_acceptance_certificates(terminal_automaton, grammar.num_terminals, table);
    guaranteed_read_rewrites = collapse_immediate_acceptance_certificates(dwa, certificates, label_count);
    guaranteed_read_ms = elapsed_ms(t);
  }

  t = clock_type::now();
  const auto possible = build_possible_outgoing_ids_by_state(nwa, det.supports, label_count);
  const double possible_outgoing_ms = elapsed_ms(t);

  t = clock_type::now();
  optimize_parser_dwa_defaults_mode(dwa, possible, label_count, true);
  const double default_opt_ms = elapsed_ms(t);

  t = clock_type::now();
  std::optional<DWA> subtraction_reference;
  if (util::switches::validate_parallel_final_subtraction()) subtraction_reference = dwa;
  subtract_final_weights_from_outgoing_dwa_impl(dwa, weighted_automata::pool_is_parallel());
  if (subtraction_reference) validate_parallel_final_subtraction(dwa, std::move(*subtraction_reference));
  const double subtract_final_ms = elapsed_ms(t);

  t = clock_type::now();
  DWA result = fallback_or_abort(dwa, possible, label_count, true);
  const double normalized_ms = elapsed_ms(t);
  if (util::switches::validate_fallback_singleton_normalization()) {
    auto r0 = clock_type::now();
    const DWA legacy = fallback_or_abort(dwa, possible, label_count, false);
    const double reference_ms = elapsed_ms(r0);
    r0 = clock_type::now();
    require_equivalent(result, legacy, "fallback singleton validation requires acyclic parser DWAs",
                       "normalized parser fallback DWA differs from the legacy weighted-singleton DWA on labels {}");
    const double equivalence_ms = elapsed_ms(r0);
    if (profiling) {
      std::fprintf(stderr,
                   "[zorvane/profile][fallback_singleton_normalization] normalized_states=%zu "
                   "normalized_transitions=%zu reference_states=%zu reference_transitions=%zu normalized_ms=%.3f "
                   "reference_ms=%.3f equivalence_ms=%.3f result=equivalent\n",
                   result.num_states(), result.num_transitions(), legacy.num_states(), legacy.num_transitions(),
                   normalized_ms, reference_ms, equivalence_ms);
    }
  }
  dwa = DWA();
  if (immediate_certificates && collapse_final_leaf_targets(result) > 0) trim_unreachable_dwa(result);
  const double fallback_determinize_ms = elapsed_ms(t);

  const size_t pre_states = result.num_states();
  const size_t pre_transitions = result.num_transitions();
  bool minimize_skipped = true;
  double minimize_ms = 0;
  // The minimiser reads the default label as an ordinary label, but the
  // result is read with fallbacks (a label without an explicit edge takes
  // the default, and explicit edges into the dead state block it), so states
  // it merges may differ on such labels. Only a DWA without default edges,
  // where both readings agree, is minimised.
  if (!should_skip_parser_dwa_minimization() && !has_default_edge(result)) {
    minimize_skipped = false;
    t = clock_type::now();
    result = weighted_automata::minimize_owned(std::move(result));
    minimize_ms = elapsed_ms(t);
  }
  if (profiling) {
    std::fprintf(stderr,
                 "[zorvane/profile][parser_dwa_detail] terminal_dwa_states=%llu terminal_dwa_transitions=%llu "
                 "terminal_dwa_interned_ranges=%llu parser_nwa_states=%zu parser_nwa_start_states=%zu "
                 "pre_minimize_states=%zu pre_minimize_transitions=%zu post_minimize_states=%zu "
                 "post_minimize_transitions=%zu minimize_skipped=%s state_prep_ms=%.3f compose_state_ms=%.3f "
                 "parser_nwa_build_ms=%.3f resolve_negative_ms=%.3f support_determinize_ms=%.3f "
                 "guaranteed_read_rewrites=%llu guaranteed_read_ms=%.3f possible_outgoing_ms=%.3f "
                 "default_opt_ms=%.3f subtract_final_ms=%.3f fallback_determinize_ms=%.3f minimize_ms=%.3f "
                 "total_ms=%.3f\n",
                 ull(terminal_stats.states), ull(terminal_stats.transitions), ull(terminal_stats.interned_ranges),
                 nwa.num_states(), nwa.start_states().size(), pre_states, pre_transitions, result.num_states(),
                 result.num_transitions(), minimize_skipped ? "true" : "false", built->state_prep_ms,
                 built->graph_total_ms, built->total_ms, resolve_negative_ms, support_determinize_ms,
                 ull(guaranteed_read_rewrites), guaranteed_read_ms, possible_outgoing_ms, default_opt_ms,
                 subtract_final_ms, fallback_determinize_ms, minimize_ms, elapsed_ms(total_start));
  }
  return result;
}

DWA build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
    const glr::GLRTable& table, const glr::AnalyzedGrammar& grammar, const TerminalAutomaton& terminal_automaton,
    const templates::compile_dfa::Templates& templates, const vocab::Vocab&, const artifact::InternalIdMap&,
    bool tokenizer_has_no_epsilon) {
  return build_parser_dwa_from_terminal_dwa_with_precomputed_templates(table, grammar, terminal_automaton, templates,
                                                                       tokenizer_has_no_epsilon);
}

}  // namespace zorvane::parser_dwa
