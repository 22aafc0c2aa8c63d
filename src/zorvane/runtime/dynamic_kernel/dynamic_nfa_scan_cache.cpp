#include "zorvane/runtime/dynamic_kernel/dynamic_nfa_scan_cache.hpp"

#include <algorithm>
#include <chrono>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/lexer/virtual_restore/virtual_coordinate_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_switches.hpp"
#include "zorvane/runtime/dynamic_mask/fx_maps.hpp"
#include "zorvane/util/saturating.hpp"
#include "zorvane/util/sorted.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

constexpr const char* kTimedOut = "zorvane_dynamic mask generation timed out";
constexpr const char* kCeiling = "zorvane_dynamic mask generation exceeded its work ceiling";
constexpr const char* kExhausted = "dynamic lexer configuration-id namespace exhausted below raw-state tag";
constexpr const char* kProjectedExhausted = "dynamic lexer projected configuration-id namespace exhausted";
constexpr const char* kResetExhausted = "dynamic lexer reset configuration-id namespace exhausted";

// Set tests over the words of `a`, reading missing words of `b` as zero, so
// sets of different widths never give a false subset answer.
bool subset_of(const BitSet& a, const BitSet& b) {
  const auto aw = a.words();
  const auto bw = b.words();
  for (size_t i = 0; i < aw.size(); ++i) {
    const uint64_t other = i < bw.size() ? bw[i] : 0;
    if ((aw[i] & ~other) != 0) return false;
  }
  return true;
}
bool meets(const BitSet& a, const BitSet& b) {
  const auto aw = a.words();
  const auto bw = b.words();
  const size_t n = std::min(aw.size(), bw.size());
  for (size_t i = 0; i < n; ++i) {
    if ((aw[i] & bw[i]) != 0) return true;
  }
  return false;
}
void restrict_to(BitSet& a, const BitSet& b) {
  auto aw = a.words_mut();
  const auto bw = b.words();
  for (size_t i = 0; i < aw.size(); ++i) aw[i] &= i < bw.size() ? bw[i] : 0;
}

}  // namespace

uint32_t raw_config(uint32_t state) {
  ZORVANE_ASSERT(state <= kMaxRawConfigState,
                 "dynamic lexer state exceeds representable raw-config coordinate");
  return kRawConfigTag + state;
}

size_t DynamicNfaScanCache::StateListHash::operator()(const std::vector<uint32_t>& v) const {
  return FxU32ListHash{}(v);
}
size_t DynamicNfaScanCache::AdmittedKeyHash::operator()(
    const std::pair<uint32_t, std::vector<uint32_t>>& k) const {
  util::FxHasher h;
  h.add(k.first);
  fx_add_u32_list(h, k.second);
  return static_cast<size_t>(h.finish());
}
size_t DynamicNfaScanCache::WordsHash::operator()(const std::vector<uint64_t>& v) const {
  util::FxHasher h;
  h.add(v.size());
  for (uint64_t w : v) h.add(w);
  return static_cast<size_t>(h.finish());
}

DynamicNfaScanCache DynamicNfaScanCache::new_with_tokenizer(const Constraint& constraint,
                                                            const lexer::Tokenizer& tokenizer,
                                                            std::optional<Deadline> deadline,
                                                            bool use_fast_transitions) {
  DynamicNfaScanCache c;
  c.constraint_ = &constraint;
  c.tokenizer_ = &tokenizer;
  c.deadline_ = deadline;
  c.work_ceiling_enabled_ = deadline.has_value();
  c.use_fast_transitions_ = use_fast_transitions;
  const bool has_epsilon = use_fast_transitions && dynamic_use_cached_topology()
                               ? constraint.tokenizer_has_epsilon_transitions
                               : tokenizer.has_epsilon_transitions();
  c.scalar_ = !has_epsilon;
  c.projection_enabled_ = !util::switches::disable_parser_lexer_projection();
  c.profile_ = util::switches::profile_dynamic_config_transitions();
  return c;
}

