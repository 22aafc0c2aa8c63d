#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/trie_walk.hpp"

#include <algorithm>
#include <bit>
#include <chrono>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/module_hash.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/state_order.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {

thread_local uint32_t VOCAB_REUSE_DENSE_DISALLOWED_SLOTS_SUPPRESS_DEPTH = 0;
thread_local uint32_t VOCAB_REUSE_SINGLE_TARGET_DISALLOWED_SUPPRESS_DEPTH = 0;

namespace {

using WalkClock = std::chrono::steady_clock;

// Process-wide switches, read once.
bool disable_trie_walk_switch() { return util::switches::disable_trie_walk(); }
bool disable_sparse_dirty_finish_switch() { return util::switches::disable_vocab_sparse_dirty_finish(); }
bool dense_trie_suffix_dag_switch() { return util::switches::vocab_dense_trie_suffix_dag(); }
// Read on every call, unset meaning on; suppressed per thread.
bool reuse_dense_disallowed_slots() {
  if (VOCAB_REUSE_DENSE_DISALLOWED_SLOTS_SUPPRESS_DEPTH != 0) return false;
  return util::switches::vocab_reuse_dense_disallowed_slots();
}
bool reuse_single_target_disallowed() {
  if (VOCAB_REUSE_SINGLE_TARGET_DISALLOWED_SUPPRESS_DEPTH != 0) return false;
  return util::switches::vocab_reuse_single_target_disallowed();
}

void add_one(Scratch& sc, size_t d, size_t g) {
  uint32_t& c = sc.depth_gid_counts[d * sc.num_gids + g];
  if (c == 0) {
    ++sc.depth_gid_totals[d];
    if (sc.target_bits_enabled) sc.depth_gid_bits[d * sc.gid_words + g / 64] |= uint64_t{1} << (g % 64);
  }
  ++c;
}

void remove_one(Scratch& sc, size_t d, size_t g) {
  uint32_t& c = sc.depth_gid_counts[d * sc.num_gids + g];
  if (--c == 0) {
    --sc.depth_gid_totals[d];
    if (sc.target_bits_enabled) sc.depth_gid_bits[d * sc.gid_words + g / 64] &= ~(uint64_t{1} << (g % 64));
  }
}

void set_dirty_bit(Scratch& sc, size_t s, bool on) {
  const uint64_t bit = uint64_t{1} << (s % 64);
  if (on) {
    sc.dirty_slot_bits[s / 64] |= bit;
  } else {
    sc.dirty_slot_bits[s / 64] &= ~bit;
  }
}

// The gids with a target at depth d, ascending.
template <class F>
void for_each_depth_gid(const Scratch& sc, size_t d, F&& f) {
  if (sc.target_bits_enabled) {
    for (size_t w = 0; w < sc.gid_words; ++w) {
      uint64_t word = sc.depth_gid_bits[d * sc.gid_words + w];
      while (word != 0) {
        const size_t g = w * 64 + static_cast<size_t>(std::countr_zero(word));
        word &= word - 1;
        if (g < sc.num_gids) f(g);
      }
    }
  } else {
    for (size_t g = 0; g < sc.num_gids; ++g) {
      if (sc.depth_gid_counts[d * sc.num_gids + g] != 0) f(g);
    }
  }
}

struct StepCounters {
  uint64_t visited = 0, dead = 0, dead_without_new_dirty = 0, new_dirty_groups = 0, new_dirty_states = 0,
           noop_self_loops = 0;
};

void dfs_step(const Dfa& dfa, Scratch& sc, TrieWalkState& trie, uint8_t byte, size_t level, size_t prefix_len,
              StepCounters& counters) {
  if (trie.levels.size() <= level) trie.levels.resize(level + 1);
  DepthChangeLog& lev = trie.levels[level];
  lev.active.clear();
  lev.state_log.clear();
  lev.depth_log.clear();
  lev.gid_word_log.clear();
  lev.dirty_log.clear();
  const std::vector<size_t>& parent = level == 0 ? trie.root_active : trie.levels[level - 1].active;
  const size_t depth = prefix_len + level + 1;
  const bool aggregate = prefix_len + level < 0xfffffffeull;
  const uint32_t p32 = static_cast<uint32_t>(depth);
  const size_t c = dfa.byte_class[byte];
  const auto& loops = *dfa.self_loops;
  const size_t rw = sc.row_words();
  counters.visited += parent.size();
  for (size_t s : parent) {
    const size_t q = sc.slot_states[s];
    if (dfa.finalizers[q].empty() && loops[q].contains(byte)) {
      lev.active.push_back(s);
      ++counters.noop_self_loops;
      continue;
    }
    lev.state_log.emplace_back(s, q);
    const uint32_t r = dfa.step_class(q, c);
    if (r == kNoTransition) {
      sc.slot_states[s] = kNoSlotState;
      ++counters.dead;
      ++counters.dead_without_new_dirty;
      continue;
    }
    sc.slot_states[s] = r;
    bool any_new = false;
    for (uint64_t g : dfa.finalizers[r]) {
      if (g >= dfa.num_groups) continue;
      const size_t x = s * sc.num_gids + g;
      const uint32_t o = sc.last_gid_depth[x];
      if (o == kNoDepth) {
        const size_t widx = s * rw + g / 64;
        lev.gid_word_log.emplace_back(widx, sc.slot_gid_bits[widx]);
        if (!sc.slot_dirty[s]) {
          lev.dirty_log.emplace_back(s, false);
          sc.slot_dirty[s] = 1;
          set_dirty_bit(sc, s, true);
          ++counters.new_dirty_states;
        }
        sc.slot_gid_bits[widx] |= uint64_t{1} << (g % 64);
        ++counters.new_dirty_groups;
        any_new = true;
        lev.depth_log.emplace_back(x, kNoDepth);
        if (aggregate) add_one(sc, depth, g);
        sc.last_gid_depth[x] = p32;
      } else {
        lev.depth_log.emplace_back(x, o);
        if (o != p32) {
          if (o != 0) remove_one(sc, o, g);
          if (aggregate) add_one(sc, depth, g);
        }
        sc.last_gid_depth[x] = p32;
      }
    }
    if (dfa.dead_end[r]) {
      sc.slot_states[s] = kNoSlotState;
      ++counters.dead;
      if (!any_new) ++counters.dead_without_new_dirty;
    } else {
      lev.active.push_back(s);
    }
  }
}

void dfs_backtrack(Scratch& sc, TrieWalkState& trie, size_t from, size_t to) {
  for (size_t l = from; l-- > to;) {
    DepthChangeLog& lev = trie.levels[l];
    for (auto it = lev.depth_log.rbegin(); it != lev.depth_log.rend(); ++it) {
      const auto [x, old] = *it;
      const uint32_t cur = sc.last_gid_depth[x];
      const size_t g = x % sc.num_gids;
      if (old != cur) {
        if (cur != 0 && cur != kNoDepth) remove_one(sc, cur, g);
        if (old != 0 && old != kNoDepth) add_one(sc, old, g);
      }
      sc.last_gid_depth[x] = old;
    }
    for (auto it = lev.gid_word_log.rbegin(); it != lev.gid_word_log.rend(); ++it) sc.slot_gid_bits[it->first] = it->second;
    for (auto it = lev.dirty_log.rbegin(); it != lev.dirty_log.rend(); ++it) {
      sc.slot_dirty[it->first] = it->second ? 1 : 0;
      set_dirty_bit(sc, it->first, it->second);
    }
    for (auto it = lev.state_log.rbegin(); it != lev.state_log.rend(); ++it) sc.slot_states[it->first] = it->second;
  }
}

uint64_t plain_value(const Dfa& dfa, size_t s) { return s < dfa.num_states ? dfa.completion[s] : dfa.dead_completion; }

// D(p) storage of the dense DAG: reusable sets or optional per-depth sets.
class DepthSets {
 public:
  DepthSets(Scratch& sc, size_t len, bool reuse) : sc_(sc), reuse_(reuse) {
    if (reuse_) {
      if (sc_.reuse_sets.size() < len + 1) sc_.reuse_sets.resize(len + 1, lexer::BitSet(sc_.num_gids));
      if (sc_.reuse_set_present.size() < len + 1) sc_.reuse_set_present.resize(len + 1, 0);
      std::fill_n(sc_.reuse_set_present.begin(), len + 1, 0);
    } else {
      sc_.depth_disallowed.assign(len + 1, std::nullopt);
    }
  }
  const lexer::BitSet* get(size_t p) const {
    if (reuse_) return sc_.reuse_set_present[p] ? &sc_.reuse_sets[p] : nullptr;
    return sc_.depth_disallowed[p] ? &*sc_.depth_disallowed[p] : nullptr;
  }
  void assign(size_t p, const lexer::BitSet& set) {
    if (reuse_) {
      lexer::BitSet& slot = sc_.reuse_sets[p];
      if (slot.len() != sc_.num_gids) slot = lexer::BitSet(sc_.num_gids);
      slot.clear_all();
      slot.union_with_prefix(set);
      sc_.reuse_set_present[p] = 1;
    } else {
      sc_.depth_disallowed[p] = set;
    }
  }
  void intersect(size_t p, const lexer::BitSet& set) {
    if (reuse_) {
      if (sc_.reuse_set_present[p]) {
        sc_.reuse_sets[p].intersect_with(set);
      } else {
        assign(p, set);
      }
    } else {
      intersect_node_disallowed(sc_, p, set);
    }
  }

