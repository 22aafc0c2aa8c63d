#include "zorvane/compiler/static_road/static_compile.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "zorvane/compiler/compile_pool.hpp"
#include "zorvane/compiler/static_road/task_graph.hpp"
#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/compiler/transforms/transform_chains.hpp"
#include "zorvane/error/catch.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"
#include "zorvane/terminal_dwa/state_reduction/certified_state_map.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::compiler::static_road {

namespace {

using Clock = std::chrono::steady_clock;

// Records, for embedding the constraint as a composition child, that the
// start of its grammar is nullable: the template parser (held by this
// constraint alone right after the compile) learns to accept the start
// stack alone.
void set_composition_start_nullable(runtime::Constraint& c, bool nullable) {
  if (!nullable || !c.template_parser) return;
  ZORVANE_ASSERT(c.template_parser.use_count() == 1, "source nullability must be set before sharing the native parser");
  const_cast<runtime::TemplateParser&>(*c.template_parser).preserve_start_nullable();
}

}  // namespace

Result<ProfiledConstraint> compile_prepared_with_profile_and_table_construction(
    grammar::GrammarDef grammar, const vocab::Vocab& vocab, glr::GlrTableConstruction table_construction) {
  return error::catch_internal_invariant([&]() -> ProfiledConstraint {
    lexer::install_vocabulary_exact_state_certifier(&terminal_dwa::certify_vocabulary_exact_state_candidates);
    // No synthetic tokenizer planner is part of this build: every compile
    // takes the ordinary tokenizer, so the plan is absent.
    const auto p0 = Clock::now();
    if (util::switches::profile_synthetic_plan()) {
      const std::string line = fmt::format("[zorvane/profile][synthetic_plan] selected=false terminals={} ms={:.3f}\n",
                                           grammar.terminals.size(), util::elapsed_ms(p0));
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    weight::WeightInternerCleanupDeferral deferral;
    ProfiledConstraint out = install(COMPILE_THREAD_POOL, [&] {
      return run_static_task_graph(grammar, vocab, table_construction, AdaptiveOverride::Unspecified);
    });
    deferral.finish();
    return out;
  });
}

Result<ProfiledConstraint> compile_owned_profiled_with_table_construction(grammar::GrammarDef grammar,
                                                                          const vocab::Vocab& vocab,
                                                                          glr::GlrTableConstruction table_construction) {
  const bool start_nullable = grammar.start_is_nullable();
  const auto total0 = Clock::now();
  const auto prepare0 = Clock::now();
  auto prepared = prepare_grammar_transforms_only(std::move(grammar));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const double prepare_ms = util::elapsed_ms(prepare0);
  auto out = compile_prepared_with_profile_and_table_construction(std::move(*prepared), vocab, table_construction);
  if (!out) return out;
  auto nullable = error::catch_internal_invariant([&] { set_composition_start_nullable(out->first, start_nullable); });
  if (!nullable) return std::unexpected(std::move(nullable.error()));
  out->second.prepare_ms = prepare_ms;
  out->second.total_ms = util::elapsed_ms(total0);
  return out;
}

Result<runtime::Constraint> compile_owned_with_table_construction(grammar::GrammarDef grammar,
                                                                  const vocab::Vocab& vocab,
                                                                  glr::GlrTableConstruction table_construction) {
  if (compile_summary_enabled()) {
    auto out = compile_owned_profiled_with_table_construction(std::move(grammar), vocab, table_construction);
    if (!out) return std::unexpected(std::move(out.error()));
    emit_compile_profile_summary(std::nullopt, std::nullopt, out->second);
    return std::move(out->first);
  }
  const bool start_nullable = grammar.start_is_nullable();
  auto prepared = prepare_grammar_transforms_only(std::move(grammar));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const bool prepared_nullable = prepared->start_is_nullable();
  auto out = compile_prepared_with_profile_and_table_construction(std::move(*prepared), vocab, table_construction);
  if (!out) return std::unexpected(std::move(out.error()));
  auto nullable = error::catch_internal_invariant([&] {
    set_composition_start_nullable(out->first, prepared_nullable);
    set_composition_start_nullable(out->first, start_nullable);
  });
  if (!nullable) return std::unexpected(std::move(nullable.error()));
  return std::move(out->first);
}

}  // namespace zorvane::compiler::static_road
