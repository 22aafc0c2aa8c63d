#include "zorvane/compiler/transforms/transform_chains.hpp"

#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <string>

#include "zorvane/compiler/transforms/nullable_expansion.hpp"
#include "zorvane/compiler/transforms/reduction_bound.hpp"
#include "zorvane/compiler/transforms/single_use_inlining.hpp"
#include "zorvane/compiler/transforms/terminal_compaction.hpp"
#include "zorvane/error/catch.hpp"
#include "zorvane/glr/analysis/merge_nonterminals.hpp"
#include "zorvane/glr/analysis/normalizer.hpp"
#include "zorvane/glr/analysis/normalizer_types.hpp"
#include "zorvane/glr/analysis/null_inlining.hpp"
#include "zorvane/glr/analysis/right_recursion.hpp"
#include "zorvane/glr/analysis/rule_dedup.hpp"
#include "zorvane/glr/analysis/rule_symbols.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler {

using grammar::GrammarDef;
using Clock = std::chrono::steady_clock;

uint64_t max_runtime_reduction_len() {
  auto raw = util::switches::max_runtime_reduction_len();
  if (!raw) return kDefaultMaxRuntimeReductionLen;
  std::string_view s = *raw;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultMaxRuntimeReductionLen;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultMaxRuntimeReductionLen;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return kDefaultMaxRuntimeReductionLen;
    value = value * 10 + d;
  }
  return value;
}

bool skip_identical_nonterminal_merge() {
  auto raw = util::switches::skip_identical_nt_merge();
  if (!raw) return false;
  const std::string_view v = util::trim_ascii(*raw);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool grammar_transform_profiling() {
  return util::switches::profile_compile() ||
         util::switches::profile_compile_summary();
}

std::set<uint32_t> collect_protected_nonterminals(const GrammarDef& grammar) {
  std::set<uint32_t> out;
  for (const auto& [id, name] : grammar.nonterminal_names) out.insert(id);
  out.insert(grammar.start);
  return out;
}

namespace {

// Times one stage and prints its line when profiling; reads no clock when off.
class StageProfiler {
 public:
  explicit StageProfiler(bool on) : on_(on) {}

  template <class F>
  void stage(const char* name, GrammarDef& g, F&& work, const std::string& suffix = "") {
    if (!on_) {
      work();
      return;
    }
    const size_t before = g.rules.size();
    const auto t0 = Clock::now();
    work();
    print(name, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), before,
          g.rules.size(), suffix);
  }
  template <class F, class S>
  void stage_with(const char* name, GrammarDef& g, F&& work, S&& suffix) {
    if (!on_) {
      work();
      return;
    }
    const size_t before = g.rules.size();
    const auto t0 = Clock::now();
    work();
    print(name, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), before,
          g.rules.size(), suffix());
  }
  void print(const char* name, double ms, size_t before, size_t after,
             const std::string& suffix) const {
    if (!on_) return;
    const std::string line =
        fmt::format("[zorvane-profile] grammar_transform stage={} ms={:.3f} rules_before={} "
                    "rules_after={}{}\n",
                    name, ms, before, after, suffix);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  bool on() const { return on_; }

 private:
  bool on_;
};

// Normalisation refusals travel as Results; the pass bodies may unwind,
// which the chain entry converts.
void must(Result<void> r) {
  if (!r) throw r.error();
}

void normalize_with(GrammarDef& g, bool dynamic_normal_form) {
  if (dynamic_normal_form) {
    must(glr::normalize_dynamic_glr_grammar(g.rules, g.start));
  } else {
    must(glr::normalization::normalize_grammar(g.rules, g.start));
  }
}

bool compact(GrammarDef& g) {
  Result<bool> r = compact_unused_terminals(g);
  if (!r) throw r.error();
  return *r;
}

// The merge loop: one call at least, until the rule count stops shrinking.
void merge_loop(GrammarDef& g, StageProfiler& prof, const char* pass) {
  for (uint64_t iteration = 1;; ++iteration) {
    size_t before = g.rules.size();
    prof.stage("merge_identical_nonterminals", g, [&] {
      g.rules = glr::merge_identical_nonterminals(g.rules, g.start);
    }, fmt::format(" pass={} iteration={}", pass, iteration));
    if (g.rules.size() == before) return;
  }
}

void bound_and_post_inline(GrammarDef& g, const std::set<uint32_t>& protected_nts,
                           bool& bound_changed, bool& post_changed, StageProfiler* prof) {
  const uint64_t bound = max_runtime_reduction_len();
  if (prof) {
    prof->stage("bound_runtime_reduction_length", g, [&] {
      bound_changed = bound_runtime_reduction_length(g, bound);
    }, fmt::format(" max_reduction_len={}", bound));
    prof->stage("inline_post_bound_single_use_nonterminals", g, [&] {
      post_changed = inline_post_bound_single_use_nonterminals(g, protected_nts, bound, g.start);
    }, fmt::format(" max_reduction_len={}", bound));
  } else {
    bound_changed = bound_runtime_reduction_length(g, bound);
    post_changed = inline_post_bound_single_use_nonterminals(g, protected_nts, bound, g.start);
  }
}

// A start symbol that no rule mentions derives nothing. Normalisation passes
// number their fresh nonterminals from the highest id in the rules, which
// could then hand out `start` itself and give it rules; dropping the
// (unreachable) rules first keeps the empty language empty.
void drop_rules_of_unused_start(GrammarDef& g) {
  if (g.start >= g.num_nonterminals()) g.rules.clear();
}

// Runs a chain body: Errors thrown by the helpers above come back as values,
// unwound invariants and resource limits become their Errors.
template <class T, class F>
Result<T> run_chain(F&& body) {
  return error::catch_internal_invariant([&]() -> Result<T> {
    try {
      return body();
    } catch (Error& e) {
      return std::unexpected(std::move(e));
    }
  });
}

}  // namespace

