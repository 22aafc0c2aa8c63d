// `TemplateEmbedding`: how a grammar is embedded in a parent as a child. It
// names the slot (entry) terminals through which the child is entered,
// whether the child's start is nullable, how many stack entries a return from
// the child pops, and the finish program: the relation that takes the child's
// stacks at the end of its input back to the parent (its POP/READ/PUSH
// record, prepared over the child's stack symbols as `finish_view`).
//
// Built during preparation or a composition install; a failure to build one
// is not fatal to those callers, which then go on without an embedding.
// Messages are plain texts.
//
// Copies share `finish` and the shared parts of `finish_view`. Immutable once
// built; read by any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/runtime/parser_backend/scoped_program.hpp"

namespace zorvane::glr {
struct GLRTable;
}
namespace zorvane::parser_dwa::templates::native {
class NativeTableIndex;
}
namespace zorvane::parser_dwa::templates::native::program {
struct ProgramCompiler;
}

namespace zorvane::runtime::parser_backend {

struct TemplateEmbedding {
  bool nullable = false;       // the embedded grammar's start is nullable
  std::set<uint32_t> entries;  // slot (entry) terminals
  uint32_t return_pop = 0;     // stack entries a return from the child pops
  artifact::SharedCommitTemplateDfas finish;
  ScopedProgram finish_view;   // `finish` over the grammar's stack symbols

  // Prepares `finish` over `symbols` stack symbols. On failure the message
  // is the display text of the preparation's error ("Compilation error:
  // ...").
  [[nodiscard]] static std::expected<TemplateEmbedding, std::string> create(
      bool nullable, uint32_t return_pop, std::set<uint32_t> entries, artifact::SharedCommitTemplateDfas finish,
      uint32_t symbols);

  // The embedding of a parent's table whose late grammar slots have the
  // terminals `slot_terminals`: the finish relation characterised and
  // compiled natively, the slot terminals checked to be entered only by
  // actions the table-free provider reproduces. Messages: those of the table
  // index, the finish characterisation and the compiler, of
  // `validate_slot_entry_shapes` ("static Entry unsupported: ..."), and of
  // `create`.
  [[nodiscard]] static std::expected<TemplateEmbedding, std::string> from_table(
      const glr::GLRTable& table, bool nullable, uint32_t return_pop, const std::set<uint32_t>& slot_terminals);

  // The embedding from an index already built: its entry terminals are the
  // index's plain terminals (those whose every action is a plain shift or
  // reduction), its symbols the table's state count. Messages as above,
  // without the slot check.
  [[nodiscard]] static std::expected<TemplateEmbedding, std::string> from_index(
      const parser_dwa::templates::native::NativeTableIndex& index,
      const parser_dwa::templates::native::program::ProgramCompiler& compiler, bool nullable, uint32_t return_pop);
};

}  // namespace zorvane::runtime::parser_backend
