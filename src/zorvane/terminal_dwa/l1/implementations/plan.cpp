#include "zorvane/terminal_dwa/l1/implementations/plan.hpp"

#include <chrono>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l1/implementations/common.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/projected_build.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::terminal_dwa::l1 {
namespace {

std::string lower_trimmed(std::string_view text) {
  // Unicode white space reduces to ASCII white space for the spellings
  // accepted here: any other character makes the name unknown anyway.
  std::string w(util::trim_ascii(text));
  for (char& c : w) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return w;
}

void fallback_line(std::string_view partition, std::string_view role, Implementation requested,
                   std::string_view resolved) {
  util::ProfileLine("l1_implementation_fallback")
      .kv("partition", partition)
      .kv("role", role)
      .kv("requested", implementation_name(requested))
      .kv("resolved", resolved)
      .kv("reason", "not_built")
      .emit();
}

}  // namespace

std::string_view implementation_name(Implementation impl) {
  switch (impl) {
    case Implementation::Projected: return "Projected";
    case Implementation::Quotient: return "Quotient";
    case Implementation::Auto: return "Auto";
    case Implementation::Scalar: return "Scalar";
    case Implementation::Trie: return "Trie";
    case Implementation::Bulk: return "Bulk";
    case Implementation::Dense: return "Dense";
    case Implementation::Frontier: return "Frontier";
  }
  return "Projected";
}

std::string optional_implementation_name(std::optional<Implementation> impl) {
  if (!impl) return "None";
  return "Some(" + std::string(implementation_name(*impl)) + ")";
}

Implementation parse_implementation(std::string_view text) {
  const std::string w = lower_trimmed(text);
  if (w == "projected" || w == "single" || w == "prefix-dfa" || w == "single-group") return Implementation::Projected;
  if (w == "quotient" || w == "prod" || w == "production" || w == "existing" || w == "established") {
    return Implementation::Quotient;
  }
  if (w == "auto" || w == "hybrid") return Implementation::Auto;
  if (w == "scalar" || w == "ref" || w == "reference") return Implementation::Scalar;
  if (w == "trie" || w == "opt" || w == "optimized") return Implementation::Trie;
  if (w == "bulk" || w == "dag") return Implementation::Bulk;
  if (w == "dense" || w == "chunked") return Implementation::Dense;
  if (w == "frontier" || w == "weighted") return Implementation::Frontier;
  invariant::fail_internal_invariant_fmt(
      "unknown L1 implementation {}; expected projected, quotient, auto, scalar, trie, bulk, dense, or frontier",
      common::debug_quoted(w));
}

bool implementation_built(Implementation impl) {
  return impl == Implementation::Projected || impl == Implementation::Auto;
}

Plan Plan::from_env(std::string_view partition) {
  Plan plan;
  if (const auto list = util::switches::l1_experiment_partitions();
      list && !projected::partition_listed(list, partition)) {
    return plan;
  }
  if (const auto v = util::switches::l1_implementation()) plan.implementation = parse_implementation(*v);
  if (const auto v = util::switches::l1_check_against()) {
    const std::string w = lower_trimmed(*v);
    if (w.empty() || w == "false" || w == "none" || w == "0") {
      plan.check_against = std::nullopt;
    } else if (w == "true" || w == "other" || w == "1") {
      plan.check_against =
          plan.implementation == Implementation::Quotient ? Implementation::Projected : Implementation::Quotient;
    } else {
      plan.check_against = parse_implementation(w);
    }
  }
  ZORVANE_ASSERT(plan.check_against != plan.implementation,
                 "assertion `left != right` failed: L1 cannot check an implementation against itself\n  left: {}\n "
                 "right: {}",
                 optional_implementation_name(plan.check_against),
                 optional_implementation_name(plan.implementation));
  return plan;
}

std::optional<LocalIdMapTerminalDwa> run(Implementation impl, const L1BuildInput& input) {
  if (!implementation_built(impl)) fallback_line(input.partition, "implementation", impl, "Projected");
  return projected::build(input);
}

std::optional<LocalIdMapTerminalDwa> build_with_plan(const L1BuildInput& input, Implementation impl,
                                                     std::optional<Implementation> check_against) {
  const auto start = std::chrono::steady_clock::now();
  auto result = run(impl, input);
  const double selected_ms = util::ms_since(start);
  std::optional<Implementation> resolved_checker;
  if (check_against && *check_against != impl) {
    // The cell-by-cell checker is not part of this build: the check is
    // skipped, never silently reported as passed.
    fallback_line(input.partition, "checker", *check_against, "None");
  }
  if (util::switches::profile_l1_implementations()) {
    util::ProfileLine("l1_implementation")
        .kv("partition", input.partition)
        .kv("selected", implementation_name(impl))
        .kv("resolved", implementation_built(impl) ? implementation_name(impl) : std::string_view("Projected"))
        .ms("selected_ms", selected_ms)
        .kv("checker", optional_implementation_name(check_against))
        .kv("resolved_checker", optional_implementation_name(resolved_checker))
        .ms("check_ms", 0.0)
        .emit();
  }
  return result;
}

}  // namespace zorvane::terminal_dwa::l1
