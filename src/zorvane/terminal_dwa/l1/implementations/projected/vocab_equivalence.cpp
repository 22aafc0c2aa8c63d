#include "zorvane/terminal_dwa/l1/implementations/projected/vocab_equivalence.hpp"

#include <algorithm>
#include <chrono>

#include "zorvane/lexer/tokenizer/residual_coordinates.hpp"
#include "zorvane/terminal_dwa/l1/active_signature.hpp"
#include "zorvane/terminal_dwa/l1/implementations/common.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/finite_kernel.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/projected_build.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/residual_handoff.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::terminal_dwa::l1::projected {
namespace {

using Clock = std::chrono::steady_clock;

bool has_residual_coordinates(const L1BuildInput& input) {
  return lexer::terminal_residual_coordinates(*input.tokenizer) != nullptr;
}

std::optional<ProjectedVocabEquivalence> residual_twin(const L1BuildInput& input, std::optional<uint64_t> switch_states) {
  ResidualRequest request;
  request.mode = ResidualRequest::Mode::VocabOnly;
  request.switch_states = switch_states;
  ResidualOutcome outcome = residual_kernel_entry(input, request);
  if (!outcome.declined) return std::move(outcome.vocab);
  // No residual kernel in this build: the finite twin without budgets gives
  // the same classes.
  return build_finite_projected_vocab_only(input, /*unbounded=*/true);
}

}  // namespace

std::pair<uint64_t, bool> projected_root_membership_precheck(const L1BuildInput& input, uint64_t limit) {
  uint64_t sum = 0;
  auto add = [&](uint32_t s) {
    sum += collect_active_terminal_signature(*input.tokenizer, s, input.active_terminal_flags).size();
    return sum > limit;
  };
  if (input.tokenizer_state_map != nullptr) {
    for (uint32_t rep : input.tokenizer_state_map->representative_original_ids) {
      if (rep != artifact::kUnmapped && add(rep)) return {sum, true};
    }
  } else {
    for (uint32_t s = 0; s < input.num_states(); ++s) {
      if (add(s)) return {sum, true};
    }
  }
  return {sum, false};
}

std::optional<uint64_t> vocab_only_residual_finite_switch_states(const L1BuildInput& input) {
  if (input.identity_order != nullptr || input.partition.size() != 2) return residual_finite_switch_states(input);
  const std::string_view label = input.partition;
  const size_t tokens = input.vocab->entries().size();
  if ((label == "p1" || label == "p2" || label == "p5") && input.num_states() > 50000) return std::nullopt;
  if (label == "p1" && tokens > 9999 && has_residual_coordinates(input)) {
    return util::switches::vocab_p1_residual_finite_switch_states();
  }
  if (label == "p2" && tokens > 49999) return util::switches::vocab_p2_residual_finite_switch_states();
  if (label == "p5" && tokens >= 4000) return util::switches::vocab_p5_residual_finite_switch_states();
  return residual_finite_switch_states(input);
}

std::optional<ProjectedVocabEquivalence> build_finite_projected_vocab_only(const L1BuildInput& input, bool unbounded) {
  const auto start = Clock::now();
  if (input.vocab->entries().empty()) return std::nullopt;
  FiniteWalk w = finite_walk(input, unbounded);
  if (w.aborted) return residual_twin(input, vocab_only_residual_finite_switch_states(input));
  const FiniteVocabProjection& p = *w.projection;
  const auto n_unique = static_cast<uint32_t>(p.unique_tokens.size());
  const auto t = Clock::now();
  CompactedRuns compacted = finite_compact_runs(w.root_token, w.rows, w.profiles, n_unique, false);
  const uint32_t k =
      compacted.token_classes.empty()
          ? 0
          : *std::max_element(compacted.token_classes.begin(), compacted.token_classes.end()) + 1;
  const common::TokenGroupPairs* pairs = nullptr;
  if (p.token_to_unique && preordered_vocab_map_enabled(*input.tokenizer, input.identity_order)) {
    pairs = &*p.token_to_unique;
  }
  ProjectedVocabEquivalence out;
  out.token_map = input.vocab_only
                      ? common::grouped_vocab_id_map(p.token_groups, compacted.token_classes, k, pairs)
                      : common::direct_vocab_id_map(input.vocab->max_token_id(), p.token_groups,
                                                    compacted.token_classes, k, pairs);
  out.kernel = "finite_projected";
  out.state_count = w.rows.size();
  out.classes = k;
  out.prep_ms = w.prep_ms;
  out.scan_ms = w.scan_ms;
  out.compact_ms = util::ms_since(t);
  out.total_ms = util::ms_since(start);
  out.run_events = compacted.run_events;
  out.referenced_runs = compacted.referenced_runs;
  return out;
}

std::optional<ProjectedVocabEquivalence> build_projected_vocab_equivalence(const L1BuildInput& input) {
  if (input.vocab->entries().empty()) return std::nullopt;
  const std::string_view label = input.partition;
  const size_t active = active_terminal_count(input);
  const size_t tokens = input.vocab->entries().size();
  if (input.identity_order == nullptr && label.size() == 2) {
    if ((label == "p1" && active <= 96 && tokens > 9999) ||
        (label == "p2" && active <= 500 && tokens > 49999 && !projected_root_membership_precheck(input, 20000).second) ||
        label == "p4") {
      return residual_twin(input, std::nullopt);
    }
  }
  const bool direct_residuals = has_residual_coordinates(input) && util::switches::l1_direct_terminal_residuals_on();
  if (label == "p5" && (direct_residuals || util::switches::vocab_p5_force_residual())) {
    return residual_twin(input, vocab_only_residual_finite_switch_states(input));
  }
  if (projected_kernel(input) == ProjectedKernel::Finite) return build_finite_projected_vocab_only(input, false);
  return residual_twin(input, vocab_only_residual_finite_switch_states(input));
}

}  // namespace zorvane::terminal_dwa::l1::projected
