#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signature.hpp"

#include <algorithm>
#include <bit>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/module_hash.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/state_order.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {

thread_local uint32_t VOCAB_INPLACE_DISALLOWED_INTERSECTION_SUPPRESS_DEPTH = 0;

namespace {

constexpr uint64_t kNoDepthKey = ~uint64_t{0};
constexpr size_t kSelfLoopShortcutMaxSlots = 512;

// Read on every call, unset meaning on.
bool inplace_disallowed_intersection_enabled() {
  if (VOCAB_INPLACE_DISALLOWED_INTERSECTION_SUPPRESS_DEPTH != 0) return false;
  return util::switches::vocab_inplace_disallowed_intersection();
}

inline void record_gid(Scratch& sc, size_t slot, size_t gid, uint32_t depth) {
  const size_t idx = slot * sc.num_gids + gid;
  if (sc.last_gid_depth[idx] == kNoDepth) {
    sc.slot_dirty[slot] = 1;
    sc.slot_gid_bits[slot * sc.row_words() + gid / 64] |= uint64_t{1} << (gid % 64);
  }
  sc.last_gid_depth[idx] = depth;
}

// The gids of a slot's bit row, ascending, below `num_groups`.
template <class F>
void for_each_slot_gid(const Scratch& sc, size_t slot, size_t num_groups, F&& f) {
  const size_t w = sc.gid_words;
  const uint64_t* row = sc.slot_gid_bits.data() + slot * sc.row_words();
  for (size_t i = 0; i < w; ++i) {
    uint64_t word = row[i];
    while (word != 0) {
      const size_t x = i * 64 + static_cast<size_t>(std::countr_zero(word));
      word &= word - 1;
      if (x < num_groups) f(x);
    }
  }
}

lexer::BitSet initial_set(const Dfa& dfa, const GidVec& gids) {
  lexer::BitSet d = dfa.disallowed_follows[gids[0]];
  for (size_t i = 1; i < gids.size(); ++i) intersect_disallowed(d, dfa.disallowed_follows[gids[i]]);
  return d;
}

const lexer::BitSet* depth_set(const Scratch& sc, size_t p) {
  if (p >= sc.depth_disallowed.size() || !sc.depth_disallowed[p]) return nullptr;
  return &*sc.depth_disallowed[p];
}

// Runs the token and its suffix work, leaving per-slot end states, dirty
// rows and depth hashes in the scratch.
void run_token(const Dfa& dfa, TokenBytes token, std::span<const size_t> states, size_t group_size, Scratch& sc) {
  sc.single_target_hash = {kNoDepthKey, 0};
  sc.dag_nodes.clear();
  run_batch(dfa, sc, token, states, group_size);
  if (sc.target_depths.size() == 1) {
    if (!try_hash_single_target_suffix(dfa, token, sc)) {
      if (sc.target_gids_map.empty() && sc.single_target_depth != kNoSlotState) {
        sc.target_gids_map[sc.single_target_depth] = sc.single_target_gids;
      }
      hash_suffixes(dfa, token, sc);
    }
  } else if (sc.target_depths.size() >= 2) {
    hash_suffixes(dfa, token, sc);
  }
}

// Value of slot i; resets the slot's depths, row and dirty flag.
uint64_t slot_value(const Dfa& dfa, Scratch& sc, size_t slot, size_t token_len) {
  const size_t s = sc.slot_states[slot];
  const uint64_t v = s < dfa.num_states ? dfa.completion[s] : dfa.dead_completion;
  if (!sc.slot_dirty[slot]) return v;
  const uint64_t mixed = slot_mixed_value(dfa, sc, slot, token_len, v);
  for_each_slot_gid(sc, slot, dfa.num_groups, [&](size_t x) { sc.last_gid_depth[slot * sc.num_gids + x] = kNoDepth; });
  uint64_t* row = sc.slot_gid_bits.data() + slot * sc.row_words();
  std::fill(row, row + sc.row_words(), 0);
  sc.slot_dirty[slot] = 0;
  return mixed;
}

}  // namespace

uint64_t depth_hash(const Scratch& sc, size_t d) {
  if (sc.single_target_hash.first == d) return sc.single_target_hash.second;
  if (d < sc.dag_nodes.size() && sc.dag_nodes[d]) return sc.dag_nodes[d]->hash;
  return 0;
}

