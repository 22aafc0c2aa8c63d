// The compact saved form of a template parser ("TPR7") and its
// external-vocabulary section ("TPX1": magic, 32-byte vocabulary content
// digest, then the wire).
//
// TPR7: magic; varints S (stack symbols), T (terminals), the skip terminals
// (count, first value, then differences); T core programs and the
// completion program; flag + composition block (control start, extra
// programs, T outer views, views, completion view); flag + embedding block
// (nullable, return pop, entries, finish alphabet, finish program); flag +
// grammar metadata (varint length, then the flat link grammar record).
// A program is three DFAs (pop, read, push) and three link tables; a DFA is
// its state count, start, and per state (edge count * 2 + accepting) and
// the edges as (label difference, target). Labels are stack symbols; the
// reserved POP label is written as the alphabet size, PUSH labels without
// their bit 31. Every varint is in its shortest form.
//
// The reader takes untrusted bytes: counts are checked against the bytes
// left before anything is allocated, the decoded states and edges are
// capped at 2,000,000 and 8,000,000 per wire, and the sizes that later
// stages derive from S and T are bounded. Its failures are fixed texts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/runtime/parser_backend/link_grammar/link_grammar.hpp"
#include "zorvane/runtime/parser_backend/scoped_program.hpp"
#include "zorvane/runtime/parser_backend/template_embedding.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"

namespace zorvane::runtime::parser_backend {

struct CompositionSeed {
  std::vector<ScopedProgram> outer_views;  // one per terminal
  std::vector<ScopedProgram> views;
  ScopedProgram completion_view;
  uint32_t control_start = 0;
};

// What the reader gives the installer.
struct ParserSeed {
  artifact::CommitTemplateDfas completion_template;
  std::optional<std::vector<artifact::SharedCommitTemplateDfas>> core_programs;
  std::optional<CompositionSeed> composition;
  std::optional<TemplateEmbedding> embedding;
  std::set<uint32_t> skip_terminals;
  std::shared_ptr<const LinkGrammar> link_grammar;
  uint32_t state_count = 0;
  uint32_t terminal_count = 0;
};

namespace wire {

using Digest = std::array<uint8_t, 32>;

// 1 <= S <= 0x7FFFFFFD, and the certificate rows that T terminals need over
// S symbols within 256 MiB.
[[nodiscard]] std::expected<void, std::string> validate_dimensions(uint32_t state_count,
                                                                   uint64_t terminal_count);

// The wire of `parser` with the constraint's per-terminal programs (one per
// terminal, all present). A composed parser cannot be written by this
// build (its composition type has no definition here) and aborts.
std::vector<uint8_t> encode(const TemplateParser& parser,
                            std::span<const artifact::SharedCommitTemplateDfas> core_programs);
std::vector<uint8_t> encode_external(const TemplateParser& parser,
                                     std::span<const artifact::SharedCommitTemplateDfas> core_programs,
                                     const Digest& digest);
// `vocabulary_digest`: the content digest of the caller's vocabulary.
[[nodiscard]] std::expected<ParserSeed, std::string> decode_external(std::span<const uint8_t> bytes,
                                                                     const Digest& vocabulary_digest);

}  // namespace wire

namespace compact {
[[nodiscard]] std::expected<ParserSeed, std::string> decode(std::span<const uint8_t> bytes);
}  // namespace compact

}  // namespace zorvane::runtime::parser_backend
