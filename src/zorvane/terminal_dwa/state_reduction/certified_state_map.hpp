// Certified maps from the states of a full tokenizer onto the states of a
// smaller tokenizer that replaces it (one built from horizon-synthesized
// expressions, or one materialised for a build branch), and the
// vocabulary-exact certifier that proves such a map.
//
// A `CertifiedFullToSynthesizedStateMap` names, per full state, a state of
// the smaller tokenizer that no vocabulary token can tell apart from it for
// the terminals the smaller tokenizer serves. Results computed over the
// smaller tokenizer (internal tokenizer-state id maps above all) are carried
// back through `lift_internal_tsid_map`.
//
// `certify_vocabulary_exact_state_candidates` runs one token-based state
// equivalence over the disjoint union of both tokenizers (each state
// restarting at its own tokenizer's start state after a completed terminal)
// and accepts only when every full state shares a class with some
// synthesized state. Its signature is the one the lexer compiler's
// certifier slot takes (`lexer::install_vocabulary_exact_state_certifier`).
//
// Every failure is an absent result. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::lexer {

// The certificate the lexer compiler asks its installed certifier for.
struct CertifiedVocabularyExactStateCandidates {
  // One chosen synthesized state per full state (the first of its list).
  std::vector<uint32_t> map;
  // Per full state every equivalent synthesized state, ascending; the full
  // states of one class share one list.
  std::vector<std::shared_ptr<const std::vector<uint32_t>>> candidates;
};

}  // namespace zorvane::lexer

namespace zorvane::terminal_dwa {

struct CertifiedFullToSynthesizedStateMap {
  // One synthesized state id per full-tokenizer state.
  std::vector<uint32_t> full_to_synthesized;

  // The id map over the full tokenizer's states in which every full state
  // takes the class of its synthesized image; the class count is kept.
  // Absent when some image lies outside `synthesized_map` or is unmapped
  // there.
  std::optional<artifact::ManyToOneIdMap> lift_internal_tsid_map(
      const artifact::ManyToOneIdMap& synthesized_map) const;

  bool operator==(const CertifiedFullToSynthesizedStateMap&) const = default;
};

// Absent when either tokenizer has epsilon edges or some full state has no
// equivalent synthesized state. `terminal_filter` (one flag per terminal id)
// limits the observed terminals; absent: every terminal of `full`.
std::shared_ptr<const lexer::CertifiedVocabularyExactStateCandidates> certify_vocabulary_exact_state_candidates(
    const lexer::Tokenizer& full, const lexer::Tokenizer& synthesized, const vocab::Vocab& vocab,
    std::optional<std::span<const bool>> terminal_filter);

}  // namespace zorvane::terminal_dwa
