#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state/fast/token_state_equivalence.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <unordered_map>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::state::fast {

// ---- Environment switches ----

bool state_equiv_early_stop_from_env() {
  const auto v = util::env_get("STATE_EQUIV_EARLY_STOP");
  if (!v) return false;
  if (*v == "1") return true;
  if (v->size() != 4) return false;
  std::string lower = *v;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "true";
}

size_t discovery_sample_size(size_t tokens, size_t states) {
  const auto v = util::env_get("STATE_EQUIV_DISCOVERY_SAMPLE_SIZE");
  if (!v) return states >= 512 && tokens >= 4096 ? 125 : 0;
  return static_cast<size_t>(util::parse_u64(*v).value_or(0));
}

size_t synth_vocab_cert_batch_size_from_env() {
  return static_cast<size_t>(util::switches::synth_vocab_cert_batch_size());
}

std::vector<std::pair<size_t, size_t>> build_contiguous_batches(size_t tokens, size_t batch_size) {
  batch_size = std::max<size_t>(batch_size, 1);
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t k = 0; k * batch_size < tokens; ++k) {
    out.emplace_back(k * batch_size, std::min((k + 1) * batch_size, tokens));
  }
  return out;
}

std::vector<size_t> build_discovery_sample(std::span<const size_t> lengths, size_t s) {
  const size_t t = lengths.size();
  std::vector<size_t> out;
  for (size_t i = 0; i < s; ++i) {
    const size_t lo = i * t / s;
    const size_t hi = std::max((i + 1) * t / s, lo + 1);
    if (lo >= hi || hi > t) invariant::fail_internal_invariant("nonempty discovery stratum");
    size_t best = lo;
    for (size_t p = lo + 1; p < hi; ++p) {
      if (lengths[p] >= lengths[best]) best = p;
    }
    out.push_back(best);
  }
  return out;
}

std::set<std::set<uint64_t>> mapping_to_equivalence_classes(std::span<const uint64_t> states,
                                                            std::span<const uint64_t> mapping) {
  std::map<uint64_t, std::set<uint64_t>> by_rep;
  for (size_t i = 0; i < mapping.size() && i < states.size(); ++i) by_rep[mapping[i]].insert(states[i]);
  std::set<std::set<uint64_t>> out;
  for (auto& [rep, members] : by_rep) out.insert(std::move(members));
  return out;
}

namespace {

struct SortedToken {
  TokenView bytes;
  u128 id_hash = 0;
};

// One work item (the discovery sample or a batch) prepared for hashing.
struct PreparedItem {
  std::vector<size_t> positions;  // sorted positions, ascending
  std::vector<uint32_t> common_prefix;
  std::vector<u128> prefix_sums;  // positions.size() + 1
  size_t empty_count = 0;
  struct Bucket {
    uint8_t byte;
    size_t start, end;
  };
  std::vector<Bucket> buckets;
};

PreparedItem prepare_item(std::vector<size_t> positions, const std::vector<SortedToken>& sorted) {
  PreparedItem item;
  item.positions = std::move(positions);
  const size_t m = item.positions.size();
  item.common_prefix.assign(m, 0);
  item.prefix_sums.assign(m + 1, 0);
  for (size_t j = 0; j < m; ++j) {
    const TokenView cur = sorted[item.positions[j]].bytes;
    if (j > 0) {
      const TokenView prev = sorted[item.positions[j - 1]].bytes;
      uint32_t c = 0;
      while (c < cur.size() && c < prev.size() && cur[c] == prev[c]) ++c;
      item.common_prefix[j] = c;
    }
    item.prefix_sums[j + 1] = item.prefix_sums[j] + sorted[item.positions[j]].id_hash;
    if (cur.empty()) item.empty_count = j + 1;
  }
  for (size_t j = item.empty_count; j < m;) {
    const uint8_t b = sorted[item.positions[j]].bytes[0];
    size_t end = j + 1;
    while (end < m && sorted[item.positions[end]].bytes[0] == b) ++end;
    item.buckets.push_back({b, j, end});
    j = end;
  }
  return item;
}

struct Analysis {
  const FlatDfa& flat;
  TransitionSource source;
  std::vector<std::vector<uint64_t>> finalizers, futures;
  std::vector<bool> alive;
  uint64_t n_groups = 0;
  FollowContextTable contexts;
  std::vector<std::vector<u128>> future_hashes;
  std::vector<SortedToken> sorted;
  // [unique reset][sorted position]
  std::vector<std::vector<std::optional<TokenSuffixHashes>>> suffix;
  u128 dead_hash = 0;
  std::vector<u128> quiet_end;
  bool initial_finalizers = false;