 private:
  Scratch& sc_;
  bool reuse_;
};

}  // namespace

bool trie_walk_disabled() { return disable_trie_walk_switch(); }

bool vocab_sparse_dirty_finish_disabled() { return disable_sparse_dirty_finish_switch(); }

bool vocab_dense_trie_suffix_dag_enabled() { return dense_trie_suffix_dag_switch(); }

void reset_trie_target_aggregate(Scratch& sc, size_t max_len) {
  const size_t rows = max_len + 1;
  sc.depth_gid_counts.assign(rows * sc.num_gids, 0);
  if (sc.target_bits_enabled) sc.depth_gid_bits.assign(rows * sc.gid_words, 0);
  sc.depth_gid_totals.assign(rows, 0);
}

void collect_trie_targets(Scratch& sc, size_t len, bool dense) {
  sc.target_gids_map.clear();
  sc.single_target_gids.clear();
  sc.target_depths.clear();
  sc.single_target_depth = kNoSlotState;
  for (size_t d = 1; d <= len && d < sc.depth_gid_totals.size(); ++d) {
    if (sc.depth_gid_totals[d] != 0) sc.target_depths.push_back(d);
  }
  if (sc.target_depths.size() == 1) {
    sc.single_target_depth = sc.target_depths[0];
    for_each_depth_gid(sc, sc.single_target_depth, [&](size_t g) { sc.single_target_gids.push_back(g); });
  } else if (!dense && sc.target_depths.size() >= 2) {
    for (size_t d : sc.target_depths) {
      GidVec& gids = sc.target_gids_map[d];
      for_each_depth_gid(sc, d, [&](size_t g) { gids.push_back(g); });
    }
  }
}

