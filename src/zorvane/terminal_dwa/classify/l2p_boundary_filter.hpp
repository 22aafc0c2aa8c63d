// Exact L2P boundary filter: which tokens of a vocabulary partition can
// really cross a boundary between two active terminals (the class-2
// terminals of terminal-path classification). Only those go into the
// expensive L2P build; tokens touching at most one active terminal go to the
// single-terminal build; the rest are irrelevant to the active terminals.
//
// A cheap byte-pair scan finds the candidates (a token holding a byte pair
// (x, y) with x a last byte of an active terminal A and y a first byte of an
// active terminal allowed after A); the exact test (exact_boundary.hpp) then
// removes candidates that cannot cross a boundary, when the mode says so
// (ZORVANE_EXACT_L2P_BOUNDARY_FILTER: auto, on or off; auto runs it for at
// least ZORVANE_EXACT_L2P_BOUNDARY_FILTER_MIN_CANDIDATES candidates and at
// most ZORVANE_EXACT_L2P_BOUNDARY_FILTER_WORK_LIMIT units of work).
//
// Route setups (start states, boundary pairs, active bytes, reset first
// bytes) are built once per (active set, disallowed-follow map object) and
// kept in the shared byte sets, so partitions with the same active set share
// them. The map's identity is held alive by the key.
//
// Thread-safety: partitions may call the filter concurrently on one digest;
// the route-setup map is the only shared mutable state (its own mutex, never
// held while a setup is built).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/terminal_dwa/classify/classify_bytesets.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::terminal_dwa::classify {

struct ActiveL2pRouteSetup {
  std::shared_ptr<const DisallowedFollowMap> disallowed;
  // Lexer states from which some active terminal is still possible.
  std::vector<uint32_t> start_states;
  // For a first byte x, the second bytes y of a boundary pair; and the same
  // as a 256 x 256 bit matrix (y in bit y % 64 of word y / 64 of row x).
  std::array<lexer::U8Set, 256> boundary_pairs{};
  std::array<std::array<uint64_t, 4>, 256> boundary_pair_matrix{};
  std::array<bool, 256> active_bytes{};
  std::array<bool, 256> reset_first_bytes{};
  size_t start_full_checks = 0;

  bool is_boundary_pair(uint8_t x, uint8_t y) const { return (boundary_pair_matrix[x][y / 64] >> (y % 64)) & 1; }
};

struct L2pVocabBoundarySplit {
  std::vector<uint32_t> boundary_tokens;  // increasing ids
  std::vector<uint32_t> single_tokens;    // increasing ids
  size_t adjacent_candidates = 0;
  size_t boundary_count = 0;
  size_t single_count = 0;
  size_t irrelevant_count = 0;

  // A new vocabulary of the boundary tokens (ids and bytes as in `vocab`).
  vocab::Vocab boundary_vocab(const vocab::Vocab& vocab) const;
};

enum class ExactL2pBoundaryFilterMode { Off, On, Auto };

// Trimmed and lower-cased: empty or "auto"; "1", "true", "on", "yes";
// "0", "false", "off", "no". Anything else unwinds (internal invariant) with
// "invalid ZORVANE_EXACT_L2P_BOUNDARY_FILTER value `{}`; expected auto,
// 1/true/on, or 0/false/off".
ExactL2pBoundaryFilterMode parse_exact_l2p_boundary_filter_mode(const std::optional<std::string>& value);
// The process's mode (the variable is read once).
ExactL2pBoundaryFilterMode exact_l2p_boundary_filter_mode();

// `active` holds one flag per terminal (below `terminals`); `disallowed` may
// be null (no restriction). `slot` (may be null) shares the digest.
L2pVocabBoundarySplit split_vocab_for_active_l2p_terminals(const lexer::Tokenizer& tokenizer,
                                                           const vocab::Vocab& vocab,
                                                           std::shared_ptr<const DisallowedFollowMap> disallowed,
                                                           uint32_t terminals, const std::vector<bool>& active,
                                                           ClassifyBytesetsSlot* slot);

// The same with the mode given (tests and benchmarks pick one per call; the
// variable is read once per process).
L2pVocabBoundarySplit split_vocab_for_active_l2p_terminals_with_mode(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, std::shared_ptr<const DisallowedFollowMap> disallowed,
    uint32_t terminals, const std::vector<bool>& active, ClassifyBytesetsSlot* slot, ExactL2pBoundaryFilterMode mode);

// The route setup of an active set (built, or shared from the digest).
std::shared_ptr<const ActiveL2pRouteSetup> active_l2p_route_setup(
    const SharedClassifyBytesets& bytesets, const lexer::Tokenizer& tokenizer, const lexer::BitSet& active,
    std::shared_ptr<const DisallowedFollowMap> disallowed);

}  // namespace zorvane::terminal_dwa::classify
