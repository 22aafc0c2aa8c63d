#include "zorvane/dynamic_constraint/vocab_partition_compile.hpp"

#include <chrono>
#include <vector>

#include "zorvane/compiler/compile_pool.hpp"
#include "zorvane/compiler/dynamic_road/macro_join.hpp"
#include "zorvane/compiler/dynamic_road/remainder_trace.hpp"
#include "zorvane/compiler/possible_matches/driver/partition_dynamic_vocab.hpp"
#include "zorvane/compiler/vocab_partition/vocab_partition_compile.hpp"
#include "zorvane/dynamic_constraint/dynamic_compile.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/state/template_parser_install.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::dynamic_constraint {
namespace {

using Clock = std::chrono::steady_clock;
using compiler::remainder_trace::Span;
using runtime::parser_backend::PreparedTemplateParser;

struct CoreResult {
  DynamicConstraint constraint;
  std::vector<std::optional<PreparedTemplateParser>> prepared;
};

struct QuotientResult {
  uint32_t classes = 0;
  runtime::DynamicMaskVocab quotient;
  double partition_ms = 0;
  double quotient_ms = 0;
};

// Small constraints are cheap to save from scratch; no save artifact is
// cached for them.
bool small_for_artifact(const runtime::Constraint& c, size_t canonical_tokens) {
  return canonical_tokens <= 8 && c.tokenizer != nullptr && c.tokenizer->num_states() <= 64;
}

}  // namespace

Result<DynamicConstraint> compile_dynamic_owned_with_vocab_partition_impl(grammar::GrammarDef grammar,
                                                                          const vocab::Vocab& vocab,
                                                                          glr::GlrTableConstruction construction,
                                                                          uint8_t mode,
                                                                          std::optional<bool> start_nullable) {
  Span outer("o2.outer");
  const bool finalize = mode != 0;
  const bool profile = util::switches::profile_compile_summary_on();
  const auto total = Clock::now();
  grammar::GrammarDef clone = grammar.clone();
  double core_ms = 0;
  auto joined = compiler::install(compiler::COMPILE_THREAD_POOL, [&] {
    return compiler::macro_join(
        "dynamic_vocab_partition_core_quotient",
        [&]() -> Result<CoreResult> {
          Span span("o2.core.worker");
          const auto t = Clock::now();
          auto compiled = compile_dynamic_owned_impl(std::move(grammar), vocab, construction, false,
                                                     DynamicParserBackend::TemplateDfa);
          if (!compiled) return std::unexpected(std::move(compiled.error()));
          CoreResult out{std::move(*compiled), {}};
          if (mode == 2) {
            for (runtime::Constraint* c : out.constraint.constraints_mut()) {
              auto p = runtime::parser_backend::prepare_template_parser(*c);
              if (!p) return std::unexpected(std::move(p.error()));
              out.prepared.push_back(std::move(*p));
            }
            // The boundary summaries would overlap the quotient here; the
            // summary of this build is the deferred one, stored later by the
            // bounded-template entry, so nothing is computed on this branch.
          }
          core_ms = util::elapsed_ms(t);
          return out;
        },
        [&]() -> Result<QuotientResult> {
          Span span("o2.quotient.worker");
          QuotientResult out;
          auto t = Clock::now();
          auto partition = compiler::vocab_partition::compile_vocab_partition_owned(
              std::move(clone), vocab, compiler::vocab_partition::VocabPartitionStrategy::Automatic);
          if (!partition) return std::unexpected(std::move(partition.error()));
          out.partition_ms = util::elapsed_ms(t);
          out.classes = partition->num_internal();
          t = Clock::now();
          auto quotient = compiler::runtime_dynamic_vocab_for_partition(vocab, std::move(*partition), finalize);
          if (!quotient) return std::unexpected(Error::compilation(quotient.error()));
          out.quotient = std::move(*quotient);
          out.quotient_ms = util::elapsed_ms(t);
          return out;
        });
  });
  Span join_span("o2.join.return");
  auto& [core, quotient] = joined;
  if (!core) return std::unexpected(std::move(core.error()));
  if (!quotient) return std::unexpected(std::move(quotient.error()));
  DynamicConstraint d = std::move(core->constraint);
  const auto rebuild_start = Clock::now();
  size_t canonical_tokens = quotient->quotient.canonical_token_count();
  {
    // Every alternative gets the quotient, with the lexer metadata of its own
    // dynamic-mask vocabulary.
    std::vector<runtime::Constraint*> all = d.constraints_mut();
    for (size_t i = 0; i < all.size(); ++i) {
      runtime::Constraint& c = *all[i];
      runtime::DynamicMaskVocab q =
          i + 1 == all.size() ? std::move(quotient->quotient) : quotient->quotient.fresh_runtime_instance();
      q.inherit_dynamic_lexer_metadata_from(c.dynamic_mask().dynamic_mask_vocab);
      c.dynamic_mask().dynamic_mask_vocab = std::move(q);
      c.dynamic_mask().lazy_dynamic_mask_vocab.reset();
    }
    if (finalize) {
      Span span("o2.runtime_caches");
      for (runtime::Constraint* c : all) {
        auto done = c->rebuild_dynamic_runtime_caches();
        if (!done) return std::unexpected(std::move(done.error()));
      }
      if (mode == 1 && !small_for_artifact(d.first(), canonical_tokens)) d.cache_external_vocab_artifact_for_save();
    }
    if (mode == 2) {
      size_t next = 0;
      for (auto& entry : core->prepared) {
        if (next >= all.size()) {
          return std::unexpected(Error::compilation("dynamic alternative count changed during parser preparation"));
        }
        runtime::Constraint& c = *all[next++];
        if (!entry) continue;
        auto installed = runtime::parser_backend::install_prepared_template_parser(c, std::move(*entry));
        if (!installed) return std::unexpected(std::move(installed.error()));
      }
      if (next < all.size()) {
        return std::unexpected(Error::compilation("unexpected dynamic alternative after parser preparation"));
      }
    }
  }
  const double rebuild_ms = util::elapsed_ms(rebuild_start);
  (void)start_nullable;
  if (profile) {
    util::ProfileLine("dynamic_vocab_partition_compile")
        .ms("core_ms", core_ms)
        .ms("partition_ms", quotient->partition_ms)
        .ms("quotient_ms", quotient->quotient_ms)
        .ms("rebuild_ms", rebuild_ms)
        .kv("finalize_runtime", finalize ? "true" : "false")
        .kv("classes", quotient->classes)
        .kv("canonical_tokens", canonical_tokens)
        .ms("total_ms", util::elapsed_ms(total))
        .emit();
  }
  return d;
}

}  // namespace zorvane::dynamic_constraint
