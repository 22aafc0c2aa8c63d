#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/nfa_view_policy.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence {

namespace nfa = state_equivalence::nfa;

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

bool profile_enabled() {
  return util::switches::profile_l2p_timing() || util::switches::profile_compile() ||
         util::switches::profile_compile_summary();
}

bool boundary_shard_label(std::string_view partition) {
  return partition.size() >= 14 && partition.starts_with("boundary_shard");
}

size_t count_flags(const std::array<bool, 256>& flags) {
  return static_cast<size_t>(std::count(flags.begin(), flags.end(), true));
}

}  // namespace

const char* nfa_analysis_policy_name(NfaAnalysisPolicy policy) {
  switch (policy) {
    case NfaAnalysisPolicy::Bounded:
      return "bounded";
    case NfaAnalysisPolicy::Powerset:
      return "powerset";
    case NfaAnalysisPolicy::Adaptive:
      break;
  }
  return "adaptive";
}

NfaAnalysisPolicy resolve_nfa_analysis_policy(std::string_view partition, bool has_initial_domain) {
  const std::optional<std::string> raw = util::switches::l2p_nfa_relevant_powerset_view();
  if (!raw) {
    return has_initial_domain || boundary_shard_label(partition) ? NfaAnalysisPolicy::Bounded
                                                                 : NfaAnalysisPolicy::Adaptive;
  }
  std::string v(util::trim_ascii(*raw));
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v.empty() || v == "1" || v == "on" || v == "yes" || v == "true" || v == "powerset") {
    return NfaAnalysisPolicy::Powerset;
  }
  if (v == "0" || v == "no" || v == "off" || v == "false" || v == "bounded") return NfaAnalysisPolicy::Bounded;
  if (v == "auto" || v == "adaptive") return NfaAnalysisPolicy::Adaptive;
  invariant::fail_internal_invariant(
      fmt::format("invalid {}={}; expected auto/adaptive, powerset/1/true/on, or bounded/0/false/off",
                  util::switches::names::l2p_nfa_relevant_powerset_view, *raw));
}

uint64_t nfa_powerset_max_states() { return util::switches::l2p_nfa_relevant_powerset_max_states(); }

uint64_t nfa_powerset_min_bounded_pairs(std::string_view partition) {
  if (auto v = util::switches::l2p_nfa_relevant_powerset_min_bounded_pairs()) return *v;
  if (partition == "p0") return util::switches::p0_nfa_relevant_powerset_min_bounded_pairs();
  return 500000;
}

bool nfa_policy_probes(NfaAnalysisPolicy policy, uint64_t pair_estimate, uint64_t min_bounded_pairs) {
  switch (policy) {
    case NfaAnalysisPolicy::Powerset:
      return true;
    case NfaAnalysisPolicy::Bounded:
      return false;
    case NfaAnalysisPolicy::Adaptive:
      break;
  }
  return pair_estimate >= min_bounded_pairs;
}

nfa::RelevantPowersetBudget adaptive_powerset_budget(uint64_t max_states,
                                                     const std::array<bool, 256>& relevant_bytes) {
  const uint64_t bytes = std::max<uint64_t>(count_flags(relevant_bytes), 1);
  return nfa::RelevantPowersetBudget{max_states, saturating_mul(max_states, bytes)};
}

PowersetCandidate build_l2p_nfa_powerset_candidate(NfaAnalysisPolicy policy, const lexer::Tokenizer& tokenizer,
                                                   const std::array<bool, 256>& relevant_bytes,
                                                   const std::vector<bool>* group_filter,
                                                   const artifact::ManyToOneIdMap* initial_domain,
                                                   uint64_t max_states) {
  PowersetCandidate out;
  if (policy == NfaAnalysisPolicy::Bounded) return out;
  std::optional<nfa::RelevantPowersetBudget> budget;
  if (policy == NfaAnalysisPolicy::Adaptive) budget = adaptive_powerset_budget(max_states, relevant_bytes);
  auto built = nfa::try_build_relevant_powerset_view(tokenizer, relevant_bytes, group_filter, initial_domain, budget);
  if (auto* view = std::get_if<nfa::RelevantPowersetView>(&built)) {
    out.view = std::move(*view);
    return out;
  }
  if (!budget) invariant::fail_internal_invariant("unbounded relevant-powerset construction cannot abort");
  const auto& work = std::get<nfa::RelevantPowersetWork>(built);
  out.aborted = true;
  out.aborted_configurations = work.configurations;
  out.aborted_edges = work.edges;
  return out;
}