void ensure_target_gids_map(Scratch& sc, size_t depth, const GidVec& gids) {
  if (depth != kNoSlotState && sc.target_gids_map.empty()) sc.target_gids_map[depth] = gids;
}

void hash_single_target_suffix_dense(const Dfa& dfa, TokenBytes token, Scratch& sc) {
  const size_t len = token.size();
  const size_t b = sc.single_target_depth;
  if (b == kNoSlotState) return;
  if (b >= len) {
    sc.single_target_hash = {b, 0};
    return;
  }
  if (sc.single_target_gids.empty()) return;
  lexer::BitSet local;
  lexer::BitSet* d = &local;
  if (reuse_single_target_disallowed()) {
    d = &sc.single_reuse_set;
    if (d->len() != sc.num_gids) *d = lexer::BitSet(sc.num_gids);
    d->clear_all();
    d->union_with_prefix(dfa.disallowed_follows[sc.single_target_gids[0]]);
    for (size_t i = 1; i < sc.single_target_gids.size(); ++i) {
      d->intersect_with(dfa.disallowed_follows[sc.single_target_gids[i]]);
    }
  } else {
    local = dfa.disallowed_follows[sc.single_target_gids[0]];
    for (size_t i = 1; i < sc.single_target_gids.size(); ++i) {
      intersect_disallowed(local, dfa.disallowed_follows[sc.single_target_gids[i]]);
    }
  }
  SuffixRun run = run_suffix(dfa, token.subspan(b), b, sc.gid_suffix_pos, sc.suffix_gids);
  const bool inner = std::any_of(run.targets.begin(), run.targets.end(), [&](const auto& t) { return t.second < len; });
  if (inner) {
    PrecomputedDenseSuffixRoot root{std::move(run.targets), b, run.alive ? run.end_state : kNoSlotState, *d};
    hash_trie_suffixes_dense(dfa, token, sc, &root);
    return;
  }
  ModuleHasher h;
  h.write(dfa.completion_with_disallowed(run.alive ? run.end_state : kNoSlotState, d));
  for (const auto& [x, q] : run.targets) {
    if (d->contains(x)) continue;
    h.write(x);
    h.write(0);
  }
  sc.single_target_hash = {b, h.finish()};
}

