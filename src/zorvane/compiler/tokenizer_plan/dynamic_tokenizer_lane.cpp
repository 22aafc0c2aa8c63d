#include "zorvane/compiler/tokenizer_plan/dynamic_tokenizer_lane.hpp"

#include <chrono>
#include <fmt/format.h>
#include <map>

#include "zorvane/compiler/tokenizer_plan/exact_runtime_tokenizer.hpp"
#include "zorvane/compiler/tokenizer_plan/partitioned_build_driver.hpp"
#include "zorvane/compiler/tokenizer_plan/virtual_giant_tokenizer.hpp"
#include "zorvane/error/catch.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/compiler/compile_plan.hpp"
#include "zorvane/lexer/runtime_residual/residual_components.hpp"
#include "zorvane/runtime/constraint/runtime_switches.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::compiler {

using grammar::GrammarDef;
using grammar::Terminal;
using lexer::Expr;
using lexer::ExprKind;
using lexer::Tokenizer;
using lexer::U8Set;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kDefaultLiteralGroupMinSize = 64;
constexpr uint64_t kDefaultMasterProverMinCandidates = 32;
constexpr uint64_t kDefaultDynamicLexerMaxStates = 8192;

// A strict switch whose invalid value is an internal invariant break here.
bool strict_flag(bool (*accessor)()) {
  try {
    return accessor();
  } catch (const util::EnvFlagError& e) {
    invariant::fail_internal_invariant(e.what());
  }
}

bool summary_profile() { return util::switches::profile_compile_summary_on(); }

struct GateDecision {
  bool selected = false;
};

GateDecision master_prover_gate(std::span<const Expr> exprs, const vocab::Vocab& vocab,
                                bool nonliteral_singletons, size_t terminals) {
  const bool force = util::switches::experiment_direct_residual_master_provers();
  const bool autosel = util::switches::dynamic_direct_residual_master_provers();
  const uint64_t min_candidates =
      util::switches::dynamic_direct_residual_master_prover_min_candidates()
          .value_or(kDefaultMasterProverMinCandidates);
  const bool print = summary_profile() ||
                     util::switches::profile_direct_residual_master_provers();
  const bool auto_reads = autosel && !nonliteral_singletons;
  // Counting candidates walks every expression and the vocabulary; only the
  // automatic selection and the profile line read it.
  uint64_t candidates = 0;
  if (print || auto_reads) {
    const U8Set safe = safe_slice_token_bytes(vocab);
    for (const Expr& e : exprs) candidates += safe.is_subset(support(e));
  }
  GateDecision d;
  d.selected = force || (auto_reads && candidates >= min_candidates);
  if (print) {
    util::ProfileLine("direct_residual_master_gate")
        .kv("terminals", terminals)
        .kv("candidates", candidates)
        .kv("min_candidates", min_candidates)
        .kv("force", force)
        .kv("auto", autosel)
        .kv("selected", d.selected)
        .emit();
  }
  return d;
}

void determinize_if_allowed(Tokenizer& t, bool profile) {
  if (!t.has_epsilon_transitions()) return;
  const uint64_t s = t.num_states();
  const uint64_t tr = t.transition_count();
  uint64_t limit = util::switches::dynamic_lexer_max_source_states().value_or(1);
  if (limit == 0 || limit > UINT32_MAX) limit = 1;
  const bool attempted = s <= limit;
  if (attempted) {
    uint64_t state_limit = util::switches::dynamic_lexer_max_states().value_or(0);
    if (state_limit == 0) state_limit = kDefaultDynamicLexerMaxStates;
    const uint64_t budget = std::max<uint64_t>(tr > UINT64_MAX / 6 ? UINT64_MAX : tr * 6, 1);
    // Full tokenizer determinisation is not part of this version; the
    // attempt yields nothing and the tokenizer stays as it is.
    (void)state_limit;
    (void)budget;
  }
  if (profile) {
    util::ProfileLine("dynamic_lexer_determinization")
        .kv("source_states", s)
        .kv("source_transitions", tr)
        .kv("source_state_limit", limit)
        .kv("attempted", attempted)
        .kv("final_states", t.num_states())
        .kv("final_transitions", t.transition_count())
        .emit();
  }
}