ScanResult<void> DynamicNfaScanCache::check_growth(size_t current, size_t additional) const {
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
    return std::unexpected(Error::internal_invariant(kTimedOut));
  }
  if (work_ceiling_enabled_) {
    const uint64_t sum = static_cast<uint64_t>(current) + static_cast<uint64_t>(additional);
    if (sum < current || sum > work_ceiling_) return std::unexpected(Error::internal_invariant(kCeiling));
  }
  return {};
}

uint32_t DynamicNfaScanCache::transition(uint32_t state, uint8_t byte) const {
  if (use_fast_transitions_) {
    return constraint_->tokenizer_fast_transitions.transition(*tokenizer_, state, byte);
  }
  return tokenizer_->get_transition(state, byte);
}

void DynamicNfaScanCache::check_id(uint32_t id) const {
  ZORVANE_ASSERT(id < config_states_.size(), "dynamic lexer config id {} out of range ({} configs)",
                 id, config_states_.size());
}

std::span<const uint32_t> DynamicNfaScanCache::config_states(uint32_t id) const {
  check_id(id);
  return config_states_[id];
}
std::optional<uint32_t> DynamicNfaScanCache::config_admitted(uint32_t id) const {
  check_id(id);
  return config_admitted_[id];
}
bool DynamicNfaScanCache::config_fresh_reset(uint32_t id) const {
  check_id(id);
  return config_fresh_reset_[id];
}
const BitSet& DynamicNfaScanCache::config_matched(uint32_t id) const {
  check_id(id);
  return config_matched_[id];
}
const BitSet& DynamicNfaScanCache::config_future(uint32_t id) const {
  check_id(id);
  return config_future_[id];
}
const BitSet& DynamicNfaScanCache::admitted_set(uint32_t index) const {
  ZORVANE_ASSERT(index < admitted_sets_.size(), "admitted set index {} out of range ({} sets)",
                 index, admitted_sets_.size());
  return admitted_sets_[index];
}

uint32_t DynamicNfaScanCache::push_config(std::vector<uint32_t> states,
                                          std::optional<uint32_t> admitted, bool fresh,
                                          BitSet matched, BitSet future) {
  const auto id = static_cast<uint32_t>(config_states_.size());
  config_states_.push_back(std::move(states));
  config_admitted_.push_back(admitted);
  config_fresh_reset_.push_back(fresh);
  config_rows_.emplace_back();
  config_matched_.push_back(std::move(matched));
  config_future_.push_back(std::move(future));
  return id;
}

void DynamicNfaScanCache::collect_sets(const std::vector<uint32_t>& states, BitSet& matched,
                                       BitSet& future) const {
  matched = BitSet(tokenizer_->num_terminals());
  future = BitSet(tokenizer_->num_terminals());
  for (uint32_t s : states) {
    matched.union_with(tokenizer_->matched_terminal_bitset(s));
    future.union_with(tokenizer_->possible_future_terminals(s));
  }
}

bool DynamicNfaScanCache::state_live_under(uint32_t s, const BitSet& a) const {
  if (meets(tokenizer_->matched_terminal_bitset(s), a)) return true;
  if (!meets(tokenizer_->possible_future_terminals(s), a)) return false;
  if (tokenizer_->state_is_virtual_runtime(s)) return true;
  // Only a physical state whose row is known to be empty is dead here; a
  // state without transition data may still move.
  if (s < tokenizer_->num_states()) return tokenizer_->transitions_from(s).count() != 0;
  return true;
}