size_t hash_trie_suffixes_dense(const Dfa& dfa, TokenBytes token, Scratch& sc, const PrecomputedDenseSuffixRoot* root) {
  const size_t len = token.size();
  sc.dag_nodes.assign(len + 1, std::nullopt);
  DepthSets dsets(sc, len, reuse_dense_disallowed_slots());
  if (root != nullptr) {
    dsets.assign(root->depth, root->disallowed);
    sc.dag_nodes[root->depth] = DagNode{root->targets, 0, root->end_state};
  }
  for (size_t p : sc.target_depths) {
    if (p >= len || (root != nullptr && p == root->depth)) continue;
    bool first = true;
    lexer::BitSet acc;
    for_each_depth_gid(sc, p, [&](size_t g) {
      if (first) {
        acc = dfa.disallowed_follows[g];
        first = false;
      } else {
        acc.intersect_with(dfa.disallowed_follows[g]);
      }
    });
    if (!first) dsets.assign(p, acc);
    sc.dag_nodes[p].emplace();
  }
  size_t count = 0;
  for (size_t p = 1; p < len; ++p) {
    if (!sc.dag_nodes[p]) continue;
    ++count;
    if (root == nullptr || p != root->depth) {
      SuffixRun run = run_suffix(dfa, token.subspan(p), p, sc.gid_suffix_pos, sc.suffix_gids);
      sc.dag_nodes[p]->targets = std::move(run.targets);
      sc.dag_nodes[p]->end_state = run.alive ? run.end_state : kNoSlotState;
    }
    for (const auto& [x, q] : sc.dag_nodes[p]->targets) {
      if (q < len && !sc.dag_nodes[q]) sc.dag_nodes[q].emplace();
    }
  }
  for (size_t p = 1; p < len; ++p) {
    if (!sc.dag_nodes[p]) continue;
    for (const auto& [x, q] : sc.dag_nodes[p]->targets) {
      if (q >= len) continue;
      const lexer::BitSet* dp = dsets.get(p);
      if (dp != nullptr && dp->contains(x)) continue;
      dsets.intersect(q, dfa.disallowed_follows[x]);
    }
  }
  for (size_t p = len; p-- > 1;) {
    if (!sc.dag_nodes[p]) continue;
    DagNode& node = *sc.dag_nodes[p];
    const lexer::BitSet* dp = dsets.get(p);
    ModuleHasher h;
    h.write(dfa.completion_with_disallowed(node.end_state, dp));
    for (const auto& [x, q] : node.targets) {
      if (dp != nullptr && dp->contains(x)) continue;
      h.write(x);
      h.write(q < len && sc.dag_nodes[q] ? sc.dag_nodes[q]->hash : 0);
    }
    node.hash = h.finish();
  }
  return count;
}

void ensure_completion_weights(Scratch& sc, size_t n) {
  if (sc.completion_weights.size() == n) return;
  sc.completion_weights.assign(n, 1);
  for (size_t i = n; i-- > 1;) sc.completion_weights[i - 1] = sc.completion_weights[i] * kSignatureMultiplier;
}

uint64_t finish_token_signature_clean(const Dfa& dfa, size_t n, std::span<const size_t> slot_states) {
  uint64_t sig = kSignatureSeed;
  for (size_t i = 0; i < n; ++i) sig = sig * kSignatureMultiplier + plain_value(dfa, slot_states[i]);
  return sig;
}

uint64_t finish_token_signature_no_cleanup(const Dfa& dfa, size_t n, const Scratch& sc, size_t token_len) {
  uint64_t sig = kSignatureSeed;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t v = plain_value(dfa, sc.slot_states[i]);
    sig = sig * kSignatureMultiplier + (sc.slot_dirty[i] ? slot_mixed_value(dfa, sc, i, token_len, v) : v);
  }
  return sig;
}