  u128 hash_state(uint32_t q, uint32_t reset_index, const PreparedItem& item, StateBatchScratch& scratch) const;
};

u128 Analysis::hash_state(uint32_t q, uint32_t reset_index, const PreparedItem& item,
                          StateBatchScratch& scratch) const {
  bool init_fin = false;
  if (initial_finalizers) {
    for (uint64_t g : finalizers[q]) init_fin |= g < n_groups;
  }
  u128 sum = 0;
  auto walk_range = [&](size_t start, size_t end) {
    PositionMap& pm = scratch.positions;
    pm.reset();
    scratch.frames.clear();
    scratch.undo.clear();
    if (initial_finalizers && n_groups > 0) {
      for (uint64_t g : finalizers[q]) {
        if (g < n_groups) pm.set(g, 0);
      }
    }
    scratch.frames.push_back(WalkFrame{false, 0, static_cast<int32_t>(q)});
    for (size_t j = start; j < end; ++j) {
      const size_t pos = item.positions[j];
      const TokenView tok = sorted[pos].bytes;
      const auto len = static_cast<uint32_t>(tok.size());
      const uint32_t c = j == start ? 0 : item.common_prefix[j];
      const size_t d = std::min<size_t>(c, scratch.frames.size() - 1);
      scratch.frames.resize(d + 1);
      while (scratch.undo.size() > scratch.frames[d].undo_mark) {
        pm.restore(scratch.undo.back().group, scratch.undo.back().previous);
        scratch.undo.pop_back();
      }
      bool live = !scratch.frames[d].dead;
      uint32_t end_state = live ? static_cast<uint32_t>(scratch.frames[d].state) : 0;
      if (live) {
        for (size_t k = d; k < len; ++k) {
          const uint32_t t = source.target(end_state, tok[k]);
          if (t == 0xFFFFFFFFu) {
            scratch.frames.push_back(WalkFrame{true, static_cast<uint32_t>(scratch.undo.size()), -1});
            live = false;
            break;
          }
          end_state = t;
          for (uint64_t g : finalizers[t]) {
            if (g >= n_groups) continue;
            const auto p = static_cast<int32_t>(k + 1);
            if (pm.positions[g] == p) continue;
            scratch.undo.push_back(UndoEntry{static_cast<uint32_t>(g), pm.set(g, p)});
          }
          scratch.frames.push_back(
              WalkFrame{false, static_cast<uint32_t>(scratch.undo.size()), static_cast<int32_t>(t)});
        }
      }
      u128 h;
      if (pm.any()) {
        const auto& sfx = suffix[reset_index][pos];
        h = hash_trellis_node_from_positions(live, end_state, pm, len, future_hashes[0], contexts,
                                             sfx ? &*sfx : nullptr);
      } else {
        h = live ? quiet_end[end_state] : dead_hash;
      }
      sum += h * sorted[pos].id_hash;
    }
  };
  if (item.empty_count > 0) walk_range(0, item.empty_count);
  for (const auto& bucket : item.buckets) {
    if (init_fin || source.target(q, bucket.byte) != 0xFFFFFFFFu) {
      walk_range(bucket.start, bucket.end);
    } else {
      sum += dead_hash * (item.prefix_sums[bucket.end] - item.prefix_sums[bucket.start]);
    }
  }
  return sum;
}

bool base_fits(const SharedVocabDfaBase& base, const FlatDfa& flat) {
  if (base.num_states() != flat.num_states()) return false;
  const auto& trans = flat.transitions;
  if (base.transitions_len() > 0) {
    return base.transitions == trans ||
           (trans && base.transitions->size() == trans->size() && *base.transitions == *trans);
  }
  const auto* table = base.transitions_by_state_class_cell.get();
  return table != nullptr && (*table)->size() == base.num_classes * base.num_states();
}

}  // namespace

