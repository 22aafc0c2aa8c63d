// `ScopedProgram`: one template program (a terminal's POP/READ/PUSH record, a
// control relation or a completion relation) placed in a range of a joint
// stack-symbol space. The record speaks local symbols 0 .. symbols - 1; the
// program owns joint symbols offset .. offset + symbols - 1. Beside the
// record it keeps the record's admission domain, optionally its fast commit
// programs, and optionally a symbol pushed after every advance (a CALL
// output).
//
// Coordinate rule for a joint space of N symbols: symbols > 0, offset +
// symbols without overflow and at most min(N, 2147483645), a present
// `append_push` below N.
//
// Copies share `source`, `domain` and `fast` (reference counts) and copy the
// rest. Immutable once built; read by any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/parser_dwa/templates/admissibility/template_domain.hpp"

namespace zorvane::runtime::parser_backend {

struct FastCommitTemplateDfas;

struct ScopedProgram {
  artifact::SharedCommitTemplateDfas source;                          // local symbols
  std::shared_ptr<const parser_dwa::templates::admissibility::TemplateDomain> domain;  // of `source`
  std::shared_ptr<const FastCommitTemplateDfas> fast;  // absent for a constraint's completion program
  uint32_t offset = 0;                                 // first joint symbol of the range
  uint32_t symbols = 0;                                // size of the range
  bool guard_owner = true;             // acts only on stacks whose top lies in the range
  std::optional<uint32_t> append_push;  // joint symbol pushed after every advance

  // Validates `source` (phases and hand-overs, then every symbol below
  // `symbols`), builds its admission domain and its fast commit programs.
  // The result sits at offset 0, guards its owner and pushes nothing after.
  // Errors (Compilation) carry the failing check's text unchanged, e.g.
  // "template stack symbol {} outside alphabet {}" or "template domain too
  // large".
  [[nodiscard]] static Result<ScopedProgram> prepare(artifact::SharedCommitTemplateDfas source, uint32_t symbols);
};

}  // namespace zorvane::runtime::parser_backend