Result<DynamicTokenizerLane> lane_body(const GrammarDef& grammar, std::span<const Expr> exprs,
                                       bool contains_large_bounded_repeat,
                                       const vocab::Vocab& vocab, bool with_mask_vocab,
                                       bool profile, Clock::time_point start) {
  const bool quotient_requested = util::switches::dynamic_mask_token_quotient() &&
                                  !contains_large_bounded_repeat;
  auto virt = build_dynamic_virtual_tokenizer_from_exprs(grammar, exprs, false);
  if (!virt) return std::unexpected(std::move(virt.error()));
  DynamicTokenizerLane out{Tokenizer::from_parts(lexer::DFA::new_(1), 0, nullptr), std::nullopt,
                           DynamicTokenizerPath::Hybrid, 0.0};
  if (virt->has_value()) {
    out.tokenizer = std::move(**virt);
    out.path = DynamicTokenizerPath::Virtual;
    (void)out.tokenizer.isolate_start_state_and_drain_nullable_terminals();
    // A virtual tokenizer is never determinised; without a mask vocabulary
    // of its own it carries its residual mask tokenizer.
    const uint64_t longest = vocab.max_token_byte_len();
    if (!with_mask_vocab && longest != 0 &&
        util::switches::dynamic_transfer_virtual_residual_projections() &&
        util::switches::dynamic_virtual_residual_mask_projection()) {
      const auto work = lexer::virtual_residual_mask_projection_dense_state_work(out.tokenizer, longest);
      if (work &&
          *work <= util::switches::dynamic_virtual_residual_mask_projection_max_dense_states()) {
        out.mask_projection = lexer::virtual_residuals_mask_tokenizer(out.tokenizer, longest);
      }
    }
    out.elapsed_ms = util::elapsed_ms(start);
    return out;
  }
  // The quotient lane needs the synthetic bounded-terminal plan, which is not
  // part of this version: a request finds no plan and falls through.
  (void)quotient_requested;

  const size_t n = grammar.terminals.size();
  const bool env_partitions = util::switches::lexer_singletons() ||
                              util::switches::lexer_adaptive() ||
                              util::switches::adaptive_lexer_max_depth();
  bool small = false;
  bool built = false;
  bool nonliteral_singletons = true;
  if (!env_partitions) {
    nonliteral_singletons = strict_flag(&util::switches::dynamic_nonliteral_singletons);
    const std::vector<std::string> names = terminal_labels(grammar);
    ResidualIsolationClasses classes = lexer_residual_isolation_classes(grammar);
    uint32_t next = 0;
    if (!grammar.residual_isolation_classes.empty()) {
      uint32_t largest = 0;
      for (const auto& [id, cls] : grammar.residual_isolation_classes) largest = std::max(largest, cls);
      next = largest == UINT32_MAX ? UINT32_MAX : largest + 1;
    }
    size_t deferred = 0;
    for (size_t i = 0; i < exprs.size() && i < classes.size(); ++i) {
      if (!lexer::expression_supports_deferred_dense_runtime(exprs[i])) continue;
      // Running out of class ids is reported, not aborted on.
      if (next == UINT32_MAX) {
        return std::unexpected(Error::internal_invariant("residual isolation class id overflow"));
      }
      classes[i] = next++;
      ++deferred;
    }
    if (deferred > 0) {
      const auto ids = lexer_partition_ids_dynamic_hybrid(grammar, classes, nonliteral_singletons);
      out.tokenizer = build_exact_partitioned_runtime_tokenizer(
          exprs, std::span<const std::string>(names), ids, classes);
      out.path = DynamicTokenizerPath::DirectExactRuntime;
      if (summary_profile()) {
        util::ProfileLine("dynamic_tokenizer")
            .kv("path", "direct_exact_runtime")
            .kv("deferred_terminals", deferred)
            .kv("states", out.tokenizer.num_states())
            .emit();
      }
      built = true;
    } else if (n < kMasterProverGateMinTerminals) {
      small = true;
    } else {
      const GateDecision gate = master_prover_gate(exprs, vocab, nonliteral_singletons, n);
      const std::vector<std::string> labels = terminal_labels(grammar);
      const ResidualIsolationClasses fresh = lexer_residual_isolation_classes(grammar);
      const auto ids = lexer_partition_ids_dynamic_hybrid(grammar, fresh, nonliteral_singletons);
      out.tokenizer = build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
          exprs, std::span<const std::string>(labels), ids, &fresh, AdaptiveOverride::Off,
          gate.selected, true);
      out.path = DynamicTokenizerPath::GatedHybrid;
      built = true;
    }
  }
  if (!built) {
    const std::vector<std::string> labels = terminal_labels(grammar);
    const ResidualIsolationClasses classes = lexer_residual_isolation_classes(grammar);
    std::vector<uint32_t> ids;
    if (small) {
      ids = lexer_partition_ids_dynamic_hybrid(grammar, classes, nonliteral_singletons);
      out.path = DynamicTokenizerPath::Hybrid;
    } else {
      ids = lexer_partition_ids_with_residual_classes(grammar, lexer_singletons_enabled(), classes);
      out.path = DynamicTokenizerPath::EnvironmentPartitions;
    }
    out.tokenizer = build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
        exprs, std::span<const std::string>(labels), ids, &classes, AdaptiveOverride::Unspecified,
        false, true);
  }
  (void)out.tokenizer.isolate_start_state_and_drain_nullable_terminals();
  determinize_if_allowed(out.tokenizer, profile);
  out.elapsed_ms = util::elapsed_ms(start);
  return out;
}

}  // namespace