ScanResult<std::optional<uint32_t>> DynamicNfaScanCache::step_config(uint32_t config,
                                                                     uint8_t byte) {
  if (profile_) ++counters_.step_calls;
  if (scalar_) {
    const uint32_t t = transition(config, byte);
    if (t == lexer::kNoTransition) return std::optional<uint32_t>{};
    return std::optional<uint32_t>{t};
  }
  if (is_raw_config(config)) {
    const uint32_t t = transition(config & 0x7FFFFFFFu, byte);
    if (t == lexer::kNoTransition) return std::optional<uint32_t>{};
    auto c = config_for_raw_start(t);
    if (!c) return std::unexpected(std::move(c.error()));
    return std::optional<uint32_t>{*c};
  }
  check_id(config);
  if (const auto& row = config_rows_[config]; row && (*row)[byte] != kConfigNotComputed) {
    ++counters_.step_cache_hits;
    const uint32_t v = (*row)[byte];
    if (v == kDeadConfig) return std::optional<uint32_t>{};
    return std::optional<uint32_t>{v};
  }
  ++counters_.step_cache_misses;
  // A copy: interning below may grow the configuration lists.
  const std::vector<uint32_t> members = config_states_[config];
  const std::optional<uint32_t> admitted = config_admitted_[config];
  counters_.physical_states_scanned += members.size();
  std::vector<uint32_t> successors;
  for (uint32_t s : members) {
    uint32_t t;
    if (profile_) {
      const auto start = std::chrono::steady_clock::now();
      t = transition(s, byte);
      const uint64_t ns = util::ns_since(start);
      // Residual runtime states count as virtual, per terminal; the counted
      // repeats step by arithmetic and count as physical.
      if (const auto terminal = lexer::virtual_residual_terminal_for_state(*tokenizer_, s)) {
        ++counters_.virtual_member_calls;
        counters_.virtual_member_ns = util::sat_add(counters_.virtual_member_ns, ns);
        auto& [calls, total] = virtual_transition_by_terminal_[*terminal];
        ++calls;
        total = util::sat_add(total, ns);
      } else {
        ++counters_.physical_member_calls;
        counters_.physical_member_ns = util::sat_add(counters_.physical_member_ns, ns);
      }
    } else {
      t = transition(s, byte);
    }
    if (t == lexer::kNoTransition) continue;
    if (admitted) {
      std::vector<uint32_t> closure = tokenizer_->singleton_epsilon_closure(t);
      if (auto g = check_growth(successors.size(), closure.size()); !g) return std::unexpected(g.error());
      successors.insert(successors.end(), closure.begin(), closure.end());
      continue;
    }
    auto c = config_for_raw_start(t);
    if (!c) return std::unexpected(std::move(c.error()));
    if (is_raw_config(*c)) {
      if (auto g = check_growth(successors.size(), 1); !g) return std::unexpected(g.error());
      successors.push_back(*c & 0x7FFFFFFFu);
    } else {
      const auto& states = config_states_[*c];
      if (auto g = check_growth(successors.size(), states.size()); !g) return std::unexpected(g.error());
      successors.insert(successors.end(), states.begin(), states.end());
    }
  }
  uint32_t result = kDeadConfig;
  if (!successors.empty()) {
    auto r = admitted ? intern_admitted_config(std::move(successors), *admitted)
                      : intern_config(std::move(successors));
    if (!r) return std::unexpected(std::move(r.error()));
    result = *r;
  }
  auto& row = config_rows_[config];
  if (!row) {
    row = std::make_unique<std::array<uint32_t, 256>>();
    row->fill(kConfigNotComputed);
  }
  (*row)[byte] = result;
  if (result == kDeadConfig) return std::optional<uint32_t>{};
  return std::optional<uint32_t>{result};
}

ScanResult<uint32_t> DynamicNfaScanCache::intern_config(std::vector<uint32_t> states) {
  if (profile_) ++counters_.intern_calls;
  if (auto g = check_growth(0, states.size()); !g) return std::unexpected(g.error());
  util::sort_unique(states);
  if (states.size() == 1 && !tokenizer_->state_has_epsilon_transitions(states[0])) {
    return raw_config(states[0]);
  }
  if (auto it = config_ids_.find(states); it != config_ids_.end()) {
    ++counters_.intern_hits;
    return it->second;
  }
  if (auto g = check_growth(config_states_.size(), 1); !g) return std::unexpected(g.error());
  // Ids stop below the hot coordinates so no interned id can alias one.
  if (config_states_.size() >= kConfigIdLimit) return std::unexpected(Error::internal_invariant(kExhausted));
  BitSet matched, future;
  collect_sets(states, matched, future);
  const auto id = static_cast<uint32_t>(config_states_.size());
  config_ids_.emplace(states, id);
  push_config(std::move(states), std::nullopt, false, std::move(matched), std::move(future));
  ++counters_.intern_new;
  return id;
}

