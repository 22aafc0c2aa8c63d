#include "zorvane/runtime/parser_backend/prepare.hpp"

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/task_group.h>

#include "zorvane/error/catch.hpp"
#include "zorvane/parser_dwa/templates/native/compile_selected.hpp"
#include "zorvane/parser_dwa/templates/native/native_table_index.hpp"
#include "zorvane/parser_dwa/templates/native/program/program_compiler.hpp"
#include "zorvane/runtime/parser_backend/boundary/compiler_effects.hpp"
#include "zorvane/runtime/parser_backend/inventory.hpp"
#include "zorvane/runtime/parser_backend/link_grammar/link_grammar.hpp"
#include "zorvane/runtime/parser_backend/sparse_regular.hpp"
#include "zorvane/runtime/parser_backend/template_embedding.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

namespace native = parser_dwa::templates::native;

Error compilation(std::string message) { return Error(ErrorKind::Compilation, std::move(message)); }

using Clock = std::chrono::steady_clock;
}  // namespace

Result<std::shared_ptr<TemplateParser>> compile_parser(uint32_t state_count, uint32_t terminal_count,
                                                       std::set<uint32_t> skip_terminals,
                                                       std::span<const artifact::SharedCommitTemplateDfas> records,
                                                       artifact::CommitTemplateDfas completion) {
  ZORVANE_CHECK(records.size() == terminal_count,
                compilation("template parser must provide every terminal relation, including explicit empty relations"));
  auto inv = shared_inventory(records, state_count);
  if (!inv) return std::unexpected(inv.error());
  auto end = Program::prepare(std::make_shared<const artifact::CommitTemplateDfas>(std::move(completion)), state_count);
  if (!end) return std::unexpected(compilation(end.error()));
  return assemble(state_count, terminal_count, std::move(skip_terminals), std::move(*inv), std::move(*end)).parser;
}

namespace {

using native::program::ProgramCompiler;
using parser_dwa::templates::characterize::TerminalCharacterization;

// Runs `a` and `b`, as a fork-join pair on the current arena when macro
// parallelism is on and the arena has more than one thread, else `a` then
// `b`. Both end before an exception from either is rethrown, so neither
// outlives what it borrows.
template <class A, class B>
auto joined(A&& a, B&& b) -> std::pair<std::invoke_result_t<A>, std::invoke_result_t<B>> {
  if (!native::program::parallel()) {
    auto ra = std::forward<A>(a)();
    return {std::move(ra), std::forward<B>(b)()};
  }
  std::optional<std::invoke_result_t<B>> rb;
  tbb::task_group group;
  group.run([&] { rb.emplace(std::forward<B>(b)()); });
  std::optional<std::invoke_result_t<A>> ra;
  try {
    ra.emplace(std::forward<A>(a)());
  } catch (...) {
    try {
      group.wait();
    } catch (...) {
    }
    throw;
  }
  group.wait();
  return {std::move(*ra), std::move(*rb)};
}

struct Programs {
  Inventory inventory;
  size_t action_groups = 0;
  size_t characterization_groups = 0;
};

// The selected terminals characterised and compiled in groups, beside the
// retained automata; the failing terminal with the smallest id is reported,
// whichever side it comes from.
Result<Programs> programs_branch(const native::NativeTableIndex& index, const ProgramCompiler& compiler,
                                 std::span<const std::optional<artifact::LabelDfa>> retained, bool use_retained) {
  const glr::GLRTable& table = index.table();
  const uint32_t alphabet = table.num_states;
  auto [selection, retained_groups] = joined(
      [&] {
        return native::compile_selected<Program>(
            index, [&](const TerminalCharacterization& c) -> std::expected<Program, std::string> {
              auto record = compiler.compile(c);
              if (!record) return std::unexpected(std::move(record.error()));
              return Program::prepare(std::make_shared<const artifact::CommitTemplateDfas>(std::move(*record)),
                                      alphabet);
            });
      },
      [&] {
        std::vector<std::expected<CompiledGroup, native::NativeCompileError>> out;
        for (uint32_t t = 0; use_retained && t < table.num_terminals; ++t) {
          if (!retained[t]) continue;
          auto record = compiler.compile_raw(*retained[t]);
          auto program =
              record ? Program::prepare(std::make_shared<const artifact::CommitTemplateDfas>(std::move(*record)),
                                        alphabet)
                     : std::expected<Program, std::string>(std::unexpected(std::move(record.error())));
          if (!program) {
            out.emplace_back(std::unexpected(native::NativeCompileError{t, std::move(program.error())}));
          } else {
            out.emplace_back(CompiledGroup{{t}, std::make_shared<const Program>(std::move(*program))});
          }
        }
        return out;
      });
  std::optional<native::NativeCompileError> failure;
  if (!selection) failure = selection.error();
  for (const auto& g : retained_groups) {
    if (!g && (!failure || g.error().terminal < failure->terminal)) failure = g.error();
  }
  if (failure) return std::unexpected(to_error(*failure));
  std::vector<CompiledGroup> groups;
  groups.reserve(selection->groups.size() + retained_groups.size());
  for (auto& g : selection->groups) groups.push_back(CompiledGroup{std::move(g.terminals), std::move(g.program)});
  for (auto& g : retained_groups) groups.push_back(std::move(*g));
  auto inv = inventory(std::move(groups), table.num_terminals);
  if (!inv) return std::unexpected(inv.error());
  return Programs{std::move(*inv), selection->action_groups, selection->characterization_groups};
}

std::expected<Program, std::string> completion_branch(const native::NativeTableIndex& index,
                                                      const ProgramCompiler& compiler) {
  auto relation = index.completion();
  if (!relation) return std::unexpected(std::move(relation.error()));
  auto record = compiler.compile(*relation);
  if (!record) return std::unexpected(std::move(record.error()));
  return Program::prepare(std::make_shared<const artifact::CommitTemplateDfas>(std::move(*record)),
                          index.table().num_states);
}

}  // namespace