NfaPrepassProbe run_nfa_prepass_probe(const NfaViewInputs& in, uint64_t pair_estimate) {
  NfaPrepassProbe out;
  if (nfa_policy_probes(in.policy, pair_estimate, in.min_bounded_pairs)) {
    const auto t = Clock::now();
    out.probed = true;
    out.candidate = build_l2p_nfa_powerset_candidate(in.policy, *in.tokenizer, in.relevant_bytes, in.group_filter,
                                                     in.domain, in.max_states);
    out.build_ms = ms_since(t);
  }
  if (profile_enabled()) {
    std::fputs(fmt::format("[zorvane/profile][l2p_nfa_prepass_view] partition={} policy={} selected={} "
                           "active_bytes={} pair_estimate={} powerset_states={} powerset_max_states={} "
                           "aborted_configurations={} aborted_edges={} build_ms={:.3f}\n",
                           in.partition, nfa_analysis_policy_name(in.policy),
                           out.candidate.view ? "projected_sparse_powerset" : "direct_nfa",
                           count_flags(in.relevant_bytes), pair_estimate,
                           out.candidate.view ? out.candidate.view->num_states() : 0u, in.max_states,
                           out.candidate.aborted_configurations, out.candidate.aborted_edges, out.build_ms)
                   .c_str(),
               stderr);
  }
  return out;
}

NfaAnalysisView choose_nfa_analysis_view(const NfaViewInputs& in, NfaPrepassProbe&& probe,
                                         std::span<const size_t> analysed_raw_states) {
  const auto total = Clock::now();
  NfaAnalysisView out;
  const uint64_t pair_estimate = saturating_mul(analysed_raw_states.size(), in.unique_tokens.size());
  PowersetCandidate candidate;
  if (nfa_policy_probes(in.policy, pair_estimate, in.min_bounded_pairs)) {
    out.powerset_probed = true;
    const auto t = Clock::now();
    if (in.token_bytes != in.relevant_bytes) {
      // The view has edges on its relevant bytes only, so it is rebuilt over
      // exactly the bytes the tokens use: a token byte missing there would
      // read as a dead edge.
      candidate = build_l2p_nfa_powerset_candidate(in.policy, *in.tokenizer, in.token_bytes, in.group_filter,
                                                    in.domain, in.max_states);
      out.powerset_build_ms = ms_since(t);
    } else if (probe.probed) {
      candidate = std::move(probe.candidate);
      out.powerset_build_ms = probe.build_ms;
    } else {
      candidate = build_l2p_nfa_powerset_candidate(in.policy, *in.tokenizer, in.relevant_bytes, in.group_filter,
                                                   in.domain, in.max_states);
      out.powerset_build_ms = ms_since(t);
    }
  }
  out.aborted_configurations = candidate.aborted_configurations;
  out.aborted_edges = candidate.aborted_edges;
  if (candidate.view) out.powerset_states = candidate.view->num_states();

  const bool use_powerset =
      in.policy == NfaAnalysisPolicy::Powerset ||
      (in.policy != NfaAnalysisPolicy::Bounded && candidate.view && candidate.view->num_states() <= in.max_states);
  if (in.policy == NfaAnalysisPolicy::Powerset && !candidate.view) {
    invariant::fail_internal_invariant("powerset analysis policy must build a powerset candidate");
  }
  if (use_powerset) {
    out.raw_state_view_states = nfa::map_raw_starts(*candidate.view, analysed_raw_states);
    out.view = std::move(*candidate.view).into_tokenizer_view();
    out.selected = "powerset";
  } else {
    nfa::BoundedAnalysisView bounded;
    if (!candidate.view) {
      const uint64_t trie_bound = std::max<uint64_t>(saturating_mul(8, in.unique_tokens.size()), 256);
      const nfa::TokenBoundedAnalysisTrie* trie =
          in.prebuilt_trie != nullptr && in.prebuilt_trie->size() <= trie_bound ? in.prebuilt_trie : nullptr;
      bounded = nfa::build_bounded_analysis_view_with_trie(*in.tokenizer, analysed_raw_states, in.unique_tokens,
                                                           in.group_filter, trie);
      out.selected = "bounded";
    } else {
      bounded = nfa::build_bounded_analysis_view_from_relevant_powerset(*candidate.view, analysed_raw_states,
                                                                        in.unique_tokens);
      out.selected = "bounded_from_powerset";
    }
    out.raw_state_view_states = nfa::map_raw_starts(bounded, analysed_raw_states);
    out.view.states = std::move(bounded.states);
    out.view.transitions = std::move(bounded.transitions);
    out.view.start = bounded.start;
  }
  if (profile_enabled()) {
    std::fputs(fmt::format("[zorvane/profile][l2p_nfa_analysis_view] partition={} policy={} selected={} "
                           "bounded_pair_estimate={} powerset_min_bounded_pairs={} powerset_probed={} "
                           "powerset_states={} powerset_max_states={} aborted_configurations={} aborted_edges={} "
                           "powerset_build_ms={:.3f} total_build_ms={:.3f}\n",
                           in.partition, nfa_analysis_policy_name(in.policy), out.selected, pair_estimate,
                           in.min_bounded_pairs, out.powerset_probed, out.powerset_states, in.max_states,
                           out.aborted_configurations, out.aborted_edges, out.powerset_build_ms, ms_since(total))
                   .c_str(),
               stderr);
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::equivalence
