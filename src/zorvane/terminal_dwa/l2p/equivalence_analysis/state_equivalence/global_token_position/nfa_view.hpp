// Dense ids for the configurations (sets of raw states, in the order the
// tokenizer produced them) that a lexer with epsilon edges can be in along
// a token, with the epsilon-closure configuration of every raw state, a memo
// of byte steps and the observable output of a configuration. One view
// serves one quotient computation and only grows: ids are dense, assigned in
// interning order and never reused; 0xFFFFFFFF stands for no configuration
// (the lexer died). Configurations compare as exact sequences.
//
// Ids or states outside their tables unwind as internal invariant failures.
// Single-threaded: interning and stepping mutate the view.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::terminal_dwa::state_equivalence::global_token_position {

inline constexpr uint32_t kNoConfig = 0xFFFFFFFFu;

class NfaTokenPositionView {
 public:
  // Interns the epsilon closure of every raw state in increasing state
  // order, so closures take the lowest ids and equal closures share one.
  explicit NfaTokenPositionView(const lexer::Tokenizer& tokenizer);

  uint32_t intern_config(std::vector<uint32_t> config);
  // Steps and records the step; the memo is not consulted first.
  uint32_t step_without_cache_lookup(uint32_t config, uint8_t byte);
  // The memoised step; steps that lead nowhere are never memoised.
  uint32_t step(uint32_t config, uint8_t byte);
  // Union of the matched and of the possible-future terminals of the
  // configuration's states, each of the terminal count's length.
  std::pair<lexer::BitSet, lexer::BitSet> output_pair(uint32_t config) const;

  uint32_t state_config(uint32_t state) const;
  const std::vector<uint32_t>& config(uint32_t id) const;
  size_t num_configs() const { return configs_.size(); }
  size_t cached_steps() const { return transition_cache_.size(); }

 private:
  struct VectorHash {
    size_t operator()(const std::vector<uint32_t>& v) const;
  };
  const lexer::Tokenizer& tokenizer_;
  std::vector<std::vector<uint32_t>> configs_;
  std::unordered_map<std::vector<uint32_t>, uint32_t, VectorHash> config_ids_;
  std::vector<uint32_t> singleton_config_ids_;
  std::vector<uint32_t> state_configs_;
  std::unordered_map<uint64_t, uint32_t> transition_cache_;  // config << 8 | byte
};

}  // namespace zorvane::terminal_dwa::state_equivalence::global_token_position
