#include "zorvane/runtime/parser_backend/template_embedding.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/parser_dwa/templates/native/native_table_index.hpp"
#include "zorvane/parser_dwa/templates/native/program/program_compiler.hpp"
#include "zorvane/runtime/parser_backend/boundary/boundary_transfer.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

namespace native = parser_dwa::templates::native;

// The finish relation of the index's table, compiled: the start state (0) is
// the nullable child's start.
std::expected<artifact::SharedCommitTemplateDfas, std::string> compile_finish(
    const native::NativeTableIndex& index, const native::program::ProgramCompiler& compiler, bool nullable,
    uint32_t return_pop) {
  native::FinishRequest request;
  if (nullable) request.nullable_start = 0;
  request.return_pop = return_pop;
  auto finish = index.finish(request);
  if (!finish) return std::unexpected(std::move(finish.error()));
  auto record = compiler.compile(finish->characterization);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::make_shared<const artifact::CommitTemplateDfas>(std::move(*record));
}

}  // namespace

std::expected<TemplateEmbedding, std::string> TemplateEmbedding::create(bool nullable, uint32_t return_pop,
                                                                        std::set<uint32_t> entries,
                                                                        artifact::SharedCommitTemplateDfas finish,
                                                                        uint32_t symbols) {
  auto view = ScopedProgram::prepare(finish, symbols);
  if (!view) return std::unexpected(view.error().display());
  return TemplateEmbedding{nullable, std::move(entries), return_pop, std::move(finish), std::move(*view)};
}

std::expected<TemplateEmbedding, std::string> TemplateEmbedding::from_table(const glr::GLRTable& table, bool nullable,
                                                                            uint32_t return_pop,
                                                                            const std::set<uint32_t>& slot_terminals) {
  auto index = native::NativeTableIndex::create(table, std::vector<bool>(table.num_terminals, false));
  if (!index) return std::unexpected(std::move(index.error()));
  auto finish = compile_finish(*index, native::program::ProgramCompiler::default_(), nullable, return_pop);
  if (!finish) return std::unexpected(std::move(finish.error()));
  if (auto ok = boundary::boundary_transfer::validate_slot_entry_shapes(table, slot_terminals); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return create(nullable, return_pop, slot_terminals, std::move(*finish), table.num_states);
}

std::expected<TemplateEmbedding, std::string> TemplateEmbedding::from_index(
    const native::NativeTableIndex& index, const native::program::ProgramCompiler& compiler, bool nullable,
    uint32_t return_pop) {
  auto finish = compile_finish(index, compiler, nullable, return_pop);
  if (!finish) return std::unexpected(std::move(finish.error()));
  return create(nullable, return_pop, index.plain_terminals(), std::move(*finish), index.table().num_states);
}

}  // namespace zorvane::runtime::parser_backend
