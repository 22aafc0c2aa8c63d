#include "zorvane/runtime/dynamic_kernel/full_walk_config_transitions.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/lexer/virtual_restore/virtual_coordinate_queries.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_switches.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

using Clock = std::chrono::steady_clock;

double ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

using PersistKey = std::pair<const void*, uint64_t>;
struct PersistKeyHash {
  size_t operator()(const PersistKey& k) const {
    util::FxHasher h;
    h.add(reinterpret_cast<uintptr_t>(k.first));
    h.add(k.second);
    return static_cast<size_t>(h.finish());
  }
};

// The per-thread store of hot caches, keyed by (tokenizer address, caller's
// key). Never pruned; a tokenizer address is only compared, never followed.
absl::flat_hash_map<PersistKey, FullWalkHotScalarCache, PersistKeyHash>& hot_persist_store() {
  thread_local absl::flat_hash_map<PersistKey, FullWalkHotScalarCache, PersistKeyHash> store;
  return store;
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

}  // namespace

std::optional<uint8_t> FullWalkHotScalarCache::intern(uint32_t state) {
  if (auto it = index.find(state); it != index.end()) return it->second;
  if (states.size() >= kHotStateLimit) return std::nullopt;
  const auto k = static_cast<uint8_t>(states.size());
  index.emplace(state, k);
  states.push_back(state);
  std::array<uint8_t, 256> row;
  row.fill(kHotUnknown);
  rows.push_back(row);
  return k;
}

FullWalkConfigTransitions::FullWalkConfigTransitions(DynamicNfaScanCache& cache, uint32_t horizon,
                                                     uint64_t persist_key)
    : cache_(&cache) {
  profile_ = cache.profile();
  prof_.baseline = cache.counters();
  // The hot scalar cache is off unless switched on: the walks of this build
  // do not yet rely on it, and the plain raw rows answer the same cells.
  hot_enabled_ = util::switches::experiment_hot_scalar_cache();
  if (hot_enabled_ && util::switches::experiment_hot_scalar_persist()) {
    persist_ = true;
    persist_key_ = {static_cast<const void*>(&cache.tokenizer()), persist_key};
    auto& store = hot_persist_store();
    if (auto it = store.find(persist_key_); it != store.end()) {
      hot_ = std::move(it->second);
      store.erase(it);
    }
  }
  static const bool kBoundedHighRawMemo = util::switches::bounded_high_raw_memo();
  bounded_high_raw_memo_ = kBoundedHighRawMemo;
  virtual_dense_cells_ = util::switches::experiment_dynamic_virtual_dense_cell_cache();
  dense_key_horizon_ = horizon;
}

void FullWalkConfigTransitions::latch_error(Error error) {
  if (!error_) error_ = std::move(error);
}

uint32_t FullWalkConfigTransitions::translate(uint32_t coordinate) const {
  if (!is_hot(coordinate)) return coordinate;
  return raw_config(hot_.states[coordinate - kHotConfigBase]);
}

ScanResult<uint32_t> FullWalkConfigTransitions::root_state(uint32_t lexer_state) {
  return cache_->config_for_raw_start(lexer_state);
}

uint32_t FullWalkConfigTransitions::parser_initial_state(uint32_t default_coordinate,
                                                         const BitSet& admitted) {
  auto c = cache_->config_for_parser_admitted(0, admitted);
  if (!c) {
    latch_error(std::move(c.error()));
    return default_coordinate;
  }
  if (!*c) return default_coordinate;
  auto fresh = cache_->fresh_reset_config(**c);
  if (!fresh) {
    latch_error(std::move(fresh.error()));
    return default_coordinate;
  }
  return *fresh;
}

uint64_t FullWalkConfigTransitions::start_cell(uint32_t t) {
  const bool high = t > kRawBoundedStateLimit && bounded_high_raw_memo_;
  if (high) {
    if (auto v = raw_high_starts_.get(t)) return *v;
  } else if (t < raw_starts_.size() && raw_starts_[t] != kCellNotComputed) {
    return raw_starts_[t];
  }
  const auto start = profile_ ? Clock::now() : Clock::time_point{};
  auto c = cache_->config_for_raw_start(t);
  if (profile_) prof_.start_ns += util::ns_since(start);
  uint64_t packed;
  if (!c) {
    latch_error(std::move(c.error()));
    packed = kCellNoTransition;
  } else {
    const auto fstart = profile_ ? Clock::now() : Clock::time_point{};
    const bool f = cache_->config_has_finalizer(*c);
    if (profile_) prof_.finalizer_ns += util::ns_since(fstart);
    packed = uint64_t{*c} | (uint64_t{f} << 32);
  }
  if (high) {
    raw_high_starts_.insert(t, packed);
  } else {
    if (raw_starts_.size() <= t) raw_starts_.resize(size_t{t} + 1, kCellNotComputed);
    raw_starts_[t] = packed;
  }
  return packed;
}

