#include "zorvane/terminal_dwa/l2p/native/builder_parts.hpp"

#include <algorithm>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::terminal_dwa::l2p::native_builder {

Weight Weight::from_tokens(std::span<const uint32_t> tokens, uint32_t num_tsids) {
  Weight w;
  if (num_tsids == 0) return w;
  w.last_tsid = num_tsids - 1;
  for (uint32_t t : tokens) {
    if (t < 512) {
      w.bits.set(t);
    } else {
      w.exact = false;
    }
  }
  return w;
}

Weight Weight::union_(const Weight& a, const Weight& b) {
  if (a.is_empty() && a.exact) return b;
  if (b.is_empty() && b.exact) return a;
  Weight r;
  for (size_t i = 0; i < 8; ++i) r.bits.words[i] = a.bits.words[i] | b.bits.words[i];
  r.last_tsid = a.last_tsid;
  r.exact = a.exact && b.exact && a.last_tsid == b.last_tsid;
  return r;
}

std::optional<BorrowedObservation> BorrowedObservation::new_(const lexer::Tokenizer& tokenizer,
                                                             std::span<const uint32_t> raw_to_local,
                                                             std::span<const uint32_t> local_to_raw) {
  if (!tokenizer.virtual_residuals().empty()) return std::nullopt;
  const size_t count = local_to_raw.size();
  if (count == 0 || count > kMaxLocalStates || raw_to_local.size() != tokenizer.num_states()) {
    return std::nullopt;
  }
  for (size_t i = 1; i < count; ++i) {
    if (local_to_raw[i] <= local_to_raw[i - 1]) return std::nullopt;
  }
  const auto inside = [&](uint32_t raw) { return raw < raw_to_local.size() && raw_to_local[raw] != UINT32_MAX; };
  for (size_t i = 0; i < count; ++i) {
    const uint32_t r = local_to_raw[i];
    if (r >= raw_to_local.size() || raw_to_local[r] != i) return std::nullopt;
    for (uint32_t s : tokenizer.singleton_epsilon_closure(r)) {
      if (!inside(s)) return std::nullopt;
    }
  }
  for (size_t r = 0; r < raw_to_local.size(); ++r) {
    const uint32_t l = raw_to_local[r];
    if (l != UINT32_MAX && (l >= count || local_to_raw[l] != r)) return std::nullopt;
  }
  BorrowedObservation view;
  view.raw_to_local_ = raw_to_local;
  view.local_to_raw_ = local_to_raw;
  view.has_epsilon_ = std::any_of(local_to_raw.begin(), local_to_raw.end(),
                                  [&](uint32_t r) { return tokenizer.state_has_epsilon_transitions(r); });
  if (tokenizer.num_states() > 0) {
    bool any = false;
    bool into_domain = false;
    auto it = tokenizer.transitions_from(0);
    while (auto pair = it.next()) {
      any = true;
      into_domain = into_domain || inside(pair->second);
    }
    if (any && !into_domain) return std::nullopt;
  }
  if (tokenizer.has_scalar_deterministic_dispatch()) {
    view.deterministic_ = true;
    return view;
  }
  const auto roots = tokenizer.deterministic_dispatch_roots();
  if (!roots) {
    view.deterministic_ = false;
    return view;
  }
  std::vector<uint8_t> visited(count, 0);
  std::vector<uint32_t> stack(roots->begin(), roots->end());
  uint64_t examined = 0;
  view.deterministic_ = true;
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    if (!inside(s)) return std::nullopt;
    const uint32_t local = raw_to_local[s];
    if (visited[local]) continue;
    visited[local] = 1;
    if (tokenizer.state_has_epsilon_transitions(s)) {
      view.deterministic_ = false;
      break;
    }
    auto it = tokenizer.transitions_from(s);
    while (auto pair = it.next()) {
      if (++examined > 2000000) return std::nullopt;
      if (inside(pair->second)) stack.push_back(pair->second);
    }
  }
  return view;
}

void CompactBuffer::push(uint32_t source, int32_t label, uint32_t target, const Weight& weight) {
  if (overflowed_) return;
  const Key key{source, label, target};
  if (auto it = index_.find(key); it != index_.end()) {
    weights_[it->second] = Weight::union_(weights_[it->second], weight);
    return;
  }
  if (weights_.size() >= kMaxKeys) {
    overflowed_ = true;
    return;
  }
  index_.emplace(key, static_cast<uint32_t>(weights_.size()));
  weights_.push_back(weight);
}

void CompactBuffer::flush(native_pipeline::NativeSink& sink) {
  if (overflowed_) return;
  std::vector<std::pair<Key, uint32_t>> entries(index_.begin(), index_.end());
  index_.clear();
  std::sort(entries.begin(), entries.end());
  for (const auto& [key, position] : entries) {
    const auto& [source, label, target] = key;
    const Weight& w = weights_[position];
    sink.append_transition(source, label, target, w.last_tsid, w.exact, w.bits);
  }
  weights_.clear();
}

}  // namespace zorvane::terminal_dwa::l2p::native_builder