U8Set support(const Expr& root) {
  U8Set out;
  // Intersections need the support of each side separately; the walk keeps
  // an explicit stack of pending results for them.
  struct Frame {
    const Expr* e;
    int stage;
    U8Set acc;
  };
  std::vector<Frame> stack{{&root, 0, {}}};
  std::vector<U8Set> results;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Expr& e = *f.e;
    switch (e.kind()) {
      case ExprKind::U8Seq:
        results.push_back(U8Set::from_bytes(e.as<Expr::U8SeqNode>()->bytes));
        stack.pop_back();
        break;
      case ExprKind::U8Class:
        results.push_back(e.as<Expr::U8ClassNode>()->set);
        stack.pop_back();
        break;
      case ExprKind::Dfa: {
        U8Set s;
        for (const auto& st : e.as<Expr::DfaNode>()->dfa->states()) {
          for (const auto& entry : st.transitions.entries()) s.insert(entry.first);
        }
        results.push_back(s);
        stack.pop_back();
        break;
      }
      case ExprKind::Epsilon:
        results.push_back(U8Set());
        stack.pop_back();
        break;
      case ExprKind::Shared:
      case ExprKind::Repeat:
      case ExprKind::Exclude: {
        if (f.stage == 0) {
          f.stage = 1;
          const Expr* child = e.kind() == ExprKind::Shared  ? e.as<Expr::SharedNode>()->expr.get()
                              : e.kind() == ExprKind::Repeat ? e.as<Expr::RepeatNode>()->expr.get()
                                                             : e.as<Expr::ExcludeNode>()->expr.get();
          stack.push_back({child, 0, {}});
        } else {
          stack.pop_back();  // the child's result stays on top
        }
        break;
      }
      case ExprKind::Intersect: {
        const auto* x = e.as<Expr::IntersectNode>();
        if (f.stage == 0) {
          f.stage = 1;
          stack.push_back({x->expr.get(), 0, {}});
        } else if (f.stage == 1) {
          f.stage = 2;
          stack.push_back({x->intersect.get(), 0, {}});
        } else {
          const U8Set right = results.back();
          results.pop_back();
          const U8Set left = results.back();
          results.pop_back();
          results.push_back(left.intersection(right));
          stack.pop_back();
        }
        break;
      }
      case ExprKind::Seq:
      case ExprKind::Choice: {
        const auto& items = e.kind() == ExprKind::Seq ? e.as<Expr::SeqNode>()->items
                                                      : e.as<Expr::ChoiceNode>()->items;
        if (f.stage > 0) {
          f.acc.union_with(results.back());
          results.pop_back();
        }
        if (static_cast<size_t>(f.stage) < items.size()) {
          const Expr* child = &items[f.stage];
          ++f.stage;
          stack.push_back({child, 0, {}});
        } else {
          results.push_back(f.acc);
          stack.pop_back();
        }
        break;
      }
    }
  }
  out = results.empty() ? U8Set() : results.back();
  return out;
}