uint32_t FullWalkConfigTransitions::hot_promote(uint32_t target) {
  if (!hot_enabled_ || !is_raw_config(target)) return target;
  const uint32_t s = target & 0x7FFFFFFFu;
  const auto& tok = cache_->tokenizer();
  if (tok.state_has_epsilon_transitions(s) || tok.state_is_virtual_runtime(s) ||
      !tok.matched_terminal_bitset(s).is_empty()) {
    return target;
  }
  if (auto k = hot_.intern(s)) return kHotConfigBase + *k;
  return target;
}

FullWalkCell FullWalkConfigTransitions::cell(uint32_t r, uint8_t b) {
  if (is_hot(r)) {
    const uint32_t k = r - kHotConfigBase;
    const uint8_t m = hot_.rows[k][b];
    if (m < kHotSlow) return {kHotConfigBase + m, false};
    if (m == kHotDead) return {};
    if (m == kHotUnknown) ++hot_.misses;
    return hot_cell_slow(k, b);
  }
  if (profile_) ++prof_.cell_calls;
  // Interned ids (in scalar mode every coordinate is a plain lexer state and
  // takes this path too; the scan cache answers it without caching).
  if (!is_raw_config(r)) {
    if (profile_) ++prof_.config_cell_calls;
    if (error_) return {};
    auto t = cache_->step_config(r, b);
    if (!t) {
      latch_error(std::move(t.error()));
      return {};
    }
    if (!*t) return {};
    const bool f = cache_->config_has_finalizer(**t);
    FullWalkCell out{**t, f};
    if (!f) out.target = hot_promote(out.target);
    return out;
  }
  const uint32_t s = r & 0x7FFFFFFFu;
  if (profile_) prof_.max_raw_state = std::max<uint64_t>(prof_.max_raw_state, s);
  const bool high = s > kRawBoundedStateLimit && bounded_high_raw_memo_;
  const uint64_t key = uint64_t{s} * 256 + b;
  if (high) {
    if (auto v = raw_high_cells_.get(key)) {
      if (profile_) ++prof_.raw_cell_hits;
      return FullWalkCell::from_packed(*v);
    }
  } else if (s < raw_rows_.size() && raw_rows_[s] && (*raw_rows_[s])[b] != kCellNotComputed) {
    if (profile_) ++prof_.raw_cell_hits;
    return FullWalkCell::from_packed((*raw_rows_[s])[b]);
  }
  std::optional<uint32_t> vrow;
  const bool is_virtual = s >= cache_->tokenizer().num_states();
  if (virtual_dense_cells_ && is_virtual) {
    if (auto v = virtual_dense_row_for_raw_state(s)) {
      if ((*virtual_rows_[*v])[b] != kCellNotComputed) {
        return FullWalkCell::from_packed((*virtual_rows_[*v])[b]);
      }
      vrow = v;
    }
  }
  if (profile_) {
    ++prof_.raw_cell_misses;
    if (!is_virtual) {
      ++prof_.physical_raw_misses;
    } else {
      ++prof_.virtual_raw_misses;
      prof_.exact_sources.insert(s);
      prof_.exact_pairs.insert({s, b});
      if (auto key = dense_key_of(s)) {
        prof_.dense_sources.insert(*key);
        prof_.dense_pairs.insert({*key, b});
      }
    }
  }
  if (error_) return {};
  const auto tstart = profile_ ? Clock::now() : Clock::time_point{};
  const uint32_t t = cache_->transition(s, b);
  if (profile_) {
    (is_virtual ? prof_.virtual_transition_ns : prof_.physical_transition_ns) += util::ns_since(tstart);
  }
  uint64_t packed = kCellNoTransition;
  if (t != lexer::kNoTransition) {
    FullWalkCell c = FullWalkCell::from_packed(start_cell(t));
    if (c.target != kNoCellTarget && !c.finalizer) c.target = hot_promote(c.target);
    packed = c.packed();
  }
  if (!error_) {
    if (high) {
      raw_high_cells_.insert(key, packed);
    } else {
      if (raw_rows_.size() <= s) raw_rows_.resize(size_t{s} + 1);
      auto& row = raw_rows_[s];
      if (!row) {
        row = std::make_unique<std::array<uint64_t, 256>>();
        row->fill(kCellNotComputed);
        ++raw_rows_materialized_;
      }
      if ((*row)[b] == kCellNotComputed) (*row)[b] = packed;
    }
    if (vrow && (*virtual_rows_[*vrow])[b] == kCellNotComputed) (*virtual_rows_[*vrow])[b] = packed;
  }
  return FullWalkCell::from_packed(packed);
}