uint64_t slot_mixed_value(const Dfa& dfa, const Scratch& sc, size_t slot, size_t token_len, uint64_t plain) {
  ModuleHasher h;
  h.write(plain);
  for_each_slot_gid(sc, slot, dfa.num_groups, [&](size_t x) {
    const uint32_t d = sc.last_gid_depth[slot * sc.num_gids + x];
    if (d != kNoDepth && d >= 1 && d <= token_len) {
      h.write(x);
      h.write(depth_hash(sc, d));
    }
  });
  return h.finish();
}

void intersect_disallowed(lexer::BitSet& set, const lexer::BitSet& other) {
  if (inplace_disallowed_intersection_enabled()) {
    set.intersect_with(other);
  } else {
    set = set.intersection(other);
  }
}

void intersect_node_disallowed(Scratch& sc, size_t depth, const lexer::BitSet& other) {
  if (sc.depth_disallowed.size() < depth + 1) sc.depth_disallowed.resize(depth + 1);
  auto& d = sc.depth_disallowed[depth];
  if (d) {
    intersect_disallowed(*d, other);
  } else {
    d = other;
  }
}

void run_batch(const Dfa& dfa, Scratch& sc, TokenBytes token, std::span<const size_t> states, size_t group_size) {
  const size_t n = states.size();
  sc.target_depths.clear();
  if (n == 0) return;
  if (n > sc.slot_capacity()) invariant::fail_internal_invariant("token signature batch exceeds its scratch");
  if (group_size == 0) invariant::fail_internal_invariant("token signature group size must be positive");
  if (sc.num_gids < dfa.num_groups) invariant::fail_internal_invariant("token signature scratch has too few gids");
  std::copy(states.begin(), states.end(), sc.slot_states.begin());
  sc.target_gids_map.clear();
  sc.single_target_gids.clear();
  sc.single_target_depth = kNoSlotState;
  for (size_t first = 0; first < n; first += group_size) {
    const size_t count = std::min(group_size, n - first);
    run_batch_inner(dfa, sc, token, first, count);
    collect_targets(sc, dfa.num_groups, token.size(), first, count);
  }
}

void run_batch_inner(const Dfa& dfa, Scratch& sc, TokenBytes token, size_t first_slot, size_t count) {
  const size_t len = token.size();
  const size_t rw = sc.row_words();
  for (size_t slot = first_slot; slot < first_slot + count; ++slot) {
    std::fill_n(sc.slot_gid_bits.begin() + static_cast<ptrdiff_t>(slot * rw), rw, 0);
    sc.slot_dirty[slot] = 0;
  }
  auto& live = sc.live_slots;
  live.clear();
  for (size_t slot = first_slot; slot < first_slot + count; ++slot) {
    const size_t s = sc.slot_states[slot];
    if (s >= dfa.num_states) invariant::fail_internal_invariant("token signature state outside the analysis DFA");
    if (dfa.dead_end[s] || (len > 0 && dfa.step(s, token[0]) == kNoTransition)) {
      sc.slot_states[slot] = kNoSlotState;
    } else {
      live.push_back(slot);
    }
  }
  if (len == 0) return;
  const auto& loops = *dfa.self_loops;
  for (size_t d = 1; d <= len; ++d) {
    const size_t c = dfa.byte_class[token[d - 1]];
    size_t kept = 0;
    for (size_t i = 0; i < live.size(); ++i) {
      const size_t slot = live[i];
      const uint32_t t = dfa.step_class(sc.slot_states[slot], c);
      if (t == kNoTransition) {
        sc.slot_states[slot] = kNoSlotState;
        continue;
      }
      sc.slot_states[slot] = t;
      for (uint64_t x : dfa.finalizers[t]) {
        if (x < dfa.num_groups) record_gid(sc, slot, x, static_cast<uint32_t>(d));
      }
      if (dfa.dead_end[t]) {
        sc.slot_states[slot] = kNoSlotState;
        continue;
      }
      live[kept++] = slot;
    }
    live.resize(kept);
    if (live.empty()) return;
    if (live.size() <= kSelfLoopShortcutMaxSlots && d < len) {
      // When every running state loops on all remaining bytes, each stays
      // put and re-matches its finalizers at every depth up to the end.
      lexer::U8Set common = lexer::U8Set::full();
      for (size_t slot : live) common = common.intersection(loops[sc.slot_states[slot]]);
      bool all_loop = true;
      for (size_t k = d; k < len && all_loop; ++k) all_loop = common.contains(token[k]);
      if (all_loop) {
        for (size_t slot : live) {
          for (uint64_t x : dfa.finalizers[sc.slot_states[slot]]) {
            if (x < dfa.num_groups) record_gid(sc, slot, x, static_cast<uint32_t>(len));
          }
        }
        return;
      }
    }
  }
}

