// A commit template (POP, READ and PUSH automata with their hand-over
// tables) checked before anything relies on it: each phase well formed,
// acyclic and using only its own labels, every hand-over pointing at an
// existing state. Keeps each phase's topological order and the largest stack
// symbol mentioned.
//
// A ValidatedTemplate borrows its template and must not outlive it. Errors
// are texts; nothing is built partly.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/parser_dwa/templates/admissibility/phase_order.hpp"

namespace zorvane::parser_dwa::templates::admissibility {

struct ValidatedTemplate {
  const artifact::CommitTemplateDfas* template_ = nullptr;
  std::vector<uint32_t> pop_order;
  std::vector<uint32_t> read_order;
  std::vector<uint32_t> push_order;
  std::optional<uint32_t> max_symbol;

  const artifact::CommitTemplateDfas& templ() const { return *template_; }

  // The phase errors of `topological_order` (POP, then READ, then PUSH), then
  // per hand-over table (POP->READ, POP->PUSH, READ->PUSH): "{} has {} links
  // for {} source states", "{} at state {} targets missing state {}".
  static std::expected<ValidatedTemplate, std::string> create(const artifact::CommitTemplateDfas& t);

  // "template stack symbol {} outside alphabet {}" when a symbol is not
  // below `alphabet_size`.
  std::expected<void, std::string> validate_alphabet(uint32_t alphabet_size) const;
};

}  // namespace zorvane::parser_dwa::templates::admissibility