U8Set safe_slice_token_bytes(const vocab::Vocab& vocab) {
  U8Set out;
  for (const vocab::VocabEntry entry : vocab.entries()) {
    if (entry.bytes.empty()) continue;
    const std::string_view text(reinterpret_cast<const char*>(entry.bytes.data()),
                                entry.bytes.size());
    if (!util::is_valid_utf8(text)) continue;
    const bool safe = std::all_of(entry.bytes.begin(), entry.bytes.end(), [](uint8_t b) {
      return b != '"' && b != '\\' && b >= 0x20 && b != 0x7F;
    });
    if (!safe) continue;
    for (uint8_t b : entry.bytes) out.insert(b);
  }
  return out;
}

std::vector<uint32_t> lexer_partition_ids_dynamic_hybrid(
    const GrammarDef& grammar, const ResidualIsolationClasses& classes,
    bool nonliteral_singletons) {
  uint64_t min_group = util::switches::dynamic_literal_group_min_size()
                           .value_or(kDefaultLiteralGroupMinSize);
  if (min_group < 1) min_group = 1;
  const size_t n = grammar.terminals.size();
  ZORVANE_ASSERT(classes.size() == n, "one residual-isolation entry is required per terminal");
  if (!nonliteral_singletons) return lexer_partition_ids_with_residual_classes(grammar, false, classes);

  auto literal_key = [&](size_t i) -> std::optional<std::string> {
    auto it = grammar.lexer_partitions.find(static_cast<uint32_t>(i));
    if (it == grammar.lexer_partitions.end()) return std::nullopt;
    return it->second;
  };
  std::map<std::optional<std::string>, uint64_t> counts;
  const bool counting = n > 0 && min_group >= 2;
  if (counting) {
    for (size_t i = 0; i < n; ++i) {
      if (!classes[i] && grammar.terminals[i].kind() == grammar::TerminalKind::Literal) {
        ++counts[literal_key(i)];
      }
    }
  }
  std::map<std::string, uint32_t> ids;
  std::vector<uint32_t> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string label;
    if (classes[i]) {
      label = fmt::format("residual-isolation:{}", *classes[i]);
    } else if (grammar.terminals[i].kind() == grammar::TerminalKind::Literal) {
      const auto key = literal_key(i);
      if (counting && counts[key] < min_group) {
        label = fmt::format("dynamic-small-literal:{}", i);
      } else {
        label = key ? fmt::format("named:{}", *key) : std::string("default");
      }
    } else {
      label = fmt::format("dynamic-nonliteral:{}", i);
    }
    auto [it, inserted] = ids.try_emplace(std::move(label), static_cast<uint32_t>(ids.size()));
    out.push_back(it->second);
  }
  return out;
}

Result<DynamicTokenizerLane> build_dynamic_tokenizer_lane(
    const GrammarDef& grammar, std::span<const Expr> exprs, bool contains_large_bounded_repeat,
    const vocab::Vocab& vocab, bool with_mask_vocab, bool profile) {
  const auto start = Clock::now();
  return error::catch_internal_invariant([&]() -> Result<DynamicTokenizerLane> {
    return lane_body(grammar, exprs, contains_large_bounded_repeat, vocab, with_mask_vocab,
                     profile, start);
  });
}

}  // namespace zorvane::compiler