void collect_targets(Scratch& sc, size_t num_groups, size_t token_len, size_t first_slot, size_t count) {
  for (size_t slot = first_slot; slot < first_slot + count; ++slot) {
    if (!sc.slot_dirty[slot]) continue;
    for_each_slot_gid(sc, slot, num_groups, [&](size_t x) {
      const uint32_t d32 = sc.last_gid_depth[slot * sc.num_gids + x];
      if (d32 == kNoDepth || d32 < 1 || d32 > token_len) return;
      const size_t d = d32;
      if (sc.target_gids_map.empty()) {
        if (sc.target_depths.empty()) {
          sc.target_depths.push_back(d);
          sc.single_target_depth = d;
          sc.single_target_gids.clear();
          advance_seen_epoch(sc.seen_gid_marks, sc.seen_epoch);
          sc.single_target_gids.push_back(x);
          if (x < sc.seen_gid_marks.size()) sc.seen_gid_marks[x] = sc.seen_epoch;
          return;
        }
        if (d == sc.single_target_depth) {
          if (x < sc.seen_gid_marks.size()) {
            if (sc.seen_gid_marks[x] == sc.seen_epoch) return;
            sc.seen_gid_marks[x] = sc.seen_epoch;
          } else if (std::find(sc.single_target_gids.begin(), sc.single_target_gids.end(), x) !=
                     sc.single_target_gids.end()) {
            return;
          }
          sc.single_target_gids.push_back(x);
          return;
        }
        sc.target_gids_map[sc.single_target_depth] = sc.single_target_gids;
      }
      auto [it, inserted] = sc.target_gids_map.try_emplace(d);
      if (inserted) sc.target_depths.push_back(d);
      if (std::find(it->second.begin(), it->second.end(), x) == it->second.end()) it->second.push_back(x);
    });
  }
}

SuffixRun run_suffix(const Dfa& dfa, TokenBytes rest, size_t start_depth, std::vector<uint32_t>& pos,
                     GidVec& suffix_gids) {
  suffix_gids.clear();
  SuffixRun run;
  size_t s = dfa.start;
  if (s >= dfa.num_states) return run;
  auto touch = [&](size_t st, uint32_t k) {
    for (uint64_t x : dfa.finalizers[st]) {
      if (x >= dfa.num_groups) continue;
      if (pos[x] == kNoDepth) suffix_gids.push_back(x);
      pos[x] = k;
    }
  };
  touch(s, 0);
  for (size_t k = 1;; ++k) {
    if (dfa.dead_end[s]) break;
    if (k - 1 == rest.size()) {
      run.alive = true;
      break;
    }
    const uint32_t t = dfa.step(s, rest[k - 1]);
    if (t == kNoTransition) break;
    s = t;
    touch(s, static_cast<uint32_t>(k));
  }
  for (size_t x : suffix_gids) {
    if (pos[x] != 0 && pos[x] != kNoDepth) run.targets.emplace_back(x, start_depth + pos[x]);
  }
  for (size_t x : suffix_gids) pos[x] = kNoDepth;
  run.end_state = s;
  return run;
}

