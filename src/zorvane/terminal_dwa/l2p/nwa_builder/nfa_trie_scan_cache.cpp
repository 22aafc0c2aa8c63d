#include "zorvane/terminal_dwa/l2p/nwa_builder/nfa_trie_scan_cache.hpp"

#include <algorithm>
#include <tuple>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::l2p::nwa_builder {

namespace {

// Insertion sort for the short lists that dominate, an unstable sort above.
template <class List>
void sort_dedup_states(List& states) {
  if (states.size() <= 20) {
    for (size_t i = 1; i < states.size(); ++i) {
      const uint32_t v = states[i];
      size_t j = i;
      while (j > 0 && states[j - 1] > v) {
        states[j] = states[j - 1];
        --j;
      }
      states[j] = v;
    }
  } else {
    std::sort(states.begin(), states.end());
  }
  states.erase(std::unique(states.begin(), states.end()), states.end());
}

}  // namespace

NfaTrieScanCache::NfaTrieScanCache(const lexer::Tokenizer& tokenizer,
                                   std::optional<std::vector<uint8_t>> terminal_filter)
    : raw_start_configs_(tokenizer.num_states(), kUnknown),
      match_stamps_(tokenizer.num_terminals(), 0),
      match_widths_(tokenizer.num_terminals(), 0),
      match_states_(tokenizer.num_terminals()),
      terminal_filter_(std::move(terminal_filter)),
      tokenizer_(&tokenizer),
      strict_reference_(util::switches::l2p_nwa_nfa_scan_strict_reference()) {}

bool NfaTrieScanCache::observed(uint32_t terminal) const {
  if (!terminal_filter_) return true;
  return terminal < terminal_filter_->size() && (*terminal_filter_)[terminal] != 0;
}