FullWalkCell FullWalkConfigTransitions::hot_cell_slow(uint32_t k, uint8_t b) {
  if (k >= hot_.states.size()) {
    replace_error(Error::internal_invariant("invalid full-walk hot scalar state"));
    return {};
  }
  const uint32_t s = hot_.states[k];
  const uint32_t t = cache_->transition(s, b);
  if (t == lexer::kNoTransition) {
    hot_.rows[k][b] = kHotDead;
    return {};
  }
  const auto& tok = cache_->tokenizer();
  if (!tok.state_has_epsilon_transitions(t) && !tok.state_is_virtual_runtime(t) &&
      tok.matched_terminal_bitset(t).is_empty()) {
    if (auto j = hot_.intern(t)) {
      hot_.rows[k][b] = *j;
      return {kHotConfigBase + *j, false};
    }
  }
  hot_.rows[k][b] = kHotSlow;
  ++hot_.slow;
  auto c = cache_->config_for_raw_start(t);
  if (!c) {
    replace_error(std::move(c.error()));
    return {};
  }
  return {*c, cache_->config_has_finalizer(*c)};
}

std::optional<uint32_t> FullWalkConfigTransitions::virtual_dense_row_for_raw_state(uint32_t s) {
  if (auto it = virtual_row_index_.find(s); it != virtual_row_index_.end()) {
    if (it->second == 0xFFFFFFFEu) return std::nullopt;
    return it->second;
  }
  const auto key = dense_key_of(s);
  if (!key) {
    virtual_row_index_[s] = 0xFFFFFFFEu;
    return std::nullopt;
  }
  if (auto it = virtual_row_ids_.find(*key); it != virtual_row_ids_.end()) {
    virtual_row_index_[s] = it->second;
    return it->second;
  }
  // 0xFFFFFFFE and 0xFFFFFFFF are the entry's markers, never row indices.
  if (virtual_rows_.size() >= 0xFFFFFFFEu) return std::nullopt;
  const auto v = static_cast<uint32_t>(virtual_rows_.size());
  virtual_row_ids_.emplace(*key, v);
  auto row = std::make_unique<std::array<uint64_t, 256>>();
  row->fill(kCellNotComputed);
  virtual_rows_.push_back(std::move(row));
  virtual_row_index_[s] = v;
  return v;
}

std::optional<std::pair<uint32_t, uint32_t>> FullWalkConfigTransitions::dense_key_of(uint32_t s) const {
  const auto& tok = cache_->tokenizer();
  const auto direct = lexer::virtual_residual_direct_coordinate(tok, s);
  if (!direct) return std::nullopt;
  return lexer::virtual_residual_direct_coordinate_finite_mask_dense_key(tok, *direct, dense_key_horizon_);
}

