// Characterisation drivers: characterise many terminals of one GLR table.
// Terminals with equal action signatures (which states act on the terminal,
// with which action, and which of those cells are forwarded shifts) share one
// characterisation, computed once from the group's smallest terminal.
//
// Groups are characterised on the current task arena unless
// ZORVANE_DISABLE_MACRO_PARALLELISM is on or the arena has one thread; the
// results are collected in group order, so nothing depends on scheduling.
//
// Errors: the full driver treats a refusing terminal as a broken invariant
// (it unwinds with the refusal's text; the compile entry turns it into an
// Error); the selected driver returns refusals as texts. Validation switches
// (ZORVANE_VALIDATE_COMPILER_TEMPLATES, ZORVANE_VALIDATE_SPARSE_ACTION_SIGNATURES,
// ZORVANE_VALIDATE_CHARACTERIZATION_QUOTIENT) unwind on a disagreement.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/parser_dwa/templates/characterize/characterize.hpp"

namespace zorvane::parser_dwa::templates::characterize {

struct SignatureEntry {
  uint32_t state = 0;
  const glr::Action* action = nullptr;  // none for a forwarded-only cell
  bool forwarded = false;
  bool operator==(const SignatureEntry& o) const;
};
using ActionSignature = std::vector<SignatureEntry>;

// The signature of terminal t, ordered by state. Points into the table.
ActionSignature terminal_action_signature_from_index(const glr::GLRTable& table,
                                                     const CharacterizationIndex& index, uint32_t terminal);

struct CharacterizationProfile {
  std::map<uint32_t, TerminalCharacterization> characterizations;
  size_t terminals = 0;
  size_t action_signature_classes = 0;
  size_t max_action_signature_multiplicity = 0;
  size_t action_quotient_hits = 0;
  double characterization_signature_ms = 0;
  double characterization_ms = 0;
  double characterization_fanout_ms = 0;
  double characterization_validation_ms = 0;
  double characterization_total_ms = 0;
  bool characterization_quotient_disabled = false;
};

// Every terminal below `terminal_count`. Unwinds on a refusal (see above).
CharacterizationProfile characterize_terminals_profiled(const glr::GLRTable& table, uint32_t terminal_count);
// The same, for compile entries: a refusal of terminal t (the group's first
// member) is Error::compilation("terminal {t} template compilation failed:
// {refusal}; refusing table fallback"). Validation failures still unwind.
[[nodiscard]] Result<CharacterizationProfile> try_characterize_terminals_profiled(const glr::GLRTable& table,
                                                                                  uint32_t terminal_count);

// The terminals whose mask entry is set; the mask must have one entry per
// terminal ("selected template mask must cover the terminal domain").
std::expected<std::map<uint32_t, TerminalCharacterization>, std::string>
try_characterize_selected_terminals_for_terminal_count(const glr::GLRTable& table, uint32_t terminal_count,
                                                      const std::vector<bool>& selected);

}  // namespace zorvane::parser_dwa::templates::characterize
