#include "zorvane/terminal_dwa/l1/implementations/projected/projected_build.hpp"

#include <cctype>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l1/implementations/common.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/finite_kernel.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/residual_handoff.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::l1::projected {

std::string_view kernel_name(ProjectedKernel k) { return k == ProjectedKernel::Finite ? "Finite" : "Residual"; }

bool partition_listed(const std::optional<std::string>& list, std::string_view label) {
  if (!list) return false;
  std::string_view rest = *list;
  while (true) {
    const size_t comma = rest.find(',');
    if (util::trim_ascii(rest.substr(0, comma)) == label) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

size_t active_terminal_count(const L1BuildInput& input) {
  size_t n = 0;
  for (uint8_t f : input.active_terminal_flags) n += f != 0;
  return n;
}

ProjectedKernel projected_kernel_auto(const L1BuildInput& input) {
  const size_t active = active_terminal_count(input);
  const size_t tokens = input.vocab->entries().size();
  const size_t bytes = input.vocab->relevant_bytes()->size();
  if (input.partition == "p1" && input.identity_order == nullptr) return ProjectedKernel::Residual;
  if (input.partition == "p9" && active <= 96) return ProjectedKernel::Residual;
  if (active <= 64) return ProjectedKernel::Residual;
  if (tokens < 33 || tokens > 18000) return ProjectedKernel::Residual;
  if (active > 119 && tokens > 3000 && bytes > 128) return ProjectedKernel::Residual;
  return ProjectedKernel::Finite;
}

ProjectedKernel projected_kernel(const L1BuildInput& input) {
  if (partition_listed(util::switches::l1_projected_residual_partitions(), input.partition)) {
    return ProjectedKernel::Residual;
  }
  if (partition_listed(util::switches::l1_projected_finite_partitions(), input.partition)) {
    return ProjectedKernel::Finite;
  }
  uint64_t max_states = util::switches::p2_finite_max_tokenizer_states().value_or(40);
  if (max_states > std::numeric_limits<uint32_t>::max()) max_states = 40;
  if (input.partition == "p2" && input.identity_order == nullptr && input.num_states() <= max_states &&
      util::switches::p2_finite_projected()) {
    return ProjectedKernel::Finite;
  }
  const auto value = util::switches::l1_projected_kernel();
  if (!value) return projected_kernel_auto(input);
  std::string w(util::trim_ascii(*value));
  if (w.empty()) return projected_kernel_auto(input);
  for (char& c : w) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (w == "auto") return projected_kernel_auto(input);
  if (w == "finite" || w == "trie" || w == "vocab") return ProjectedKernel::Finite;
  if (w == "residual" || w == "dfa") return ProjectedKernel::Residual;
  invariant::fail_internal_invariant_fmt("unknown {}={}; expected auto, finite, or residual", util::switches::names::l1_projected_kernel,
                                         common::debug_quoted(w));
}

std::optional<LocalIdMapTerminalDwa> build(const L1BuildInput& input) {
  const ProjectedKernel kernel = projected_kernel(input);
  if (util::switches::profile_l1_implementations()) {
    util::ProfileLine("l1_projected_plan")
        .kv("partition", input.partition)
        .kv("active_terminals", active_terminal_count(input))
        .kv("vocab_tokens", input.vocab->entries().size())
        .kv("vocab_bytes", input.vocab->relevant_bytes()->size())
        .kv("kernel", kernel_name(kernel))
        .emit();
  }
  if (kernel == ProjectedKernel::Residual) {
    ResidualRequest request;
    request.allow_finite_switch = true;
    ResidualOutcome outcome = residual_kernel_entry(input, request);
    if (!outcome.declined) return std::move(outcome.dwa);
    // No residual kernel in this build: the finite kernel without budgets
    // gives the same automaton.
    return build_finite_projected_impl(input, /*unbounded=*/true);
  }
  return build_finite_projected_impl(input, /*unbounded=*/false);
}

}  // namespace zorvane::terminal_dwa::l1::projected
