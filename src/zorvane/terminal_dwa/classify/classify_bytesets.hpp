// SharedClassifyBytesets: the digest of a compiled lexer that terminal-path
// classification and the exact L2P boundary filter read. Per terminal, the
// bytes that can occur in it, begin it and complete it; per byte, the state
// transitions it labels; per state, the terminals it matches or can still
// reach. It depends only on the tokenizer and the terminal count T, so one
// value serves every vocabulary partition of a compilation.
//
// Terminal sets are W = ceil(T / 64) words (terminal t in bit t % 64 of word
// t / 64). Terminal ids at or above T are left out of every per-terminal set.
//
// Immutable after `build` except for the route-setup map of the exact L2P
// boundary filter, which only grows and is guarded by its own mutex. The
// once-initialised slot (`ClassifyBytesetsSlot`) lets several partitions
// share one digest: the first caller builds, the others wait.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path.hpp"
#include "zorvane/util/once_cell.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::terminal_dwa::classify {

// The reverse adjacency of one byte: distinct targets in first-seen order,
// offsets (targets + 1 entries, from 0) and the sources grouped by target in
// pair order.
struct ReverseByteTransitions {
  std::vector<uint32_t> targets;
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> sources;
};
ReverseByteTransitions build_reverse_transitions_by_byte(const std::vector<std::pair<uint32_t, uint32_t>>& pairs);

struct ActiveL2pRouteSetup;

struct SharedClassifyBytesets {
  std::vector<lexer::U8Set> terminal_bytes;  // T sets
  std::vector<lexer::U8Set> first_bytes;     // T sets
  std::vector<lexer::U8Set> last_bytes;      // T sets
  uint32_t num_states = 0;
  // Byte-major: entry c * N + s is the target of s on c, or 0xFFFFFFFF.
  std::vector<uint32_t> dense_transitions;
  std::array<std::vector<std::pair<uint32_t, uint32_t>>, 256> transitions_by_byte;
  // Empty when the lexer has epsilon transitions.
  std::vector<ReverseByteTransitions> reverse_byte_transitions;
  std::vector<bool> final_states;
  std::vector<uint64_t> state_future_words;      // N rows of W words
  std::vector<uint32_t> first_future_terminal;   // 0xFFFFFFFF when none
  // Output index for terminal-interchangeability discovery (empty when
  // ZORVANE_DISABLE_CLASSIFY_TI_OUTPUT_INDEX is set).
  std::vector<std::shared_ptr<const std::vector<uint32_t>>> state_matched_terminals;
  std::vector<std::shared_ptr<const std::vector<uint32_t>>> state_future_terminals;
  std::vector<std::shared_ptr<const std::vector<uint32_t>>> terminal_match_states;   // always built
  std::vector<std::shared_ptr<const std::vector<uint32_t>>> terminal_future_states;  // T empty lists when off
  size_t words_per_terminal_set = 0;
  bool has_epsilon_transitions = false;

  // Route setups of the exact L2P boundary filter, keyed by (active set,
  // disallowed-follow map). The key holds the map alive, so a freed map's
  // address can never give a false hit.
  using RouteKey = std::pair<lexer::BitSet, std::shared_ptr<const DisallowedFollowMap>>;
  struct RouteKeyLess {
    bool operator()(const RouteKey& a, const RouteKey& b) const;
  };
  mutable std::mutex route_mutex;
  mutable std::map<RouteKey, std::shared_ptr<const ActiveL2pRouteSetup>, RouteKeyLess> active_l2p_route_setups;

  // Row s of `state_future_words`.
  const uint64_t* future_row(uint32_t s) const { return state_future_words.data() + size_t{s} * words_per_terminal_set; }

  // Unwinds with "singleton epsilon closure state out of range" when the
  // tokenizer's closure table is short.
  static std::shared_ptr<const SharedClassifyBytesets> build(const lexer::Tokenizer& tokenizer, uint32_t terminals);
};

using ClassifyBytesetsSlot = util::OnceCell<std::shared_ptr<const SharedClassifyBytesets>>;

// Fills the slot when it is still empty.
void prewarm_shared_classify_cache(const lexer::Tokenizer& tokenizer, uint32_t terminals, ClassifyBytesetsSlot& slot);
// The slot's digest (built on first use), or a private one without a slot.
std::shared_ptr<const SharedClassifyBytesets> classify_bytesets_from(const lexer::Tokenizer& tokenizer,
                                                                     uint32_t terminals, ClassifyBytesetsSlot* slot);

// Whether two W-word rows share a bit.
inline bool words_meet(const uint64_t* a, const uint64_t* b, size_t w) {
  for (size_t i = 0; i < w; ++i) {
    if ((a[i] & b[i]) != 0) return true;
  }
  return false;
}

}  // namespace zorvane::terminal_dwa::classify
