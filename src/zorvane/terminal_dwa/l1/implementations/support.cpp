#include "zorvane/terminal_dwa/l1/implementations/support.hpp"

#include <algorithm>
#include <limits>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l1/active_signature.hpp"
#include "zorvane/terminal_dwa/l1/identity_order.hpp"

namespace zorvane::terminal_dwa::l1::support {

Scanner::Scanner(const L1BuildInput& input) : input_(input) {
  byte_column_.fill(kNoColumn);
  const auto relevant = input.vocab->relevant_bytes();
  for (uint8_t b : *relevant) byte_column_[b] = static_cast<uint16_t>(columns_++);
  const size_t n = input.num_states();
  singleton_.assign(n, kUnknown);
  const size_t room = columns_ != 0 && n > std::numeric_limits<size_t>::max() / columns_
                          ? std::numeric_limits<size_t>::max()
                          : n * columns_;
  cache_.reserve(std::min(room, size_t{1} << 22));
  signatures_.push_back({});
  signature_index_.emplace(std::vector<uint32_t>{}, 0);
  closures_ = input.tokenizer->all_singleton_epsilon_closures();
}

void Scanner::append_config(std::vector<uint32_t> states, uint32_t signature) {
  configs_.push_back(std::move(states));
  cache_.insert(cache_.end(), columns_, kUnknown);
  config_signatures_.push_back(signature);
}

uint32_t Scanner::intern_signature(std::vector<uint32_t> terminals) {
  const auto it = signature_index_.find(terminals);
  if (it != signature_index_.end()) return it->second;
  const auto id = static_cast<uint32_t>(signatures_.size());
  signatures_.push_back(terminals);
  signature_index_.emplace(std::move(terminals), id);
  return id;
}

uint32_t Scanner::intern_singleton(uint32_t state) {
  ZORVANE_ASSERT(state < singleton_.size(), "singleton epsilon closure state out of range");
  if (singleton_[state] != kUnknown) return singleton_[state];
  const uint32_t sig =
      intern_signature(collect_active_terminal_signature(*input_.tokenizer, state, input_.active_terminal_flags));
  const auto id = static_cast<uint32_t>(configs_.size());
  singleton_[state] = id;
  append_config({state}, sig);
  return id;
}

uint32_t Scanner::intern(std::vector<uint32_t> states) {
  if (states.empty()) return kDead;
  if (states.size() == 1) return intern_singleton(states[0]);
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  if (states.size() == 1) return intern_singleton(states[0]);
  const auto it = config_index_.find(states);
  if (it != config_index_.end()) return it->second;
  std::vector<uint32_t> terminals;
  for (uint32_t s : states) append_active_terminal_signature(*input_.tokenizer, s, input_.active_terminal_flags, terminals);
  std::sort(terminals.begin(), terminals.end());
  terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
  const uint32_t sig = intern_signature(std::move(terminals));
  const auto id = static_cast<uint32_t>(configs_.size());
  config_index_.emplace(states, id);
  append_config(std::move(states), sig);
  return id;
}

uint32_t Scanner::closure_config(uint32_t state) {
  const auto closure = (*closures_)[state];
  if (closure.size() == 1) return intern_singleton(closure[0]);
  return intern(std::vector<uint32_t>(closure.begin(), closure.end()));
}

uint32_t Scanner::start(uint32_t state) { return closure_config(state); }

uint32_t Scanner::compute_step(uint32_t config, uint8_t byte) {
  const auto& table = input_.transition_table;
  const auto& members = configs_[config];
  if (members.size() == 1) {
    const uint32_t t = table[size_t{members[0]} * 256 + byte];
    return t == kDead ? kDead : closure_config(t);
  }
  std::vector<uint32_t> next;
  for (uint32_t s : configs_[config]) {
    const uint32_t t = table[size_t{s} * 256 + byte];
    if (t == kDead) continue;
    const auto closure = (*closures_)[t];
    next.insert(next.end(), closure.begin(), closure.end());
  }
  return intern(std::move(next));
}

uint32_t Scanner::step(uint32_t config, uint8_t byte) {
  if (config == kDead) return kDead;
  const uint16_t k = byte_column_[byte];
  if (k != kNoColumn) {
    const uint32_t cached = cache_[size_t{config} * columns_ + k];
    if (cached != kUnknown) return cached;
  }
  const uint32_t target = compute_step(config, byte);
  if (k != kNoColumn) cache_[size_t{config} * columns_ + k] = target;
  return target;
}

uint32_t Scanner::step_bytes(uint32_t config, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    if (config == kDead) return kDead;
    config = step(config, b);
  }
  return config;
}

TokenGroupsByBytes token_groups(const L1BuildInput& input) {
  std::shared_ptr<const L1IdentityVocabOrder> order =
      input.identity_order != nullptr ? derive_l1_identity_vocab_order_from_parent(*input.identity_order, *input.vocab)
                                      : l1_identity_vocab_order(*input.vocab);
  TokenGroupsByBytes out;
  for (size_t p = 0; p < order->size(); ++p) {
    const auto bytes = order->bytes_at(p);
    if (!out.strings.empty() && std::equal(bytes.begin(), bytes.end(), out.strings.back().begin(),
                                           out.strings.back().end())) {
      ZORVANE_ASSERT(!out.groups.empty(), "duplicate token has predecessor");
      out.groups.back().push_back(order->id_at(p));
    } else {
      out.strings.emplace_back(bytes.begin(), bytes.end());
      out.groups.push_back({order->id_at(p)});
    }
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::l1::support
