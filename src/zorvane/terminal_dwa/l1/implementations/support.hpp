// The interning lexer scanner of the L1 builders.
//
// A configuration is the set of lexer states the lexer can be in after the
// bytes read so far (a non-empty, ascending list); its signature is the set
// of active terminals those states have matched or can still reach. The
// scanner numbers configurations and signatures densely from 0 in order of
// first interning, and memoises every (configuration, relevant byte) step,
// so a walk over a vocabulary trie pays for each pair once however many
// tokens and start states share it. Signature 0 is the empty signature,
// interned at construction; it also stands for a dead token.
//
// Reserved ids: kDead (0xFFFFFFFF) is the empty configuration, never stored,
// returned unchanged by every step; kUnknown (0xFFFFFFFE) marks a cache
// entry not yet computed and is never returned.
//
// Invariant: `configs`, `config_signatures` and the rows of the transition
// cache grow together, one entry per configuration.
//
// Failures: a lexer state past the closure table unwinds with "singleton
// epsilon closure state out of range"; `token_groups` with "duplicate token
// has predecessor" (cannot happen for a sorted order). Single-threaded: each
// build owns its scanner; the tokenizer and tables are only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "zorvane/terminal_dwa/l1/l1_build_input.hpp"

namespace zorvane::terminal_dwa::l1::support {

inline constexpr uint32_t kDead = 0xFFFFFFFFu;
inline constexpr uint32_t kUnknown = 0xFFFFFFFEu;
inline constexpr uint16_t kNoColumn = 0xFFFF;

struct U32ListHash {
  size_t operator()(const std::vector<uint32_t>& v) const noexcept {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ v.size();
    for (uint32_t x : v) h = (h ^ x) * 0x100000001B3ull + (h >> 29);
    return static_cast<size_t>(h);
  }
};

class Scanner {
 public:
  explicit Scanner(const L1BuildInput& input);

  // The configuration of the state's epsilon closure.
  uint32_t start(uint32_t state);
  uint32_t step(uint32_t config, uint8_t byte);
  // Stops at the first byte that kills the configuration.
  uint32_t step_bytes(uint32_t config, std::span<const uint8_t> bytes);
  // Any order, duplicates allowed; empty gives kDead.
  uint32_t intern(std::vector<uint32_t> states);
  uint32_t intern_singleton(uint32_t state);
  // Ascending and free of duplicates.
  uint32_t intern_signature(std::vector<uint32_t> terminals);

  size_t num_configs() const { return configs_.size(); }
  size_t num_signatures() const { return signatures_.size(); }
  uint32_t signature_of(uint32_t config) const { return config == kDead ? 0 : config_signatures_[config]; }
  const std::vector<uint32_t>& config_states(uint32_t config) const { return configs_[config]; }
  const std::vector<std::vector<uint32_t>>& signatures() const { return signatures_; }
  const L1BuildInput& input() const { return input_; }

 private:
  uint32_t closure_config(uint32_t state);
  uint32_t compute_step(uint32_t config, uint8_t byte);
  void append_config(std::vector<uint32_t> states, uint32_t signature);

  L1BuildInput input_;
  std::shared_ptr<const lexer::SingletonEpsilonClosures> closures_;
  std::vector<std::vector<uint32_t>> configs_;
  std::vector<uint32_t> singleton_;
  std::unordered_map<std::vector<uint32_t>, uint32_t, U32ListHash> config_index_;
  std::vector<uint32_t> cache_;  // configs x columns
  std::array<uint16_t, 256> byte_column_{};
  size_t columns_ = 0;
  std::vector<std::vector<uint32_t>> signatures_;
  std::unordered_map<std::vector<uint32_t>, uint32_t, U32ListHash> signature_index_;
  std::vector<uint32_t> config_signatures_;
  std::vector<uint32_t> scratch_;
};

// The vocabulary's tokens grouped by identical bytes, in L1 identity order
// (the caller's identity order when given): groups and their distinct byte
// strings, ascending.
struct TokenGroupsByBytes {
  std::vector<std::vector<uint32_t>> groups;
  std::vector<std::vector<uint8_t>> strings;
};
TokenGroupsByBytes token_groups(const L1BuildInput& input);

}  // namespace zorvane::terminal_dwa::l1::support