uint32_t NfaTrieScanCache::intern_config(std::vector<uint32_t> states) {
  sort_dedup_states(states);
  if (auto it = config_ids_.find(states); it != config_ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(configs_.size());
  config_ids_.emplace(states, id);
  configs_.push_back(std::move(states));
  step_rows_.emplace_back();
  observations_.emplace_back();
  return id;
}

uint32_t NfaTrieScanCache::config_for_raw_start(uint32_t state) {
  ZORVANE_ASSERT(state < raw_start_configs_.size(), "NFA scan start state {} out of range ({} states)", state,
                 raw_start_configs_.size());
  if (raw_start_configs_[state] != kUnknown) return raw_start_configs_[state];
  auto closure = tokenizer_->execute_from_state_end_only({}, state);
  const uint32_t id = intern_config(std::vector<uint32_t>(closure.begin(), closure.end()));
  raw_start_configs_[state] = id;
  return id;
}

std::optional<uint32_t> NfaTrieScanCache::step_config(uint32_t config, uint8_t byte) {
  ZORVANE_ASSERT(config < configs_.size(), "NFA configuration {} out of range", config);
  if (const auto& row = step_rows_[config]; row && (*row)[byte] != kUnknown) {
    if ((*row)[byte] == kDead) return std::nullopt;
    return (*row)[byte];
  }
  absl::InlinedVector<uint32_t, 8> targets;
  for (uint32_t s : configs_[config]) {
    if (auto t = tokenizer_->step(s, byte)) targets.push_back(*t);
  }
  sort_dedup_states(targets);
  uint32_t entry = kDead;
  if (!targets.empty()) {
    std::vector<uint32_t> joined;
    for (uint32_t n : targets) {
      const uint32_t c = config_for_raw_start(n);
      const auto& states = configs_[c];
      joined.insert(joined.end(), states.begin(), states.end());
    }
    entry = intern_config(std::move(joined));
  }
  auto& row = step_rows_[config];
  if (!row) {
    row = std::make_unique<std::array<uint32_t, 256>>();
    row->fill(kUnknown);
  }
  (*row)[byte] = entry;
  if (entry == kDead) return std::nullopt;
  return entry;
}

void NfaTrieScanCache::ensure_observations(uint32_t config) {
  ZORVANE_ASSERT(config < configs_.size(), "NFA configuration {} out of range", config);
  if (observations_[config]) return;
  std::vector<std::pair<uint32_t, uint32_t>> list;
  for (uint32_t s : configs_[config]) {
    for (uint64_t t : tokenizer_->matched_terminals_iter(s)) {
      const auto terminal = static_cast<uint32_t>(t);
      if (observed(terminal)) list.emplace_back(terminal, s);
    }
  }
  observations_[config] = std::move(list);
}

std::span<const uint32_t> NfaTrieScanCache::config_states(uint32_t config) const {
  ZORVANE_ASSERT(config < configs_.size(), "NFA configuration {} out of range", config);
  return configs_[config];
}

const std::vector<std::pair<uint32_t, uint32_t>>& NfaTrieScanCache::observations(uint32_t config) const {
  ZORVANE_ASSERT(config < observations_.size() && observations_[config].has_value(),
                 "NFA configuration observations must be initialized");
  return *observations_[config];
}

uint32_t NfaTrieScanCache::begin_scan() {
  if (stamp_ == 0xFFFFFFFFu) {
    std::fill(match_stamps_.begin(), match_stamps_.end(), 0);
    stamp_ = 1;
  } else {
    ++stamp_;
  }
  touched_terminals_.clear();
  return stamp_;
}

void NfaTrieScanCache::record(uint32_t terminal, uint32_t state, size_t width, uint32_t stamp) {
  ZORVANE_ASSERT(terminal < match_stamps_.size(), "NFA scan terminal {} out of range", terminal);
  if (match_stamps_[terminal] != stamp) {
    match_stamps_[terminal] = stamp;
    match_widths_[terminal] = width;
    match_states_[terminal].assign(1, state);
    touched_terminals_.push_back(terminal);
  } else if (width > match_widths_[terminal]) {
    match_widths_[terminal] = width;
    match_states_[terminal].assign(1, state);
  } else if (width == match_widths_[terminal]) {
    auto& states = match_states_[terminal];
    if (std::find(states.begin(), states.end(), state) == states.end()) states.push_back(state);
  }
}

void NfaTrieScanCache::record_native_match(uint32_t terminal, uint32_t state, size_t width, uint32_t stamp) {
  record(terminal, state, width, stamp);
}

ScanStateList NfaTrieScanCache::execute_into(std::span<const uint8_t> bytes, uint32_t start,
                                             std::vector<lexer::TokenizerMatch>& out) {
  const uint32_t stamp = begin_scan();
  out.clear();
  uint32_t current = config_for_raw_start(start);
  bool died = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto next = step_config(current, bytes[i]);
    if (!next) {
      died = true;
      break;
    }
    current = *next;
    ensure_observations(current);
    for (const auto& [t, s] : *observations_[current]) record(t, s, i + 1, stamp);
  }
  for (uint32_t t : touched_terminals_) {
    for (uint32_t s : match_states_[t]) out.push_back(lexer::TokenizerMatch{t, match_widths_[t], s});
  }
  ScanStateList end_states;
  if (!died) end_states.assign(configs_[current].begin(), configs_[current].end());

  if (strict_reference_) {
    lexer::TokenizerExecResult reference = tokenizer_->execute_from_state(bytes, start);
    std::erase_if(reference.matches, [&](const lexer::TokenizerMatch& m) { return !observed(m.id); });
    std::vector<uint32_t> ref_ends(reference.end_states.begin(), reference.end_states.end());
    std::vector<uint32_t> ours(end_states.begin(), end_states.end());
    std::sort(ref_ends.begin(), ref_ends.end());
    ZORVANE_ASSERT(ref_ends == ours, "cached NFA trie scanner end-state mismatch");
    auto by_key = [](const lexer::TokenizerMatch& a, const lexer::TokenizerMatch& b) {
      return std::tie(a.id, a.width, a.end_state) < std::tie(b.id, b.width, b.end_state);
    };
    std::vector<lexer::TokenizerMatch> mine = out;
    std::sort(mine.begin(), mine.end(), by_key);
    std::sort(reference.matches.begin(), reference.matches.end(), by_key);
    ZORVANE_ASSERT(mine == reference.matches, "cached NFA trie scanner longest-match mismatch");
  }
  return end_states;
}

}  // namespace zorvane::terminal_dwa::l2p::nwa_builder