std::optional<uint32_t> FullWalkConfigTransitions::merge_states(std::span<const uint32_t> input) {
  if (input.empty()) return std::nullopt;
  absl::InlinedVector<uint32_t, 8> members;
  for (uint32_t c : input) members.push_back(translate(c));
  if (std::all_of(members.begin(), members.end(), [&](uint32_t c) { return c == members[0]; })) {
    return members[0];
  }
  auto& cache = *cache_;
  if (cache.scalar()) return std::nullopt;
  const auto interned = [&](uint32_t c) { return !is_raw_config(c) && c < cache.config_count(); };
  for (uint32_t c : members) {
    if (interned(c) && cache.config_fresh_reset(c)) return std::nullopt;
  }
  // Set in a branch rather than through `?:` with nullopt, which g++ 12 -O2
  // reads as comparing an unset payload below (-Wmaybe-uninitialized).
  std::optional<uint32_t> r;
  if (interned(members[0])) r = cache.config_admitted(members[0]);
  for (size_t i = 0; i < members.size(); ++i) {
    const uint32_t c = members[i];
    if (is_raw_config(c)) {
      if (r) return std::nullopt;
      continue;
    }
    if (!interned(c)) break;  // reported below
    if (cache.config_admitted(c) != r) return std::nullopt;
  }
  std::vector<uint32_t> united;
  for (uint32_t c : members) {
    if (is_raw_config(c)) {
      if (auto g = cache.check_growth(united.size(), 1); !g) {
        latch_error(std::move(g.error()));
        return std::nullopt;
      }
      united.push_back(c & 0x7FFFFFFFu);
      continue;
    }
    if (c >= cache.config_count()) {
      latch_error(Error::internal_invariant("dynamic NFA config union referenced an unknown config"));
      return std::nullopt;
    }
    const auto states = cache.config_states(c);
    if (auto g = cache.check_growth(united.size(), states.size()); !g) {
      latch_error(std::move(g.error()));
      return std::nullopt;
    }
    united.insert(united.end(), states.begin(), states.end());
  }
  if (united.empty()) return std::nullopt;
  auto out = r ? cache.intern_admitted_config(std::move(united), *r) : cache.intern_config(std::move(united));
  if (!out) {
    latch_error(std::move(out.error()));
    return std::nullopt;
  }
  if (*out == kDeadConfig) return std::nullopt;
  return *out;
}

uint32_t FullWalkConfigTransitions::finalizer_code(uint32_t coordinate) {
  const auto m = cache_->config_matched_terminals(translate(coordinate));
  if (m.empty()) return 0xFFFFFFFFu;
  if (m.size() == 1) return m[0];
  return 0xFFFFFFFEu;
}

SmallTerminals FullWalkConfigTransitions::matched_terminals(uint32_t coordinate) {
  const auto m = cache_->config_matched_terminals(translate(coordinate));
  return SmallTerminals(m.begin(), m.end());
}

namespace {

// Whether some candidate state of coordinate r (the state in scalar mode,
// the raw coordinate's state, the members of an interned configuration)
// can still complete a wanted terminal. A state of a residual runtime
// produces only the runtime's terminal; any other state its possible future
// terminals. Such a state proves it when the tokenizer's exact future test
// agrees (an error there is latched and reads as false). A restricted
// configuration whose future set has no wanted terminal answers false at
// once. `wanted(t)` tests one terminal, `meets_wanted(set)` a set.
template <class Wanted, class MeetsWanted>
bool config_future_by(FullWalkConfigTransitions& table, uint32_t r, Wanted wanted, MeetsWanted meets_wanted) {
  auto& cache = table.cache();
  const auto& tok = cache.tokenizer();
  const auto proves = [&](uint32_t s) -> bool {
    if (auto u = lexer::virtual_residual_terminal_for_state(tok, s)) {
      if (!wanted(*u)) return false;
    } else if (!meets_wanted(tok.possible_future_terminals(s))) {
      return false;
    }
    auto f = tok.exact_dynamic_state_has_future(s);
    if (!f) {
      table.latch_error(Error::internal_invariant(std::move(f.error())));
      return false;
    }
    return *f;
  };
  if (cache.scalar()) return proves(r);
  if (is_raw_config(r)) return proves(r & 0x7FFFFFFFu);
  if (cache.config_admitted(r) && !meets_wanted(cache.config_future(r))) return false;
  for (uint32_t s : cache.config_states(r)) {
    if (proves(s)) return true;
  }
  return false;
}

}  // namespace

bool FullWalkConfigTransitions::config_future_contains_exact(uint32_t r, uint32_t t) {
  return config_future_by(
      *this, r, [t](uint32_t u) { return u == t; }, [t](const BitSet& set) { return set.contains(t); });
}

bool FullWalkConfigTransitions::future_contains(uint32_t coordinate, uint32_t terminal) {
  const uint32_t r = translate(coordinate);
  if (auto it = future_memo_.find({r, terminal}); it != future_memo_.end()) return it->second;
  Clock::time_point start;
  if (profile_) {
    ++prof_.future_contains_calls;
    ++prof_.future_contains_by_terminal[terminal];
    ++prof_.future_contains_states[{r, terminal}];
    start = Clock::now();
  }
  const bool answer = config_future_contains_exact(r, terminal);
  if (profile_) prof_.future_contains_ns += util::ns_since(start);
  future_memo_.emplace(std::pair<uint32_t, uint32_t>{r, terminal}, answer);
  return answer;
}