Result<GrammarDef> prepare_grammar_transforms_only(GrammarDef grammar) {
  return run_chain<GrammarDef>([&]() -> GrammarDef {
    GrammarDef g = std::move(grammar);
    StageProfiler prof(grammar_transform_profiling());
    std::set<uint32_t> nullable;
    prof.stage_with("nullable_terminals_for_grammar", g, [&] {
      nullable = nullable_terminals_for_grammar(g);
    }, [&] { return fmt::format(" nullable_terminals={}", nullable.size()); });
    prof.stage_with("expand_nullable_terminals", g, [&] {
      expand_nullable_terminals(g, g.start, nullable);
    }, [&] { return fmt::format(" nullable_terminals={}", nullable.size()); });
    drop_rules_of_unused_start(g);
    prof.stage("normalize_grammar", g,
               [&] { must(glr::normalization::normalize_grammar(g.rules, g.start)); });
    std::set<uint32_t> protected_nts;
    prof.stage_with("collect_protected_nonterminals", g, [&] {
      protected_nts = collect_protected_nonterminals(g);
    }, [&] { return fmt::format(" protected_nonterminals={}", protected_nts.size()); });
    prof.stage("inline_single_use_nonterminals", g, [&] {
      inline_single_use_nonterminals(g, protected_nts, g.start);
    }, " pass=pre_bound");
    const bool merged = !skip_identical_nonterminal_merge();
    if (merged) merge_loop(g, prof, "pre_bound");
    bool bound_changed = false;
    bool post_changed = false;
    bound_and_post_inline(g, protected_nts, bound_changed, post_changed, &prof);
    if (merged && (bound_changed || post_changed)) {
      merge_loop(g, prof, "post_bound");
    } else {
      prof.print("merge_identical_nonterminals", 0.0, g.rules.size(), g.rules.size(),
                 " pass=post_bound skipped=unchanged");
    }
    prof.stage("post_merge_normalize", g, [&] {
      uint64_t next = std::max<uint64_t>(g.num_nonterminals(), uint64_t{g.start} + 1);
      glr::normalization::eliminate_right_recursion(g.rules, [&]() -> uint32_t {
        glr::check_nonterminal_id(static_cast<uint32_t>(
            std::min<uint64_t>(next, uint64_t{glr::kMaxNonterminalId} + 1)));
        return static_cast<uint32_t>(next++);
      });
      if (glr::normalization::has_indirect_left_recursion(g.rules)) {
        must(glr::normalization::normalize_grammar(g.rules, g.start));
      }
    }, " pass=post_merge");
    prof.stage("compact_unused_terminals", g, [&] { compact(g); });
    return g;
  });
}

Result<GrammarDef> prepare_dynamic_glr_transforms_impl(GrammarDef grammar,
                                                       bool dynamic_normal_form) {
  return run_chain<GrammarDef>([&]() -> GrammarDef {
    GrammarDef g = std::move(grammar);
    StageProfiler prof(grammar_transform_profiling());
    expand_nullable_terminals(g, g.start, nullable_terminals_for_grammar(g));
    drop_rules_of_unused_start(g);
    prof.stage(dynamic_normal_form ? "normalize_dynamic_glr_grammar" : "normalize_grammar", g,
               [&] { normalize_with(g, dynamic_normal_form); });
    const std::set<uint32_t> protected_nts = collect_protected_nonterminals(g);
    inline_single_use_nonterminals(g, protected_nts, g.start);
    bool bound_changed = false;
    bool post_changed = false;
    bound_and_post_inline(g, protected_nts, bound_changed, post_changed, nullptr);
    compact(g);
    return g;
  });
}

Result<GrammarDef> prepare_grammar_for_vocab_partition(GrammarDef grammar) {
  return run_chain<GrammarDef>([&]() -> GrammarDef {
    GrammarDef g = std::move(grammar);
    expand_nullable_terminals(g, g.start, nullable_terminals_for_grammar(g));
    drop_rules_of_unused_start(g);
    Result<std::vector<grammar::Rule>> inlined =
        glr::inline_null_productions(g.rules, g.num_nonterminals());
    if (!inlined) throw inlined.error();
    g.rules = prune_unreachable_rules(*inlined, g.start);
    compact(g);
    return g;
  });
}

Result<std::pair<GrammarDef, bool>> prepare_dynamic_parser_after_terminal_domain_impl(
    GrammarDef grammar, bool dynamic_normal_form) {
  return run_chain<std::pair<GrammarDef, bool>>([&]() -> std::pair<GrammarDef, bool> {
    GrammarDef g = std::move(grammar);
    drop_rules_of_unused_start(g);
    normalize_with(g, dynamic_normal_form);
    const std::set<uint32_t> protected_nts = collect_protected_nonterminals(g);
    inline_single_use_nonterminals(g, protected_nts, g.start);
    bool bound_changed = false;
    bool post_changed = false;
    bound_and_post_inline(g, protected_nts, bound_changed, post_changed, nullptr);
    const bool rebuilt = compact(g);
    return {std::move(g), rebuilt};
  });
}

}  // namespace zorvane::compiler