std::vector<uint64_t> find_state_equivalence_classes_token_based(const FlatDfa& flat,
                                                                 std::span<const TokenView> tokens,
                                                                 std::span<const uint64_t> states,
                                                                 const TokenEquivalenceOptions& options) {
  if (states.empty()) return {};
  const uint32_t n_flat = flat.num_states();
  for (uint64_t s : states) {
    if (s >= n_flat) invariant::fail_internal_invariant("analysed state outside the flat DFA");
  }
  Analysis a{flat, {}, {}, {}, {}, 0, {}, {}, {}, {}, 0, {}, options.initial_finalizers};

  // 1. Transition source.
  static const std::array<uint8_t, 256> kIdentity = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>(b);
    return t;
  }();
  std::vector<uint32_t> own_table;
  std::array<uint8_t, 256> own_classes{};
  if (options.shared_base != nullptr && base_fits(*options.shared_base, flat)) {
    a.source = {options.shared_base->transitions_by_state_class().data(),
                options.shared_base->num_classes, options.shared_base->byte_class.data()};
  } else if (!options.raw_transitions && n_flat >= 16000) {
    const auto& trans = *flat.transitions;
    std::array<uint64_t, 256> hashes{};
    for (size_t s = 0; s < n_flat; ++s) {
      for (size_t b = 0; b < 256; ++b) hashes[b] = hashes[b] * 0x517CC1B727220A95ull + trans[s * 256 + b];
    }
    equivalence::byte_classes_from_column_hashes(own_classes, trans, n_flat, hashes);
    const size_t classes = size_t{*std::max_element(own_classes.begin(), own_classes.end())} + 1;
    own_table.assign(size_t{n_flat} * classes, 0xFFFFFFFFu);
    for (size_t s = 0; s < n_flat; ++s) {
      for (size_t b = 0; b < 256; ++b) own_table[s * classes + own_classes[b]] = trans[s * 256 + b];
    }
    a.source = {own_table.data(), classes, own_classes.data()};
  } else {
    a.source = {flat.transitions->data(), 256, kIdentity.data()};
  }

  // 2. Per-state lists.
  uint64_t groups = 0;
  a.finalizers.reserve(n_flat);
  a.futures.reserve(n_flat);
  for (const auto& st : flat.states) {
    for (uint64_t g : st.matched_groups) groups = std::max(groups, g + 1);
    for (uint64_t g : st.future_groups) groups = std::max(groups, g + 1);
    a.finalizers.push_back(st.matched_groups);
    a.futures.push_back(st.future_groups);
    a.alive.push_back(!st.future_groups.empty());
  }
  a.n_groups = std::max(groups, options.follow_rows.num_groups_hint());

  // 3. Follow contexts.
  a.contexts = FollowContextTable::new_(a.n_groups, options.follow_rows);
  a.future_hashes = build_future_group_hashes_by_context(a.contexts, a.futures);

  // 4. Token order.
  const size_t t_count = tokens.size();
  std::vector<size_t> order(t_count);
  std::iota(order.begin(), order.end(), size_t{0});
  tbb::parallel_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const auto c = std::lexicographical_compare_three_way(tokens[x].begin(), tokens[x].end(), tokens[y].begin(),
                                                          tokens[y].end());
    return c != 0 ? c < 0 : x < y;
  });
  a.sorted.resize(t_count);
  for (size_t p = 0; p < t_count; ++p) a.sorted[p] = SortedToken{tokens[order[p]], token_id_hash(order[p])};

  // 5. Early stop: read as specified; the test it drives can only succeed
  // after the last item, so it never changes the result and is not run.
  if (options.early_stop == EarlyStop::FromEnv) (void)state_equiv_early_stop_from_env();

  // 6, 7. Batches, active tokens, discovery sample.
  std::vector<std::pair<size_t, size_t>> batches;
  if (t_count > 0) {
    batches = build_contiguous_batches(t_count, options.batch_size ? std::max<size_t>(*options.batch_size, 1) : 250);
  }
  std::vector<bool> active(t_count, false);
  std::vector<size_t> sample;
  if (options.batch_limit) {
    for (size_t k = 0; k < batches.size() && k < *options.batch_limit; ++k) {
      for (size_t p = batches[k].first; p < batches[k].second; ++p) active[p] = true;
    }
  } else {
    active.assign(t_count, true);
    const size_t s = discovery_sample_size(t_count, states.size());
    if (s > 0 && s < t_count) {
      std::vector<size_t> lengths(t_count);
      for (size_t p = 0; p < t_count; ++p) lengths[p] = a.sorted[p].bytes.size();
      sample = build_discovery_sample(lengths, s);
    }
  }

  // 8. Reset states.
  std::vector<uint32_t> unique_resets;
  std::vector<uint32_t> reset_index(states.size());
  {
    std::unordered_map<uint32_t, uint32_t> seen;
    for (size_t i = 0; i < states.size(); ++i) {
      uint64_t r = flat.start;
      if (options.reset_states && i < options.reset_states->size()) r = (*options.reset_states)[i];
      if (r >= n_flat) invariant::fail_internal_invariant("invalid scanner reset state");
      auto [it, inserted] = seen.emplace(static_cast<uint32_t>(r), static_cast<uint32_t>(unique_resets.size()));
      if (inserted) unique_resets.push_back(static_cast<uint32_t>(r));
      reset_index[i] = it->second;
    }
  }

  // 9. Suffix hashes per unique reset state and active token.
  a.suffix.assign(unique_resets.size(), std::vector<std::optional<TokenSuffixHashes>>(t_count));
  for (size_t r = 0; r < unique_resets.size(); ++r) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, t_count), [&](const tbb::blocked_range<size_t>& range) {
      PositionMap scratch(a.n_groups);
      for (size_t p = range.begin(); p < range.end(); ++p) {
        if (!active[p]) continue;
        a.suffix[r][p] = build_token_suffix_hashes_fused(a.sorted[p].bytes, unique_resets[r], a.source, a.finalizers,
                                                         a.alive, scratch, a.contexts, a.future_hashes);
      }
    });
  }

  // 10. Fixed hashes.
  {
    PositionMap empty(0);
    a.dead_hash = hash_trellis_node_from_positions(false, 0, empty, 0, a.future_hashes[0], a.contexts, nullptr);
    a.quiet_end.resize(n_flat);
    for (uint32_t s = 0; s < n_flat; ++s) {
      a.quiet_end[s] = hash_trellis_node_from_positions(true, s, empty, 0, a.future_hashes[0], a.contexts, nullptr);
    }
  }

  // 11-14. Refinement loop.
  const size_t n = states.size();
  std::vector<uint64_t> class_of(n, 0);
  std::vector<uint64_t> members(1, n);
  std::vector<uint32_t> work(n);
  std::iota(work.begin(), work.end(), 0u);
  StateBatchScratchPool pool;

  std::vector<std::vector<size_t>> items;
  if (!sample.empty()) items.push_back(sample);
  const size_t sample_items = items.size();
  for (const auto& [lo, hi] : batches) {
    std::vector<size_t> positions(hi - lo);
    std::iota(positions.begin(), positions.end(), lo);
    items.push_back(std::move(positions));
  }
  size_t batches_done = 0;
  for (size_t it = 0; it < items.size(); ++it) {
    if (work.empty()) break;
    if (it >= sample_items) {
      if (options.batch_limit && batches_done >= *options.batch_limit) break;
      ++batches_done;
    }
    if (items[it].empty()) continue;
    const PreparedItem item = prepare_item(items[it], a.sorted);
    std::vector<u128> hashes(work.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, work.size()), [&](const tbb::blocked_range<size_t>& range) {
      StateBatchScratchLease lease = pool.checkout(a.n_groups);
      StateBatchScratch& scratch = lease.get();
      for (size_t j = range.begin(); j < range.end(); ++j) {
        const uint32_t i = work[j];
        hashes[j] = a.hash_state(static_cast<uint32_t>(states[i]), reset_index[i], item, scratch);
      }
    });

    // Refine: states stay together when in one class with equal hashes.
    struct PairHash {
      size_t operator()(const std::pair<uint64_t, u128>& p) const {
        return std::hash<uint64_t>()(p.first) ^ std::hash<uint64_t>()(static_cast<uint64_t>(p.second)) ^
               (std::hash<uint64_t>()(static_cast<uint64_t>(p.second >> 64)) << 1);
      }
    };
    std::unordered_map<std::pair<uint64_t, u128>, uint64_t, PairHash> assigned;
    if (work.size() == n) {
      uint64_t next = 0;
      for (size_t j = 0; j < work.size(); ++j) {
        auto [e, inserted] = assigned.emplace(std::make_pair(class_of[work[j]], hashes[j]), next);
        if (inserted) ++next;
        class_of[work[j]] = e->second;
      }
      members.assign(next, 0);
    } else {
      std::unordered_map<uint64_t, bool> first_taken;
      for (size_t j = 0; j < work.size(); ++j) {
        const uint64_t old = class_of[work[j]];
        auto key = std::make_pair(old, hashes[j]);
        auto e = assigned.find(key);
        if (e == assigned.end()) {
          uint64_t id;
          if (!first_taken[old]) {
            first_taken[old] = true;
            id = old;
          } else {
            id = members.size();
            members.push_back(0);
          }
          e = assigned.emplace(key, id).first;
        }
        class_of[work[j]] = e->second;
      }
      for (const auto& [key, id] : assigned) members[key.first] = 0, members[id] = 0;
    }
    for (uint32_t i : work) ++members[class_of[i]];
    std::vector<uint32_t> next_work;
    for (uint32_t i : work) {
      if (members[class_of[i]] >= 2) next_work.push_back(i);
    }
    work = std::move(next_work);
  }

  // 15. Representatives: the first member in analysed order.
  std::unordered_map<uint64_t, uint64_t> rep;
  std::vector<uint64_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    auto [e, inserted] = rep.emplace(class_of[i], states[i]);
    out[i] = e->second;
  }
  return out;
}