size_t hash_suffixes(const Dfa& dfa, TokenBytes token, Scratch& sc) {
  const size_t len = token.size();
  sc.dag_nodes.clear();
  sc.depth_disallowed.clear();
  sc.pending_depths.clear();
  for (const auto& [p, gids] : sc.target_gids_map) {
    if (gids.empty()) continue;
    if (sc.depth_disallowed.size() < p + 1) sc.depth_disallowed.resize(p + 1);
    sc.depth_disallowed[p] = initial_set(dfa, gids);
  }
  auto ensure_node = [&](size_t p) {
    if (sc.dag_nodes.size() < p + 1) sc.dag_nodes.resize(p + 1);
    if (!sc.dag_nodes[p]) {
      sc.dag_nodes[p].emplace();
      sc.pending_depths.push_back(p);
    }
  };
  for (size_t p : sc.target_depths) {
    if (p < len) ensure_node(p);
  }
  for (size_t i = 0; i < sc.pending_depths.size(); ++i) {
    const size_t p = sc.pending_depths[i];
    SuffixRun run = run_suffix(dfa, token.subspan(p), p, sc.gid_suffix_pos, sc.suffix_gids);
    for (const auto& [x, q] : run.targets) {
      if (q < len) ensure_node(q);
    }
    DagNode& node = *sc.dag_nodes[p];
    node.targets = std::move(run.targets);
    node.end_state = run.alive ? run.end_state : kNoSlotState;
  }
  std::sort(sc.pending_depths.begin(), sc.pending_depths.end());
  for (size_t p : sc.pending_depths) {
    // intersect_node_disallowed grows depth_disallowed, never dag_nodes, so
    // the node reference stays valid.
    const DagNode& node = *sc.dag_nodes[p];
    for (const auto& [x, q] : node.targets) {
      if (q >= len) continue;
      const lexer::BitSet* dp = depth_set(sc, p);
      if (dp != nullptr && dp->contains(x)) continue;
      intersect_node_disallowed(sc, q, dfa.disallowed_follows[x]);
    }
  }
  for (size_t i = sc.pending_depths.size(); i-- > 0;) {
    const size_t p = sc.pending_depths[i];
    DagNode& node = *sc.dag_nodes[p];
    const lexer::BitSet* dp = depth_set(sc, p);
    ModuleHasher h;
    h.write(dfa.completion_with_disallowed(node.end_state, dp));
    for (const auto& [x, q] : node.targets) {
      if (dp != nullptr && dp->contains(x)) continue;
      h.write(x);
      h.write(q < len ? sc.dag_nodes[q]->hash : 0);
    }
    node.hash = h.finish();
  }
  return sc.pending_depths.size();
}

bool try_hash_single_target_suffix(const Dfa& dfa, TokenBytes token, Scratch& sc) {
  const size_t len = token.size();
  const size_t b = sc.single_target_depth;
  if (b == kNoSlotState) return false;
  if (b >= len) {
    sc.single_target_hash = {b, 0};
    return true;
  }
  if (sc.single_target_gids.empty()) return false;
  lexer::BitSet d = initial_set(dfa, sc.single_target_gids);
  SuffixRun run = run_suffix(dfa, token.subspan(b), b, sc.gid_suffix_pos, sc.suffix_gids);
  for (const auto& [x, q] : run.targets) {
    if (q < len) return false;
  }
  ModuleHasher h;
  h.write(dfa.completion_with_disallowed(run.alive ? run.end_state : kNoSlotState, &d));
  for (const auto& [x, q] : run.targets) {
    if (d.contains(x)) continue;
    h.write(x);
    h.write(0);
  }
  sc.single_target_hash = {b, h.finish()};
  return true;
}

uint64_t token_signature(const Dfa& dfa, TokenBytes token, std::span<const size_t> states, size_t group_size,
                         Scratch& sc) {
  run_token(dfa, token, states, group_size, sc);
  uint64_t sig = kSignatureSeed;
  for (size_t i = 0; i < states.size(); ++i) sig = sig * kSignatureMultiplier + slot_value(dfa, sc, i, token.size());
  return sig;
}

void compute_token_state_observation_words(const Dfa& dfa, TokenBytes token, std::span<const size_t> states,
                                           size_t group_size, Scratch& sc, std::span<uint64_t> out) {
  if (out.size() < states.size()) invariant::fail_internal_invariant("observation words need one word per state");
  run_token(dfa, token, states, group_size, sc);
  for (size_t i = 0; i < states.size(); ++i) out[i] = slot_value(dfa, sc, i, token.size());
}

std::vector<uint64_t> token_signatures_for_states(const Dfa& dfa, std::span<const std::string_view> tokens,
                                                  std::span<const size_t> states, size_t group_size,
                                                  Scratch& scratch) {
  std::vector<uint64_t> out;
  out.reserve(tokens.size());
  for (auto t : tokens) out.push_back(token_signature(dfa, token_bytes(t), states, group_size, scratch));
  return out;
}

}  // namespace zorvane::terminal_dwa::equivalence::fast