bool FullWalkConfigTransitions::future_intersects(uint32_t coordinate, const BitSet& terminals) {
  Clock::time_point start;
  if (profile_) {
    ++prof_.future_intersects_calls;
    start = Clock::now();
  }
  const bool answer = config_future_by(
      *this, translate(coordinate), [&](uint32_t u) { return terminals.contains(u); },
      [&](const BitSet& set) { return meets(set, terminals); });
  if (profile_) prof_.future_intersects_ns += util::ns_since(start);
  return answer;
}

bool FullWalkConfigTransitions::single_finalizer_continues(uint32_t coordinate) {
  Clock::time_point start;
  if (profile_) {
    ++prof_.single_finalizer_continues_calls;
    start = Clock::now();
  }
  const uint32_t r = translate(coordinate);
  const auto m = cache_->config_matched_terminals(r);
  const bool answer = m.size() == 1 && config_future_contains_exact(r, m[0]);
  if (profile_) prof_.single_finalizer_continues_ns += util::ns_since(start);
  return answer;
}

std::optional<SmallTerminals> FullWalkConfigTransitions::small_future_terminals(
    uint32_t coordinate) const {
  const auto& cache = *cache_;
  if (!cache.projection_enabled() || cache.scalar() || !cache.use_fast_transitions()) {
    return std::nullopt;
  }
  const uint32_t r = translate(coordinate);
  const BitSet& future = is_raw_config(r) ? cache.tokenizer().possible_future_terminals(r & 0x7FFFFFFFu)
                                          : cache.config_future(r);
  if (future.count_ones() > 16) return std::nullopt;
  SmallTerminals out;
  for (uint64_t t : future.iter_ones()) out.push_back(static_cast<uint32_t>(t));
  return out;
}

std::optional<DirectCoordinates> FullWalkConfigTransitions::direct_prune_coordinates(
    uint32_t coordinate, uint32_t terminal) {
  const uint32_t r = translate(coordinate);
  const auto& cache = *cache_;
  PhysicalStateList states;
  if (auto ok = cache.physical_states_for_config(r, states); !ok) return std::nullopt;
  const auto& tok = cache.tokenizer();
  DirectCoordinates out;
  for (uint32_t s : states) {
    if (lexer::virtual_residual_terminal_for_state(tok, s) == terminal) {
      const auto direct = lexer::virtual_residual_direct_coordinate(tok, s);
      if (!direct) return std::nullopt;
      const auto future = lexer::virtual_residual_direct_coordinate_has_future(tok, *direct);
      if (!future) return std::nullopt;
      if (*future && std::find(out.begin(), out.end(), *direct) == out.end()) out.push_back(*direct);
      continue;
    }
    // Any other state that can still produce the terminal makes pruning by
    // coordinates impossible.
    if (tok.possible_future_terminals(s).contains(terminal)) return std::nullopt;
  }
  return out;
}

ScanResult<void> FullWalkConfigTransitions::validate_mask_result() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

U8Set FullWalkConfigTransitions::next_bytes(uint32_t coordinate) const {
  return cache_->config_next_bytes(translate(coordinate));
}