ScanResult<uint32_t> DynamicNfaScanCache::intern_admitted_config(std::vector<uint32_t> states,
                                                                 uint32_t admitted) {
  if (auto g = check_growth(0, states.size()); !g) return std::unexpected(g.error());
  const BitSet a = admitted_set(admitted);
  std::erase_if(states, [&](uint32_t s) { return !state_live_under(s, a); });
  if (states.empty()) return kDeadConfig;
  util::sort_unique(states);
  std::pair<uint32_t, std::vector<uint32_t>> key(admitted, states);
  if (auto it = admitted_config_ids_.find(key); it != admitted_config_ids_.end()) return it->second;
  BitSet matched, future;
  collect_sets(states, matched, future);
  if (subset_of(matched, a) && subset_of(future, a)) {
    auto id = intern_config(std::move(states));
    if (!id) return id;
    admitted_config_ids_.emplace(std::move(key), *id);
    return *id;
  }
  restrict_to(matched, a);
  restrict_to(future, a);
  if (auto g = check_growth(config_states_.size(), 1); !g) return std::unexpected(g.error());
  if (config_states_.size() >= kConfigIdLimit) {
    return std::unexpected(Error::internal_invariant(kProjectedExhausted));
  }
  const uint32_t id = push_config(std::move(states), admitted, false, std::move(matched), std::move(future));
  admitted_config_ids_.emplace(std::move(key), id);
  return id;
}

ScanResult<uint32_t> DynamicNfaScanCache::config_for_raw_start(uint32_t state) {
  if (scalar_) return state;
  if (!tokenizer_->state_has_epsilon_transitions(state)) return raw_config(state);
  if (auto it = raw_start_ids_.find(state); it != raw_start_ids_.end()) return it->second;
  auto id = intern_config(tokenizer_->singleton_epsilon_closure(state));
  if (!id) return id;
  raw_start_ids_.emplace(state, *id);
  return *id;
}

ScanResult<std::optional<uint32_t>> DynamicNfaScanCache::config_for_parser_admitted(
    uint32_t state, const BitSet& admitted) {
  if (projection_enabled_ && !scalar_) {
    std::vector<uint64_t> words(admitted.words().begin(), admitted.words().end());
    uint32_t index;
    if (auto it = admitted_set_ids_.find(words); it != admitted_set_ids_.end()) {
      index = it->second;
    } else {
      if (auto g = check_growth(admitted_sets_.size(), 1); !g) return std::unexpected(g.error());
      index = static_cast<uint32_t>(admitted_sets_.size());
      admitted_sets_.push_back(admitted);
      admitted_set_ids_.emplace(std::move(words), index);
    }
    auto c = intern_admitted_config(tokenizer_->singleton_epsilon_closure(state), index);
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c == kDeadConfig) return std::optional<uint32_t>{};
    return std::optional<uint32_t>{*c};
  }
  if (scalar_ || !tokenizer_->state_has_epsilon_transitions(state)) {
    return std::optional<uint32_t>{};
  }
  std::vector<uint32_t> kept;
  for (uint32_t s : tokenizer_->singleton_epsilon_closure(state)) {
    if (meets(tokenizer_->matched_terminal_bitset(s), admitted) ||
        (meets(tokenizer_->possible_future_terminals(s), admitted) &&
         !config_next_bytes_of_state(s).is_empty())) {
      kept.push_back(s);
    }
  }
  if (kept.empty()) return std::optional<uint32_t>{};
  auto c = intern_config(std::move(kept));
  if (!c) return std::unexpected(std::move(c.error()));
  return std::optional<uint32_t>{*c};
}

