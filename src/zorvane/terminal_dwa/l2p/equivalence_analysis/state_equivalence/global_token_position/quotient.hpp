// The global token-position quotient: raw lexer states grouped so that one
// map can merge them at every point of a token walk, not only at token
// boundaries. The lexer is observed position by position inside the tokens
// of one vocabulary: at token byte index p only the states it can occupy
// there (reached by a byte of position p - 1, or restarted after a
// completed terminal) are compared, on the bytes some token has at p; from
// the tail start T on, positions fold into one tail closure. The partial
// partitions and the tail flags are packed into one total map
// (partial_partition_packing.hpp).
//
// No result for a vocabulary without tokens or with an empty token. Broken
// invariants unwind as internal invariant failures. Profile lines under
// ZORVANE_PROFILE_L2P_TIMING (presence). Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/partial_partition_packing.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::state_equivalence::global_token_position {

struct PositionByteSets {
  std::vector<std::vector<uint8_t>> positions;  // min(longest + 1, T) lists, ascending bytes
  std::vector<uint8_t> tail;                    // bytes at index T or more
};

PositionByteSets position_byte_sets(const vocab::Vocab& vocab, size_t tail_start);

struct GlobalTokenPositionEquivalenceProfile {
  std::vector<size_t> position_bytes;
  std::vector<size_t> position_active_states;
  std::vector<size_t> position_classes;
  size_t tail_start = 0;
  size_t tail_bytes = 0;
  size_t tail_active_states = 0;
  size_t classes = 0;
  double build_ms = 0;
  double total_ms = 0;
};

struct GlobalTokenPositionStateViews {
  artifact::GlobalScannerStateQuotient quotient;
  artifact::ManyToOneIdMap state_map;
  GlobalTokenPositionEquivalenceProfile profile;
};

// `flat_transitions` is used only without epsilon edges and when it holds
// exactly num_states * 256 entries.
std::optional<std::pair<artifact::ManyToOneIdMap, GlobalTokenPositionEquivalenceProfile>>
compute_global_token_position_map_with_tail_start_and_flat_trans(const lexer::Tokenizer& tokenizer,
                                                                  const vocab::Vocab& vocab, size_t tail_start,
                                                                  std::optional<std::span<const uint32_t>> flat_transitions);

// ZORVANE_GLOBAL_TOKEN_POSITION_TAIL_START, read on every call: unset gives
// 3; a value that is not valid UTF-8, not an untrimmed decimal (optional
// '+') or below 3 throws util::EnvFlagError with the switch's message.
size_t configured_tail_start_position();

// With the configured tail start.
std::optional<GlobalTokenPositionStateViews> compute_global_token_position_state_views(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
    std::optional<std::span<const uint32_t>> flat_transitions);

std::optional<GlobalTokenPositionStateViews> compute_global_token_position_state_views_with_tail_start(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, size_t tail_start,
    std::optional<std::span<const uint32_t>> flat_transitions);

}  // namespace zorvane::terminal_dwa::state_equivalence::global_token_position