uint64_t finish_token_signature_sparse_dirty(const Dfa& dfa, size_t n, std::span<const size_t> live,
                                             const Scratch& sc, uint64_t base, size_t token_len) {
  uint64_t a;
  if (n < 2 * live.size()) {
    a = finish_token_signature_clean(dfa, n, sc.slot_states);
  } else {
    a = base;
    for (size_t s : live) a += (plain_value(dfa, sc.slot_states[s]) - dfa.dead_completion) * sc.completion_weights[s];
  }
  for (size_t w = 0; w < (n + 63) / 64; ++w) {
    uint64_t word = sc.dirty_slot_bits[w];
    while (word != 0) {
      const size_t s = w * 64 + static_cast<size_t>(std::countr_zero(word));
      word &= word - 1;
      if (s >= n) break;
      const uint64_t v = plain_value(dfa, sc.slot_states[s]);
      a += (slot_mixed_value(dfa, sc, s, token_len, v) - v) * sc.completion_weights[s];
    }
  }
  return a;
}

std::vector<size_t> token_indices_in_lexical_order(std::span<const std::string_view> tokens) {
  std::vector<size_t> order(tokens.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // char_traits<char>::compare is memcmp: bytes compare as unsigned.
  bool sorted = true;
  for (size_t i = 1; i < tokens.size() && sorted; ++i) sorted = tokens[i - 1].compare(tokens[i]) <= 0;
  if (sorted) return order;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int c = tokens[a].compare(tokens[b]);
    return c != 0 ? c < 0 : a < b;
  });
  return order;
}

std::vector<size_t> active_indices_in_lexical_order(std::span<const size_t> order, std::span<const uint8_t> active) {
  std::vector<size_t> out;
  for (size_t t : order) {
    if (active[t]) out.push_back(t);
  }
  return out;
}