void FullWalkConfigTransitions::print_profile() const {
  const auto& c = cache_->counters();
  const auto& b = prof_.baseline;
  const auto diff = [](uint64_t now, uint64_t base) { return now >= base ? now - base : 0; };
  std::string out;
  out += fmt::format(
      "[zorvane/profile][config_transition_work] cell_calls={} raw_cell_hits={} raw_cell_misses={} "
      "config_cell_calls={} step_calls={} step_cache_hits={} step_cache_misses={} "
      "physical_states_scanned={} intern_calls={} intern_hits={} intern_new={} configs_total={}\n",
      prof_.cell_calls, prof_.raw_cell_hits, prof_.raw_cell_misses, prof_.config_cell_calls,
      diff(c.step_calls, b.step_calls), diff(c.step_cache_hits, b.step_cache_hits),
      diff(c.step_cache_misses, b.step_cache_misses),
      diff(c.physical_states_scanned, b.physical_states_scanned), diff(c.intern_calls, b.intern_calls),
      diff(c.intern_hits, b.intern_hits), diff(c.intern_new, b.intern_new), cache_->config_count());
  out += fmt::format(
      "[zorvane/profile][config_raw_work] physical_raw_misses={} virtual_raw_misses={} "
      "physical_transition_ms={:.3} virtual_transition_ms={:.3} config_for_start_ms={:.3} "
      "has_finalizer_ms={:.3} max_raw_state={} raw_rows_len={} raw_rows_materialized={}\n",
      prof_.physical_raw_misses, prof_.virtual_raw_misses, ms(prof_.physical_transition_ns),
      ms(prof_.virtual_transition_ns), ms(prof_.start_ns), ms(prof_.finalizer_ns),
      prof_.max_raw_state, raw_rows_.size(), raw_rows_materialized_);
  out += fmt::format(
      "[zorvane/profile][config_member_transition_work] physical_calls={} physical_ms={:.3} "
      "virtual_residual_calls={} virtual_residual_ms={:.3}\n",
      c.physical_member_calls, ms(c.physical_member_ns), c.virtual_member_calls,
      ms(c.virtual_member_ns));
  if (!cache_->virtual_transition_by_terminal().empty()) {
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> sorted(
        cache_->virtual_transition_by_terminal().begin(), cache_->virtual_transition_by_terminal().end());
    std::string list;
    for (const auto& [t, v] : sorted) {
      list += fmt::format("{}({}, ({}, {}))", list.empty() ? "" : ", ", t, v.first, v.second);
    }
    out += fmt::format("[zorvane/profile][config_virtual_transition_by_terminal] [{}]\n", list);
  }
  out += fmt::format(
      "[zorvane/profile][config_query_work] future_contains_calls={} future_contains_ms={:.3} "
      "future_intersects_calls={} future_intersects_ms={:.3} single_finalizer_continues_calls={} "
      "single_finalizer_continues_ms={:.3}\n",
      prof_.future_contains_calls, ms(prof_.future_contains_ns), prof_.future_intersects_calls,
      ms(prof_.future_intersects_ns), prof_.single_finalizer_continues_calls,
      ms(prof_.single_finalizer_continues_ns));
  if (!prof_.future_contains_by_terminal.empty()) {
    std::map<uint32_t, uint64_t> sorted(prof_.future_contains_by_terminal.begin(),
                                        prof_.future_contains_by_terminal.end());
    std::string list;
    for (const auto& [t, n] : sorted) list += fmt::format("{}({}, {})", list.empty() ? "" : ", ", t, n);
    out += fmt::format("[zorvane/profile][future_contains_by_terminal] [{}]\n", list);
  }
  if (!prof_.future_contains_states.empty()) {
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> top;
    for (const auto& [k, n] : prof_.future_contains_states) top.emplace_back(n, k.first, k.second);
    std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a > b; });
    if (top.size() > 12) top.resize(12);
    std::string list;
    for (const auto& [n, r, t] : top) {
      list += fmt::format("{}({}, {}, {})", list.empty() ? "" : ", ", n, r, t);
    }
    out += fmt::format("[zorvane/profile][future_contains_states] distinct={} top=[{}]\n",
                       prof_.future_contains_states.size(), list);
  }
  out += fmt::format(
      "[zorvane/profile][config_virtual_projection_work] exact_sources={} dense_sources={} "
      "exact_pairs={} dense_pairs={}\n",
      prof_.exact_sources.size(), prof_.dense_sources.size(), prof_.exact_pairs.size(),
      prof_.dense_pairs.size());
  std::fputs(out.c_str(), stderr);
}

ScanResult<void> FullWalkConfigTransitions::finish(FullWalkConfigTransitions table) {
  if (table.hot_enabled_ && util::switches::profile_hot_scalar_cache()) {
    std::fputs(fmt::format("[zorvane/profile][hot_scalar_cache] states={} bytes={} misses={} slow={}\n",
                           table.hot_.states.size(), 256 * table.hot_.rows.size(), table.hot_.misses,
                           table.hot_.slow)
                   .c_str(),
               stderr);
  }
  if (table.profile_) table.print_profile();
  if (table.persist_ && table.hot_enabled_) {
    hot_persist_store()[table.persist_key_] = std::move(table.hot_);
  }
  if (table.error_) return std::unexpected(std::move(*table.error_));
  return {};
}

}  // namespace zorvane::runtime::dynamic_kernel
