// Inventories and certificate rows: the parts of a plain `TemplateParser`
// made from the compiled commit record of every terminal and of the
// completion relation.
//
//   Program        a record with its admission domain (shared, never copied)
//   CompiledGroup  the terminals that use one program
//   Inventory      per terminal its record and domain, plus the groups of
//                  terminals that share one domain object
//
// Certificate rows (see template_parser.hpp) are built with one top-symbol
// partition per distinct domain and word-mask updates for all terminals of a
// group at once.
//
// Errors: a record that fails validation keeps its own text
// (`Program::prepare`); inventory failures are Compilation errors.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"

namespace zorvane::runtime::parser_backend {

using parser_dwa::templates::admissibility::TopAdmission;

struct Program {
  artifact::SharedCommitTemplateDfas templ;
  SharedTemplateDomain domain;

  // Validates the record (phases, links, symbols below `alphabet`) and builds
  // its domain; the texts of those checks are returned unchanged ("template
  // stack symbol {} outside alphabet {}", "template domain too large", ...).
  static std::expected<Program, std::string> prepare(artifact::SharedCommitTemplateDfas record, uint32_t alphabet);
};

struct CompiledGroup {
  std::vector<uint32_t> terminals;
  std::shared_ptr<const Program> program;
};

struct DomainGroup {
  std::vector<uint32_t> terminals;  // ascending
  SharedTemplateDomain domain;
};

struct Inventory {
  std::vector<artifact::SharedCommitTemplateDfas> templates;  // one per terminal
  std::vector<SharedTemplateDomain> domains;                  // one per terminal
  std::vector<DomainGroup> groups;
};

// Error: Compilation "terminal template inventory must cover the complete
// terminal domain" (an empty group, terminals not strictly ascending, one
// repeated across groups or past `terminal_count`, or one left uncovered).
[[nodiscard]] Result<Inventory> inventory(std::vector<CompiledGroup> groups, uint32_t terminal_count);

// Groups terminals by the identity of their shared record (first appearance
// order) and prepares each group once. Errors (Compilation): "missing
// template for terminal {}", the prepare texts, and those of `inventory`.
[[nodiscard]] Result<Inventory> shared_inventory(std::span<const artifact::SharedCommitTemplateDfas> records,
                                                 uint32_t alphabet);

struct AssembledParser {
  std::shared_ptr<TemplateParser> parser;
  std::vector<artifact::SharedCommitTemplateDfas> templates;
};

AssembledParser assemble(uint32_t state_count, uint32_t terminal_count, std::set<uint32_t> skip_terminals,
                         Inventory inventory, Program completion);

using CertificateRows = std::pair<std::vector<lexer::BitSet>, std::vector<lexer::BitSet>>;  // possible, unconditional

CertificateRows grouped_top_rows(uint32_t state_count, uint32_t terminal_count, std::span<const DomainGroup> groups,
                                 const TemplateDomain& completion);

// Applies one outcome to the bits of `mask` (whole 64-bit words) in both rows:
// rejected clears them in both, admitted sets them in both, undecided sets
// them in `possible` and clears them in `unconditional`. A mask longer than a
// row is a broken invariant.
void apply_certificate(lexer::BitSet& possible, lexer::BitSet& unconditional, std::span<const uint64_t> mask,
                       TopAdmission outcome);

// The rows for per-terminal domains, grouped by domain identity.
CertificateRows top_certificate_rows(uint32_t state_count, std::span<const SharedTemplateDomain> domains,
                                     const TemplateDomain& completion);

}  // namespace zorvane::runtime::parser_backend