namespace {

TokenEquivalenceOptions dense_options(const std::vector<BitSet>* disallowed, const SharedVocabDfaBase* base,
                                      bool initial_finalizers) {
  TokenEquivalenceOptions o;
  o.follow_rows = FollowRows::dense(disallowed);
  o.shared_base = base;
  o.initial_finalizers = initial_finalizers;
  return o;
}

}  // namespace

std::vector<uint64_t> find_state_equivalence_classes_with_disallowed_and_shared_base(
    const FlatDfa& flat, std::span<const TokenView> tokens, std::span<const uint64_t> states,
    const std::vector<BitSet>* disallowed, const SharedVocabDfaBase* shared_base) {
  if (states.empty()) return {};
  return find_state_equivalence_classes_token_based(flat, tokens, states,
                                                    dense_options(disallowed, shared_base, false));
}

std::vector<uint64_t> find_state_equivalence_classes_with_disallowed_and_shared_base_with_initial_finalizers(
    const FlatDfa& flat, std::span<const TokenView> tokens, std::span<const uint64_t> states,
    const std::vector<BitSet>* disallowed, const SharedVocabDfaBase* shared_base) {
  if (states.empty()) return {};
  return find_state_equivalence_classes_token_based(flat, tokens, states,
                                                    dense_options(disallowed, shared_base, true));
}

