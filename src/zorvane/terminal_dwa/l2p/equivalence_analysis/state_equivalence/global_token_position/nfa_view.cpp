#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/nfa_view.hpp"

#include <string>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::terminal_dwa::state_equivalence::global_token_position {

size_t NfaTokenPositionView::VectorHash::operator()(const std::vector<uint32_t>& v) const {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint32_t x : v) h = (h ^ x) * 0x100000001b3ull;
  return static_cast<size_t>(h ^ v.size());
}

NfaTokenPositionView::NfaTokenPositionView(const lexer::Tokenizer& tokenizer)
    : tokenizer_(tokenizer), singleton_config_ids_(tokenizer.num_states(), kNoConfig) {
  const uint32_t n = tokenizer.num_states();
  state_configs_.reserve(n);
  for (uint32_t s = 0; s < n; ++s) {
    const auto closure = tokenizer.execute_from_state_end_only({}, s);
    state_configs_.push_back(intern_config(std::vector<uint32_t>(closure.begin(), closure.end())));
  }
}

uint32_t NfaTokenPositionView::intern_config(std::vector<uint32_t> config) {
  if (config.size() == 1) {
    const uint32_t s = config[0];
    if (s >= singleton_config_ids_.size()) invariant::fail_internal_invariant("raw state outside the lexer");
    if (singleton_config_ids_[s] != kNoConfig) return singleton_config_ids_[s];
    const auto id = static_cast<uint32_t>(configs_.size());
    configs_.push_back(std::move(config));
    singleton_config_ids_[s] = id;
    return id;
  }
  if (!config_ids_.empty()) {
    auto it = config_ids_.find(config);
    if (it != config_ids_.end()) return it->second;
  }
  const auto id = static_cast<uint32_t>(configs_.size());
  config.shrink_to_fit();
  config_ids_.emplace(config, id);
  configs_.push_back(std::move(config));
  return id;
}

const std::vector<uint32_t>& NfaTokenPositionView::config(uint32_t id) const {
  if (id >= configs_.size()) invariant::fail_internal_invariant("configuration id outside the view");
  return configs_[id];
}

uint32_t NfaTokenPositionView::state_config(uint32_t state) const {
  if (state >= state_configs_.size()) invariant::fail_internal_invariant("raw state outside the lexer");
  return state_configs_[state];
}

uint32_t NfaTokenPositionView::step_without_cache_lookup(uint32_t c, uint8_t byte) {
  const auto next = tokenizer_.step_all(config(c), byte);
  if (next.empty()) return kNoConfig;
  const uint32_t id = intern_config(std::vector<uint32_t>(next.begin(), next.end()));
  transition_cache_[uint64_t{c} << 8 | byte] = id;
  return id;
}

uint32_t NfaTokenPositionView::step(uint32_t c, uint8_t byte) {
  auto it = transition_cache_.find(uint64_t{c} << 8 | byte);
  if (it != transition_cache_.end()) return it->second;
  return step_without_cache_lookup(c, byte);
}

std::pair<lexer::BitSet, lexer::BitSet> NfaTokenPositionView::output_pair(uint32_t c) const {
  const uint64_t len = tokenizer_.num_states() == 0 ? 0 : tokenizer_.matched_terminal_bitset(0).len();
  std::pair<lexer::BitSet, lexer::BitSet> out{lexer::BitSet::new_(len), lexer::BitSet::new_(len)};
  for (uint32_t q : config(c)) {
    out.first.union_with_prefix(tokenizer_.matched_terminal_bitset(q));
    out.second.union_with_prefix(tokenizer_.possible_future_terminals(q));
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::state_equivalence::global_token_position
