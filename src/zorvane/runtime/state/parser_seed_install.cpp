#include "zorvane/runtime/state/parser_seed_install.hpp"

#include <utility>

#include "zorvane/glr/table/artifact_serde.hpp"
#include "zorvane/glr/table/table_record.hpp"
#include "zorvane/parser_dwa/templates/admissibility/template_domain.hpp"
#include "zorvane/runtime/commit_template/fast_template_dfas.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/parser_backend/prepare.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

constexpr int32_t kReservedPopLabel = 0x7FFFFFFE;
thread_local bool external_programs = false;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<void, std::string> install_parser_seed(ParserSeed seed, Constraint& constraint) {
  if (seed.core_programs) {
    if (!constraint.template_dfas_by_terminal.empty())
      return fail("compact template artifact has duplicate core parser programs");
    constraint.template_dfas_by_terminal = std::move(*seed.core_programs);
    seed.core_programs.reset();
  }
  const uint32_t T = seed.terminal_count;
  if (!constraint.terminal_display_names.empty() && constraint.terminal_display_names.size() != T)
    return fail("template parser terminal coordinate disagrees with lexical metadata");
  if (constraint.template_dfas_by_terminal.size() != T)
    return fail("template parser terminal count does not match its relation inventory");
  // A composed parser is built from its views by a composition type this
  // build does not define; such a seed is refused rather than installed as
  // a plain parser that would answer differently.
  if (seed.composition) return fail("template parser composition is not supported by this build");
  auto compiled = compile_parser(seed.state_count, T, seed.skip_terminals, constraint.template_dfas_by_terminal,
                                 std::move(seed.completion_template));
  if (!compiled) return fail(compiled.error().display());
  std::shared_ptr<TemplateParser> parser = std::move(*compiled);
  if (seed.embedding) {
    const artifact::CommitTemplateDfas& finish = *seed.embedding->finish;
    for (const auto* dfa : {&finish.pop, &finish.read, &finish.push})
      for (const auto& state : dfa->states)
        for (const auto& [label, target] : state.transitions) {
          if (label == kReservedPopLabel) continue;
          const uint32_t symbol = static_cast<uint32_t>(label) & 0x7FFFFFFFu;
          if (symbol >= seed.state_count)
            return fail("template stack symbol " + std::to_string(symbol) + " outside alphabet " +
                        std::to_string(seed.state_count));
        }
    if (auto domain = parser_dwa::templates::admissibility::TemplateDomain::compile(finish); !domain)
      return fail(domain.error());
    parser->embedding = std::make_shared<const TemplateEmbedding>(std::move(*seed.embedding));
  }
  if (seed.link_grammar) {
    if (auto ok = seed.link_grammar->validate_manifest(); !ok) return fail(ok.error());
    if (seed.link_grammar->flat())
      if (auto ok = seed.link_grammar->flat()->validate(); !ok) return fail(ok.error());
    if (seed.link_grammar->terminal_count != T)
      return fail("template grammar terminal coordinate disagrees with parser");
    parser->link_grammar = seed.link_grammar;
  }
  constraint.template_parser = std::move(parser);
  constraint.table.table.reset();
  constraint.deferred_table_rules_blob.reset();
  constraint.deferred_table_rules = {};
  constraint.fast_template_dfas_by_terminal = compute_fast_template_dfas(constraint.template_dfas_by_terminal);
  return {};
}

namespace table_serde {

void serialize(const ParserTableStorage& storage, util::RecordWriter& w) {
  if (glr::artifact_serde::external_serde_enabled()) {
    w.u8(0);
    return;
  }
  if (!storage.table) util::fail_decode("template-only table requires its dedicated artifact section");
  glr::write_record(w, *storage.table);
}

ParserTableStorage deserialize(util::RecordReader& r) {
  if (glr::artifact_serde::external_serde_enabled()) {
    if (r.u8() != 0) util::fail_decode("invalid external parser placeholder");
    return {};
  }
  return {std::make_shared<const glr::GLRTable>(glr::read_glr_table(r))};
}

}  // namespace table_serde

namespace core_programs {

bool set_external(bool on) { return std::exchange(external_programs, on); }
bool external() { return external_programs; }

void serialize(std::span<const artifact::SharedCommitTemplateDfas> programs, util::RecordWriter& w) {
  if (external_programs) {
    w.len(0);
    return;
  }
  artifact::write_commit_template_list(w, programs);
}

}  // namespace core_programs

}  // namespace zorvane::runtime::parser_backend