Result<Metadata> metadata(const native::NativeTableIndex& index, const ProgramCompiler& compiler,
                          std::optional<uint32_t> link_terminal) {
  const glr::GLRTable& table = index.table();
  auto link = LinkGrammar::from_compiler_table(table, link_terminal);
  if (!link) return std::unexpected(compilation(std::move(link.error())));
  std::shared_ptr<const LinkGrammar> grammar = std::move(*link).value_or(nullptr);
  // A table that is no standalone child has no return and so no embedding.
  auto return_pop = index.canonical_return_pop();
  if (!return_pop) return Metadata{nullptr, std::move(grammar)};
  auto [embedding, effects] = joined(
      [&] { return TemplateEmbedding::from_index(index, compiler, table.embedded_start_nullable(), *return_pop); },
      [&]() -> std::expected<boundary::CompilerEffects, std::string> {
        if (!grammar) return std::unexpected(std::string());
        return boundary::CompilerEffects::from_index(index);
      });
  // Effects are published only together with an embedding.
  if (!embedding) return Metadata{nullptr, std::move(grammar)};
  Metadata out{std::make_shared<const TemplateEmbedding>(std::move(*embedding)), nullptr};
  if (grammar) {
    LinkGrammar own = *grammar;  // the stored grammar may already be shared
    own.set_stack_effects(effects ? std::optional(std::move(*effects)) : std::nullopt);
    out.link_grammar = std::make_shared<const LinkGrammar>(std::move(own));
  }
  return out;
}

Result<PreparedTemplateParser> prepare_native(const glr::GLRTable& table,
                                              std::span<const std::optional<artifact::LabelDfa>> retained,
                                              bool ignore_retained, std::optional<uint32_t> link_terminal) {
  const bool profile = util::switches::profile_compile_summary();
  const auto started = Clock::now();
  const bool use_retained = !ignore_retained && retained.size() == table.num_terminals;
  std::vector<bool> selected(table.num_terminals, true);
  size_t retained_in_use = 0;
  if (use_retained) {
    for (uint32_t t = 0; t < table.num_terminals; ++t) {
      selected[t] = !retained[t].has_value();
      if (retained[t]) ++retained_in_use;
    }
  }
  const auto index_started = Clock::now();
  auto index = native::NativeTableIndex::create(table, selected);
  const double index_ms = util::ms_since(index_started);
  if (!index) return std::unexpected(compilation(index.error()));
  const auto compiler = ProgramCompiler::default_();

  auto [programs, rest] = joined([&] { return programs_branch(*index, compiler, retained, use_retained); },
                                 [&] {
                                   return joined([&] { return completion_branch(*index, compiler); },
                                                 [&] { return metadata(*index, compiler, link_terminal); });
                                 });
  auto& [end, meta] = rest;
  if (!programs) return std::unexpected(std::move(programs.error()));
  if (!end) return std::unexpected(compilation(std::move(end.error())));
  if (!meta) return std::unexpected(std::move(meta.error()));

  if (profile) {
    util::ProfileLine("native_template_pipeline")
        .kv("terminals", table.num_terminals)
        .kv("logical_actions", index->logical_actions())
        .kv("unique_actions", index->unique_actions())
        .kv("action_groups", programs->action_groups)
        .kv("exact_missing_groups", programs->characterization_groups)
        .kv("retained", retained_in_use)
        .ms("index_ms", index_ms)
        .ms("total_ms", util::ms_since(started))
        .emit();
  }
  auto assembled =
      assemble(table.num_states, table.num_terminals, table.skip_terminals, std::move(programs->inventory),
               std::move(*end));
  assembled.parser->embedding = std::move(meta->embedding);
  assembled.parser->link_grammar = std::move(meta->link_grammar);
  return PreparedTemplateParser{std::move(assembled.parser), std::move(assembled.templates), table.num_states,
                                table.num_terminals};
}

Result<PreparedTemplateParser> from_compiler_parts(const glr::GLRTable& table,
                                                   const grammar::DirectRegularAutomaton* regular,
                                                   std::span<const std::optional<artifact::LabelDfa>> retained,
                                                   std::optional<uint32_t> link_terminal, bool ignore_retained,
                                                   bool check_coordinate) {
  // An invariant stop or a resource limit deep in characterisation or
  // compilation (possibly on a pool worker) must reach the caller as an
  // Error, never end the process.
  return error::catch_internal_invariant([&]() -> Result<PreparedTemplateParser> {
    if (regular != nullptr && table.num_rules == 0 && table.action.empty()) {
      return prepare_sparse_regular(table, *regular, link_terminal, check_coordinate);
    }
    return prepare_native(table, retained, ignore_retained, link_terminal);
  });
}

}  // namespace zorvane::runtime::parser_backend
