#include "zorvane/runtime/parser_backend/prepare.hpp"

#include <chrono>

#include "zorvane/parser_dwa/templates/native/compile_selected.hpp"
#include "zorvane/parser_dwa/templates/native/native_table_index.hpp"
#include "zorvane/parser_dwa/templates/native/program/program_compiler.hpp"
#include "zorvane/runtime/parser_backend/inventory.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

namespace native = parser_dwa::templates::native;

Error compilation(std::string message) { return Error(ErrorKind::Compilation, std::move(message)); }

using Clock = std::chrono::steady_clock;
double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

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

Result<PreparedTemplateParser> prepare_native(const glr::GLRTable& table,
                                              std::span<const std::optional<artifact::LabelDfa>> retained,
                                              bool ignore_retained) {
  const bool profile = util::env_present("ZORVANE_PROFILE_COMPILE_SUMMARY");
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
  const double index_ms = millis_since(index_started);
  if (!index) return std::unexpected(compilation(index.error()));
  const auto compiler = native::program::ProgramCompiler::default_();
  const uint32_t alphabet = table.num_states;

  // Groups first, then the completion: a failing terminal hides a failing
  // completion.
  auto selection = native::compile_selected<Program>(
      *index, [&](const parser_dwa::templates::characterize::TerminalCharacterization& c)
                  -> std::expected<Program, std::string> {
        auto record = compiler.compile(c);
        if (!record) return std::unexpected(std::move(record.error()));
        return Program::prepare(std::make_shared<const artifact::CommitTemplateDfas>(std::move(*record)), alphabet);
      });
  // Retained automata, in terminal order; the failing terminal with the
  // smallest id is the one reported, whichever side it comes from.
  std::optional<native::NativeCompileError> failure;
  if (!selection) failure = selection.error();
  std::vector<CompiledGroup> retained_groups;
  for (uint32_t t = 0; use_retained && t < table.num_terminals; ++t) {
    if (!retained[t]) continue;
    auto record = compiler.compile_raw(*retained[t]);
    auto program = record ? Program::prepare(std::make_shared<const artifact::CommitTemplateDfas>(std::move(*record)),
                                             alphabet)
                          : std::expected<Program, std::string>(std::unexpected(std::move(record.error())));
    if (!program) {
      if (!failure || t < failure->terminal) failure = native::NativeCompileError{t, std::move(program.error())};
      continue;
    }
    retained_groups.push_back(CompiledGroup{{t}, std::make_shared<const Program>(std::move(*program))});
  }
  if (failure) return std::unexpected(failure->to_error());
  std::vector<CompiledGroup> groups;
  groups.reserve(selection->groups.size() + retained_groups.size());
  for (auto& g : selection->groups) groups.push_back(CompiledGroup{std::move(g.terminals), std::move(g.program)});
  for (auto& g : retained_groups) groups.push_back(std::move(g));
  auto inv = inventory(std::move(groups), table.num_terminals);
  if (!inv) return std::unexpected(inv.error());

  auto end_relation = index->completion();
  if (!end_relation) return std::unexpected(compilation(end_relation.error()));
  auto end_record = compiler.compile(*end_relation);
  if (!end_record) return std::unexpected(compilation(end_record.error()));
  auto end = Program::prepare(std::make_shared<const artifact::CommitTemplateDfas>(std::move(*end_record)), alphabet);
  if (!end) return std::unexpected(compilation(end.error()));

  if (profile) {
    util::ProfileLine("native_template_pipeline")
        .kv("terminals", table.num_terminals)
        .kv("logical_actions", index->logical_actions())
        .kv("unique_actions", index->unique_actions())
        .kv("action_groups", selection->action_groups)
        .kv("exact_missing_groups", selection->characterization_groups)
        .kv("retained", retained_in_use)
        .ms("index_ms", index_ms)
        .ms("total_ms", millis_since(started))
        .emit();
  }
  auto assembled = assemble(table.num_states, table.num_terminals, table.skip_terminals, std::move(*inv), std::move(*end));
  return PreparedTemplateParser{std::move(assembled.parser), std::move(assembled.templates), table.num_states,
                                table.num_terminals};
}

}  // namespace zorvane::runtime::parser_backend
