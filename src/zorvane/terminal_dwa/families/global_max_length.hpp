// Decisions taken before the vocabulary is partitioned.
//
// The global max-length state map: tokenizer states grouped into classes
// that no vocabulary token tells apart by the max-length criterion of
// tokenizer-state equivalence. Tokenizers of up to 50,000 states take the
// identity (or the initial map) unless the environment asks for the pass;
// larger ones run it when the work estimate (states x (1 + bytes used by the
// vocabulary)) stays within ZORVANE_GLOBAL_MAX_LENGTH_STABLE_SIGNATURE_CELL_LIMIT.
//
// The single-terminal tests: whether every sentence of a grammar holds at
// most one terminal. They may answer false for a grammar that does (rules
// that never finish count like any other) but never answer true wrongly;
// malformed ids make them answer false.
//
// Pure apart from the environment; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::families {

artifact::ManyToOneIdMap build_global_max_length_state_map_with_initial(const lexer::Tokenizer& tokenizer,
                                                                        const vocab::Vocab& vocab,
                                                                        const artifact::ManyToOneIdMap* initial);

// ZORVANE_USE_GLOBAL_MAX_LENGTH, read once per process: absent when unset;
// off for a trimmed "", "0" or "false" (any case); on otherwise.
std::optional<bool> global_max_length_env_override();
// The same reading on an explicit value (nullopt: unset).
std::optional<bool> parse_global_max_length_override(const std::optional<std::string>& value);
// ZORVANE_GLOBAL_MAX_LENGTH_STABLE_SIGNATURE_CELL_LIMIT, read once per process.
uint64_t global_max_length_stable_signature_cell_limit();

bool grammar_def_uses_global_single_terminal_l1(const grammar::GrammarDef& grammar);
bool cfg_language_uses_at_most_one_terminal(std::span<const grammar::Rule> rules, uint32_t num_nonterminals,
                                            uint32_t start);
bool direct_regular_language_uses_at_most_one_terminal(const grammar::DirectRegularAutomaton& automaton);

}  // namespace zorvane::terminal_dwa::families