std::pair<std::vector<std::pair<size_t, uint64_t>>, TrieWalkChunkStats> trie_walk_chunk_signatures_from_prefix(
    const Dfa& dfa, std::span<const std::string_view> tokens, std::span<const size_t> order,
    std::span<const size_t> batch_states, size_t prefix_len, Scratch& sc, TrieWalkState& trie, bool profile) {
  std::vector<std::pair<size_t, uint64_t>> out;
  out.reserve(order.size());
  TrieWalkChunkStats stats;
  const size_t n = batch_states.size();
  const size_t rw = sc.row_words();
  std::copy(batch_states.begin(), batch_states.end(), sc.slot_states.begin());
  trie.root_active.clear();
  std::fill_n(sc.slot_gid_bits.begin(), n * rw, 0);
  std::fill_n(sc.slot_dirty.begin(), n, 0);
  std::fill_n(sc.dirty_slot_bits.begin(), (n + 63) / 64, 0);
  ensure_completion_weights(sc, n);
  uint64_t clean_base = kSignatureSeed;
  for (size_t i = 0; i < n; ++i) clean_base = clean_base * kSignatureMultiplier + dfa.dead_completion;
  size_t max_len = 0;
  for (size_t t : order) max_len = std::max(max_len, tokens[t].size());
  reset_trie_target_aggregate(sc, max_len);

  size_t dirty = 0;
  for (size_t s = 0; s < n; ++s) {
    const size_t q = sc.slot_states[s];
    if (prefix_len > 0 && q == kNoSlotState) continue;
    if (prefix_len > 0) {
      bool any = false;
      for (uint64_t g : dfa.finalizers[q]) {
        if (g >= dfa.num_groups) continue;
        sc.slot_dirty[s] = 1;
        sc.slot_gid_bits[s * rw + g / 64] |= uint64_t{1} << (g % 64);
        if (prefix_len < kNoDepth) add_one(sc, prefix_len, g);
        sc.last_gid_depth[s * sc.num_gids + g] = static_cast<uint32_t>(prefix_len);
        any = true;
      }
      if (any) {
        set_dirty_bit(sc, s, true);
        ++dirty;
      }
    }
    if (dfa.dead_end[q]) {
      sc.slot_states[s] = kNoSlotState;
    } else {
      trie.root_active.push_back(s);
    }
  }

  const bool dense = vocab_dense_trie_suffix_dag_enabled();
  const bool sparse_finish = !vocab_sparse_dirty_finish_disabled();
  TokenBytes prev;
  size_t cur_len = 0;
  StepCounters counters;
  for (size_t t : order) {
    const TokenBytes bytes = token_bytes(tokens[t]);
    const TokenBytes suffix = bytes.subspan(prefix_len);
    const size_t m = suffix.size();
    const auto step_start = profile ? WalkClock::now() : WalkClock::time_point{};
    size_t i = 0;
    const size_t lim = std::min(m, cur_len);
    while (i < lim && suffix[i] == prev[i]) ++i;
    if (i < cur_len) {
      for (size_t l = cur_len; l-- > i;) dirty -= trie.levels[l].dirty_log.size();
      dfs_backtrack(sc, trie, cur_len, i);
    }
    for (size_t l = i; l < m; ++l) {
      StepCounters c;
      dfs_step(dfa, sc, trie, suffix[l], l, prefix_len, c);
      dirty += trie.levels[l].dirty_log.size();
      if (profile) {
        ++stats.dfs_steps;
        if (c.new_dirty_groups == 0) ++stats.dfs_steps_without_new_dirty;
        stats.dfs_states_visited += c.visited;
        stats.dfs_dead_transitions += c.dead;
        stats.dfs_dead_without_new_dirty += c.dead_without_new_dirty;
        stats.dfs_new_dirty_groups += c.new_dirty_groups;
        stats.dfs_new_dirty_states += c.new_dirty_states;
        stats.dfs_noop_self_loops += c.noop_self_loops;
      }
    }
    if (profile) stats.dfs_step_ms += util::ms_since(step_start);
    const std::vector<size_t>& live = m > 0 ? trie.levels[m - 1].active : trie.root_active;
    uint64_t sig;
    if (dirty > 0) {
      sc.single_target_hash = {~uint64_t{0}, 0};
      sc.dag_nodes.clear();
      if (profile) ++stats.dirty_tokens;
      auto phase = profile ? WalkClock::now() : WalkClock::time_point{};
      collect_trie_targets(sc, bytes.size(), dense);
      const size_t k = sc.target_depths.size();
      if (profile) {
        stats.collect_targets_ms += util::ms_since(phase);
        stats.total_targets += k;
        phase = WalkClock::now();
      }
      if (k == 1) {
        if (dense) {
          hash_single_target_suffix_dense(dfa, bytes, sc);
        } else if (!try_hash_single_target_suffix(dfa, bytes, sc)) {
          ensure_target_gids_map(sc, sc.single_target_depth, sc.single_target_gids);
          hash_suffixes(dfa, bytes, sc);
        }
        if (profile) {
          ++stats.single_target_tokens;
          stats.single_target_suffix_ms += util::ms_since(phase);
        }
      } else if (k >= 2) {
        if (dense) {
          hash_trie_suffixes_dense(dfa, bytes, sc, nullptr);
        } else {
          hash_suffixes(dfa, bytes, sc);
        }
        if (profile) {
          ++stats.multi_target_tokens;
          stats.multi_target_suffix_ms += util::ms_since(phase);
        }
      }
      phase = profile ? WalkClock::now() : WalkClock::time_point{};
      sig = sparse_finish ? finish_token_signature_sparse_dirty(dfa, n, live, sc, clean_base, bytes.size())
                          : finish_token_signature_no_cleanup(dfa, n, sc, bytes.size());
      if (profile) stats.finish_signature_ms += util::ms_since(phase);
    } else {
      const auto phase = profile ? WalkClock::now() : WalkClock::time_point{};
      sig = clean_base;
      for (size_t s : live) {
        sig += (plain_value(dfa, sc.slot_states[s]) - dfa.dead_completion) * sc.completion_weights[s];
      }
      if (profile) {
        ++stats.clean_tokens;
        stats.finish_signature_ms += util::ms_since(phase);
      }
    }
    out.emplace_back(t, sig);
    prev = suffix;
    cur_len = m;
  }
  if (cur_len > 0) dfs_backtrack(sc, trie, cur_len, 0);
  if (prefix_len > 0) {
    for (size_t s = 0; s < n; ++s) {
      const size_t q = batch_states[s];
      if (q == kNoSlotState) continue;
      for (uint64_t g : dfa.finalizers[q]) {
        if (g >= dfa.num_groups) continue;
        uint32_t& d = sc.last_gid_depth[s * sc.num_gids + g];
        if (d != 0 && d != kNoDepth) remove_one(sc, d, g);
        d = kNoDepth;
      }
    }
  }
  std::fill_n(sc.slot_dirty.begin(), n, 0);
  std::fill_n(sc.dirty_slot_bits.begin(), (n + 63) / 64, 0);
  std::fill_n(sc.slot_gid_bits.begin(), n * rw, 0);
  return {std::move(out), stats};
}

}  // namespace zorvane::terminal_dwa::equivalence::fast