std::vector<uint64_t> find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base(
    const FlatDfa& flat, std::span<const TokenView> tokens, std::span<const uint64_t> states,
    const std::vector<BitSet>* disallowed, std::optional<size_t> batch_limit, std::optional<size_t> batch_size,
    EarlyStop early_stop, const SharedVocabDfaBase* shared_base) {
  if (states.empty()) return {};
  TokenEquivalenceOptions o = dense_options(disallowed, shared_base, false);
  o.batch_limit = batch_limit;
  o.batch_size = batch_size;
  o.early_stop = early_stop;
  o.representative_confirmation = true;
  return find_state_equivalence_classes_token_based(flat, tokens, states, o);
}

std::vector<uint64_t>
find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base_with_initial_finalizers(
    const FlatDfa& flat, std::span<const TokenView> tokens, std::span<const uint64_t> states,
    const std::vector<BitSet>* disallowed, std::optional<size_t> batch_limit, std::optional<size_t> batch_size,
    EarlyStop early_stop, const SharedVocabDfaBase* shared_base) {
  if (states.empty()) return {};
  TokenEquivalenceOptions o = dense_options(disallowed, shared_base, true);
  o.batch_limit = batch_limit;
  o.batch_size = batch_size;
  o.early_stop = early_stop;
  o.representative_confirmation = true;
  return find_state_equivalence_classes_token_based(flat, tokens, states, o);
}

std::vector<uint64_t> find_state_equivalence_classes_with_sparse_disallowed_and_raw_transitions_with_initial_finalizers(
    const FlatDfa& flat, std::span<const TokenView> tokens, std::span<const uint64_t> states,
    const std::map<uint32_t, BitSet>& disallowed) {
  if (states.empty()) return {};
  TokenEquivalenceOptions o;
  o.follow_rows = FollowRows::sparse(&disallowed);
  o.raw_transitions = true;
  o.initial_finalizers = true;
  return find_state_equivalence_classes_token_based(flat, tokens, states, o);
}

std::vector<uint64_t> find_state_equivalence_classes_with_state_resets(
    const FlatDfa& flat, std::span<const TokenView> tokens, std::span<const uint64_t> states,
    const std::vector<BitSet>* disallowed, std::span<const uint64_t> reset_states, bool initial_finalizers) {
  if (reset_states.size() != states.size()) {
    invariant::fail_internal_invariant("one scanner reset state is required per analyzed state");
  }
  if (states.empty()) return {};
  TokenEquivalenceOptions o = dense_options(disallowed, nullptr, initial_finalizers);
  o.batch_size = synth_vocab_cert_batch_size_from_env();
  o.reset_states = reset_states;
  return find_state_equivalence_classes_token_based(flat, tokens, states, o);
}

}  // namespace zorvane::terminal_dwa::state::fast