ScanResult<uint32_t> DynamicNfaScanCache::fresh_reset_config(uint32_t config) {
  if (auto it = fresh_reset_ids_.find(config); it != fresh_reset_ids_.end()) return it->second;
  // In scalar mode a coordinate is a plain state and nothing is interned;
  // no caller reaches here then (the narrowed start is refused first).
  if (scalar_) return config;
  std::vector<uint32_t> states;
  std::optional<uint32_t> admitted;
  BitSet matched, future;
  if (is_raw_config(config)) {
    const uint32_t s = config & 0x7FFFFFFFu;
    states = {s};
    collect_sets(states, matched, future);
  } else {
    check_id(config);
    states = config_states_[config];
    admitted = config_admitted_[config];
    matched = config_matched_[config];
    future = config_future_[config];
  }
  if (auto g = check_growth(config_states_.size(), 1); !g) return std::unexpected(g.error());
  if (config_states_.size() >= kConfigIdLimit) return std::unexpected(Error::internal_invariant(kResetExhausted));
  const uint32_t id = push_config(std::move(states), admitted, true, std::move(matched), std::move(future));
  fresh_reset_ids_.emplace(config, id);
  return id;
}

ScanResult<uint32_t> DynamicNfaScanCache::fresh_empty_reset_config() {
  if (scalar_) {
    return std::unexpected(Error::internal_invariant("empty fresh reset is only valid in the NFA-config coordinate"));
  }
  auto empty = intern_config({});
  if (!empty) return empty;
  return fresh_reset_config(*empty);
}

U8Set DynamicNfaScanCache::config_next_bytes_of_state(uint32_t state) const {
  U8Set out;
  auto it = tokenizer_->transitions_from(state);
  while (auto p = it.next()) out.insert(p->first);
  return out;
}

U8Set DynamicNfaScanCache::config_next_bytes(uint32_t config) const {
  if (scalar_) return config_next_bytes_of_state(config);
  if (is_raw_config(config)) return config_next_bytes_of_state(config & 0x7FFFFFFFu);
  check_id(config);
  U8Set out;
  for (uint32_t s : config_states_[config]) {
    const U8Set b = config_next_bytes_of_state(s);
    out = U8Set(out.lo() | b.lo(), out.hi() | b.hi());
  }
  return out;
}

bool DynamicNfaScanCache::config_has_finalizer(uint32_t config) const {
  if (scalar_) return !tokenizer_->matched_terminal_bitset(config).is_empty();
  if (is_raw_config(config)) return !tokenizer_->matched_terminal_bitset(config & 0x7FFFFFFFu).is_empty();
  check_id(config);
  return !config_matched_[config].is_empty();
}

TerminalList DynamicNfaScanCache::config_matched_terminals(uint32_t config) const {
  TerminalList out;
  const BitSet* set;
  if (scalar_) {
    set = &tokenizer_->matched_terminal_bitset(config);
  } else if (is_raw_config(config)) {
    set = &tokenizer_->matched_terminal_bitset(config & 0x7FFFFFFFu);
  } else {
    check_id(config);
    set = &config_matched_[config];
  }
  for (uint64_t t : set->iter_ones()) out.push_back(static_cast<uint32_t>(t));
  return out;
}

ScanResult<void> DynamicNfaScanCache::physical_states_for_config(uint32_t config,
                                                                 PhysicalStateList& out) const {
  out.clear();
  if (scalar_) {
    out.push_back(config);
    return {};
  }
  if (is_raw_config(config)) {
    out.push_back(config & 0x7FFFFFFFu);
    return {};
  }
  if (config >= config_states_.size()) {
    return std::unexpected(Error::internal_invariant("dynamic lexer config index out of range"));
  }
  out.insert(out.end(), config_states_[config].begin(), config_states_[config].end());
  return {};
}

}  // namespace zorvane::runtime::dynamic_kernel
