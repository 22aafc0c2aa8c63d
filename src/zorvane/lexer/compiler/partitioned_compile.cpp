// The partitioned terminal compile (see partitioned_compile.hpp).
#include "zorvane/lexer/compiler/partitioned_compile.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "tbb/parallel_for.h"
#include "zorvane/error/error.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/compiler/compile_plan.hpp"
#include "zorvane/lexer/compiler/expr_shape.hpp"
#include "zorvane/lexer/compiler/plan_driver.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {
namespace {

using Clock = std::chrono::steady_clock;

// An equality contract of the caller; the report shows both sides.
void check_len_eq(size_t left, size_t right, const char* message) {
  ZORVANE_ASSERT(left == right, "assertion `left == right` failed: {}\n  left: {}\n right: {}",
                 message, left, right);
}

DFA compile_plan_of(std::span<const Expr> exprs,
                    std::optional<std::span<const std::string>> labels) {
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(exprs, labels);
  return compile_with_plan_internal_options(std::move(plan), false, false).dfa;
}

// The listed terminals' expressions (copied, in list order) through one plan;
// group g of the result is the g-th listed terminal.
DFA compile_terminal_ids(std::span<const Expr> exprs,
                         std::optional<std::span<const std::string>> labels,
                         const std::vector<size_t>& ids) {
  std::vector<Expr> part;
  part.reserve(ids.size());
  for (size_t id : ids) part.push_back(exprs[id].clone());
  if (!labels) return compile_plan_of(part, std::nullopt);
  std::vector<std::string> part_labels;
  part_labels.reserve(ids.size());
  for (size_t id : ids) part_labels.push_back((*labels)[id]);
  return compile_plan_of(part, std::span<const std::string>(part_labels));
}

std::string list_text(const std::vector<size_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

// Renumbers a single component's groups to terminal ids, keeping its states.
DFA renumber_single_component(LexerComponent component, size_t terminal_count) {
  const DFA& src = component.dfa;
  DFA out = DFA::new_(src.num_states());
  out.ensure_group_capacity(terminal_count);
  const auto& ids = component.terminal_ids;
  for (size_t g = 0; g < ids.size() && g < src.num_groups(); ++g) {
    if (ids[g] < out.num_groups()) out.set_group_u8set(ids[g], src.group_id_to_u8set()[g]);
  }
  auto remap = [&](const BitSet& local) {
    BitSet global(terminal_count);
    for (uint64_t g : local.iter()) {
      if (g < ids.size() && ids[g] < terminal_count) global.set(ids[g]);
    }
    return global;
  };
  auto& states = out.states_mut();
  for (size_t s = 0; s < src.num_states(); ++s) {
    const DFAState& st = src.states()[s];
    states[s].transitions = st.transitions;
    states[s].epsilon_targets = st.epsilon_targets;
    states[s].finalizers = remap(st.finalizers);
    states[s].possible_future_group_ids = remap(st.possible_future_group_ids);
  }
  return out;
}

struct JoinTimes {
  double combine_ms = 0.0;
  double futures_ms = 0.0;
};

DFA combine_timed(std::vector<LexerComponent> components, size_t terminal_count, JoinTimes* times) {
  auto phase = Clock::now();
  DFA out = DFA::new_(1);
  out.ensure_group_capacity(terminal_count);
  BitSet root_futures(terminal_count);
  for (LexerComponent& comp : components) {
    ZORVANE_ASSERT(comp.dfa.num_states() > 0, "a lexer component needs a start state");
    for (uint64_t g : comp.dfa.states()[0].possible_future_group_ids.iter()) {
      if (g < comp.terminal_ids.size() && comp.terminal_ids[g] < terminal_count) {
        root_futures.set(comp.terminal_ids[g]);
      }
    }
    std::vector<uint64_t> map(comp.terminal_ids.begin(), comp.terminal_ids.end());
    uint32_t start = out.append_rebased_component(std::move(comp.dfa), map);
    out.add_epsilon_transition(0, start);
  }
  if (times) times->combine_ms = util::elapsed_ms(phase);
  phase = Clock::now();
  out.set_possible_future_group_ids(0, std::move(root_futures));
  if (times) times->futures_ms = util::elapsed_ms(phase);
  return out;
}

}  // namespace

DFA combine_lexer_components_under_epsilon_root(std::vector<LexerComponent> components,
                                                size_t terminal_count) {
  return combine_timed(std::move(components), terminal_count, nullptr);
}

Regex compile_terminal_partitions(std::span<const Expr> exprs,
                                  std::optional<std::span<const std::string>> labels,
                                  std::span<const uint32_t> lexer_partitions,
                                  const ResidualIsolationClasses* residual_isolation_classes,
                                  bool adaptive) {
  const bool profile = util::switches::profile_tokenizer_timing() ||
                       util::switches::profile_dynamic_tokenizer_top();
  const auto start = Clock::now();
  const size_t n = exprs.size();
  check_len_eq(lexer_partitions.size(), n, "one lexer partition id is required per terminal");
  if (residual_isolation_classes != nullptr) {
    check_len_eq(residual_isolation_classes->size(), n,
                 "one residual isolation class entry is required per terminal");
  }
  if (labels) check_len_eq(labels->size(), n, "one profile label is required per terminal");

  std::map<uint32_t, std::vector<size_t>> partitions;
  for (size_t t = 0; t < n; ++t) partitions[lexer_partitions[t]].push_back(t);
  if (partitions.size() <= 1) return Regex(compile_plan_of(exprs, labels));

  const bool per_partition = util::switches::profile_tokenizer_timing();
  const bool summary = per_partition || util::switches::profile_dynamic_tokenizer_top();
  const auto step4_start = Clock::now();
  // Shared-subexpression materialisation and the shared nested group-op
  // cache are not built in this version: neither rewrites anything, so the
  // input list is compiled as given.
  const double rewrite_ms = util::elapsed_ms(step4_start);
  const auto after_rewrite = Clock::now();

  if (residual_isolation_classes != nullptr) {
    const auto& classes = *residual_isolation_classes;
    check_len_eq(classes.size(), n, "one residual isolation class entry is required per terminal");
    for (const auto& [pid, ids] : partitions) {
      std::optional<uint32_t> common;
      bool any_protected = false;
      bool any_unprotected = false;
      for (size_t t : ids) {
        if (classes[t]) {
          any_protected = true;
          if (common) {
            ZORVANE_ASSERT(*common == *classes[t],
                           "assertion `left == right` failed: one lexer partition cannot contain "
                           "distinct protected residual classes\n  left: {}\n right: {}",
                           *common, *classes[t]);
          }
          common = classes[t];
        } else {
          any_unprotected = true;
        }
        ZORVANE_ASSERT(!(any_protected && any_unprotected),
                       "one lexer partition cannot mix protected and unprotected residual "
                       "coordinates");
      }
    }
  }
  const double prewarm_ms = 0.0;
  const double setup_ms = util::elapsed_ms(after_rewrite) - prewarm_ms;

  std::vector<std::pair<uint32_t, std::vector<size_t>>> work(partitions.begin(), partitions.end());
  std::vector<LexerComponent> components(work.size());
  const auto compile_start = Clock::now();
  tbb::parallel_for(size_t{0}, work.size(), [&](size_t i) {
    const auto& [pid, ids] = work[i];
    const auto t0 = Clock::now();
    LexerComponent comp;
    comp.dfa = compile_terminal_ids(exprs, labels, ids);
    comp.terminal_ids = ids;
    if (per_partition) {
      std::string single_label = "None";
      std::string single_expr = "None";
      if (ids.size() == 1) {
        if (labels) single_label = fmt::format("Some({})", error::debug_quote((*labels)[ids[0]]));
        single_expr =
            fmt::format("Some({})", error::debug_quote(expr_profile_summary(exprs[ids[0]])));
      }
      util::ProfileLine("tokenizer")
          .kv("partition_compile partition", pid)
          .kv("terminals", ids.size())
          .kv("terminal_ids", list_text(ids))
          .kv("single_label", single_label)
          .kv("single_expr", single_expr)
          .kv("states", comp.dfa.num_states())
          .kv("transitions", comp.dfa.transition_count())
          .ms("total_ms", util::elapsed_ms(t0))
          .emit();
    }
    comp.protected_residual =
        residual_isolation_classes != nullptr && (*residual_isolation_classes)[ids[0]].has_value();
    components[i] = std::move(comp);
  });
  const double compile_wall_ms = util::elapsed_ms(compile_start);
  if (summary) {
    util::ProfileLine("tokenizer_partition_components_top")
        .kv("terminals", n)
        .kv("components", components.size())
        .ms("rewrite_ms", rewrite_ms)
        .ms("setup_ms", setup_ms)
        .ms("prewarm_ms", prewarm_ms)
        .ms("compile_wall_ms", compile_wall_ms)
        .ms("total_ms", rewrite_ms + util::elapsed_ms(after_rewrite))
        .emit();
  }
  const double partition_compile_ms = util::elapsed_ms(step4_start);

  auto phase = Clock::now();
  if (adaptive) {
    components =
        adaptively_determinize_components(std::move(components), adaptive_lexer_state_limit());
  }
  const double adaptive_ms = util::elapsed_ms(phase);

  if (components.size() == 1) return Regex(renumber_single_component(std::move(components[0]), n));
  JoinTimes times;
  DFA joined = combine_timed(std::move(components), n, &times);
  if (profile) {
    util::ProfileLine("tokenizer")
        .kv("partitioned_build terminals", n)
        .kv("partitions", partitions.size())
        .ms("partition_compile_ms", partition_compile_ms)
        .ms("adaptive_ms", adaptive_ms)
        .ms("combine_ms", times.combine_ms)
        .ms("futures_ms", times.futures_ms)
        .ms("total_ms", util::elapsed_ms(start))
        .emit();
  }
  return Regex(std::move(joined));
}

// ---- Adaptive determinisation switches ----

bool adaptive_lexer_enabled() {
  if (util::switches::lexer_adaptive_text()) {
    try {
      return util::switches::lexer_adaptive_flag();
    } catch (const util::EnvFlagError& e) {
      invariant::fail_internal_invariant(e.what());
    }
  }
  return util::switches::adaptive_lexer_max_depth();
}

size_t adaptive_lexer_state_limit() {
  auto v = util::switches::adaptive_lexer_max_states();
  return v && *v != 0 ? static_cast<size_t>(*v) : 32768;
}

size_t adaptive_lexer_bounded_overhead_states() {
  auto v = util::switches::adaptive_lexer_max_bounded_overhead_states();
  return v ? static_cast<size_t>(*v) : 256;
}

std::vector<LexerComponent> adaptively_determinize_components(
    std::vector<LexerComponent> components, size_t /*state_limit*/) {
  // The depth setting is validated even though the union attempt declines,
  // so an invalid value stops the compile as it would with the union built.
  if (auto raw = util::switches::adaptive_lexer_max_depth_text()) {
    std::string_view t = util::trim_ascii(*raw);
    std::string lower(t);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower != "full" && lower != "unbounded" && !util::parse_u64(t)) {
      invariant::fail_internal_invariant(
          fmt::format("invalid {}={}; expected a byte depth or full",
                      util::switches::names::adaptive_lexer_max_depth, error::debug_quote(t)));
    }
  }
  return components;
}

}  // namespace zorvane::lexer
