#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/analysis_dfa.hpp"

#include <algorithm>
#include <deque>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/module_hash.hpp"
#include "zorvane/util/fx_hash.hpp"

namespace zorvane::terminal_dwa::equivalence {

namespace fast {

const HashRandomState& hash_random_state() {
  static const HashRandomState state{0xdb1f585f479a6f62ull, 0x7ce6c8f2133de723ull, 0xd6fa4e06574bcf46ull,
                                     0xba6f1fde9293e238ull};
  return state;
}

namespace {

constexpr uint64_t kDfaColumnHashMultiplier = 0x517cc1b727220a95ull;

bool passes(std::optional<GroupFilter> filter, uint64_t g) {
  return !filter || (g < filter->size() && (*filter)[g]);
}

GroupList filtered(const std::vector<uint64_t>& ids, std::optional<GroupFilter> filter) {
  GroupList out;
  for (uint64_t g : ids) {
    if (passes(filter, g)) out.push_back(g);
  }
  return out;
}

uint64_t present_list_hash(const GroupList& ids) {
  ModuleHasher h;
  h.write(1);
  h.write(ids.size());
  for (uint64_t g : ids) h.write(g);
  return h.finish();
}

bool base_matches(const SharedVocabDfaBase& base, const TokenizerView& view, size_t n) {
  if (base.num_states() != n) return false;
  const size_t view_len = view.transitions ? view.transitions->size() : 0;
  if (base.transitions_len() > 0) {
    if (base.transitions_len() != view_len) return false;
    return base.transitions == view.transitions || *base.transitions == *view.transitions;
  }
  const SharedTable* by_state = base.transitions_by_state_class_cell.get();
  return by_state != nullptr && (*by_state)->size() == base.num_classes * n;
}

// Breadth-first marking over the present classes; returns the marked flags
// and their count.
template <class Step>
std::pair<std::vector<uint8_t>, size_t> mark_reachable(size_t n, std::span<const size_t> roots,
                                                       const std::vector<size_t>& present, Step step) {
  std::vector<uint8_t> marked(n, 0);
  size_t count = 0;
  std::deque<size_t> queue;
  for (size_t r : roots) {
    if (r >= n || marked[r]) continue;
    marked[r] = 1;
    ++count;
    queue.push_back(r);
    while (!queue.empty()) {
      const size_t s = queue.front();
      queue.pop_front();
      for (size_t c : present) {
        const uint32_t t = step(s, c);
        if (t == kNoTransition) continue;
        if (t >= n) continue;
        if (!marked[t]) {
          marked[t] = 1;
          ++count;
          queue.push_back(t);
        }
      }
    }
  }
  return {std::move(marked), count};
}

}  // namespace

uint64_t Dfa::completion_with_disallowed(size_t state, const lexer::BitSet* disallowed) const {
  if (disallowed == nullptr || disallowed->is_zero()) {
    return state < num_states ? completion[state] : dead_completion;
  }
  if (state >= num_states) return dead_completion;
  ModuleHasher inner;
  inner.write(1);
  size_t m = 0;
  for (uint64_t g : possible_future_group_ids[state]) m += disallowed->contains(g) ? 0 : 1;
  inner.write(m);
  for (uint64_t g : possible_future_group_ids[state]) {
    if (!disallowed->contains(g)) inner.write(g);
  }
  return hash_words({2, inner.finish()});
}

size_t dfa_num_groups(std::span<const FlatDfaState> states) {
  size_t n = 0;
  for (const auto& st : states) {
    for (uint64_t g : st.matched_groups) n = std::max<size_t>(n, g + 1);
    for (uint64_t g : st.future_groups) n = std::max<size_t>(n, g + 1);
  }
  return n;
}

Dfa build_dfa_with_group_filter(const TokenizerView& view, const DisallowedFollows& disallowed_follows,
                                const ByteClassMap* byte_classes, std::optional<GroupFilter> group_filter,
                                const util::OnceCell<SharedVocabDfaBase>* shared_base) {
  const size_t n = view.states.size();
  if (n > 0xFFFFFFFFull) invariant::fail_internal_invariant("DFA too large");
  const size_t view_len = view.transitions ? view.transitions->size() : 0;
  if (view_len < n * 256) invariant::fail_internal_invariant("flat view needs 256 transitions per state");
  const SharedVocabDfaBase* base = nullptr;
  if (shared_base != nullptr) base = &shared_base->get_or_init([&] { return SharedVocabDfaBase::build_from_dfa(view); });

  Dfa dfa;
  dfa.num_groups = dfa_num_groups(view.states);
  dfa.finalizers.reserve(n);
  dfa.possible_future_group_ids.reserve(n);
  dfa.dead_end.reserve(n);
  dfa.completion.reserve(n);
  for (const auto& st : view.states) {
    dfa.finalizers.push_back(filtered(st.matched_groups, group_filter));
    dfa.possible_future_group_ids.push_back(filtered(st.future_groups, group_filter));
    dfa.dead_end.push_back(dfa.possible_future_group_ids.back().empty() ? 1 : 0);
    dfa.completion.push_back(present_list_hash(dfa.possible_future_group_ids.back()));
  }

  if (base != nullptr && base_matches(*base, view, n)) {
    dfa.byte_class = byte_classes != nullptr ? *byte_classes : base->byte_class;
    dfa.transitions_by_class = base->transitions_by_class_arc();
    dfa.self_loops = base->self_loops;
    dfa.dead_completion = base->dead_completion;
  } else {
    const uint32_t* table = n == 0 ? nullptr : view.transitions->data();
    if (byte_classes != nullptr) {
      dfa.byte_class = *byte_classes;
    } else {
      std::array<uint64_t, 256> hashes{};
      for (size_t s = 0; s < n; ++s) {
        for (size_t b = 0; b < 256; ++b) hashes[b] = hashes[b] * kDfaColumnHashMultiplier + table[s * 256 + b];
      }
      static const std::vector<uint32_t> kNoRows;
      byte_classes_from_column_hashes(dfa.byte_class, n == 0 ? std::span<const uint32_t>(kNoRows)
                                                             : std::span<const uint32_t>(*view.transitions),
                                      n, hashes);
    }
    const size_t c = size_t{*std::max_element(dfa.byte_class.begin(), dfa.byte_class.end())} + 1;
    std::array<int, 256> rep;
    rep.fill(-1);
    for (size_t b = 256; b-- > 0;) rep[dfa.byte_class[b]] = static_cast<int>(b);
    std::vector<uint32_t> by_class(c * n, kNoTransition);
    std::vector<lexer::U8Set> loops(n);
    for (size_t s = 0; s < n; ++s) {
      for (size_t k = 0; k < c; ++k) {
        if (rep[k] >= 0) by_class[k * n + s] = table[s * 256 + static_cast<size_t>(rep[k])];
      }
      for (size_t b = 0; b < 256; ++b) {
        if (table[s * 256 + b] == s) loops[s].insert(static_cast<uint8_t>(b));
      }
    }
    dfa.transitions_by_class = std::make_shared<const std::vector<uint32_t>>(std::move(by_class));
    dfa.self_loops = std::make_shared<const std::vector<lexer::U8Set>>(std::move(loops));
    dfa.dead_completion = hash_words({0});
  }
  dfa.disallowed_follows = normalize_disallowed_follows(dfa.num_groups, disallowed_follows);
  dfa.start = view.start;
  dfa.num_states = n;
  return dfa;
}

std::optional<std::pair<TokenizerView, std::vector<size_t>>> compact_tokenizer_view_for_tokens(
    const TokenizerView& view, std::span<const std::string_view> tokens, std::span<const size_t> initial_states) {
  std::array<bool, 256> present_flag{};
  for (auto t : tokens) {
    for (char ch : t) present_flag[static_cast<uint8_t>(ch)] = true;
  }
  std::vector<size_t> present;
  for (size_t b = 0; b < 256; ++b) {
    if (present_flag[b]) present.push_back(b);
  }
  if (present.empty()) return std::nullopt;
  const size_t n = view.states.size();
  std::vector<size_t> roots;
  roots.push_back(view.start);
  roots.insert(roots.end(), initial_states.begin(), initial_states.end());
  const auto& table = *view.transitions;
  auto [marked, count] = mark_reachable(n, roots, present, [&](size_t s, size_t b) { return table[s * 256 + b]; });
  if (n == 0 || static_cast<double>(count) / static_cast<double>(n) > 0.85) return std::nullopt;
  std::vector<uint32_t> old_to_new(n, kNoTransition);
  std::vector<size_t> kept;
  for (size_t s = 0; s < n; ++s) {
    if (marked[s]) {
      old_to_new[s] = static_cast<uint32_t>(kept.size());
      kept.push_back(s);
    }
  }
  TokenizerView out;
  std::vector<uint32_t> rows(kept.size() * 256, kNoTransition);
  for (size_t j = 0; j < kept.size(); ++j) {
    out.states.push_back(view.states[kept[j]]);
    for (size_t b : present) {
      const uint32_t t = table[kept[j] * 256 + b];
      if (t != kNoTransition && t < n) rows[j * 256 + b] = old_to_new[t];
    }
  }
  out.transitions = std::make_shared<const std::vector<uint32_t>>(std::move(rows));
  out.start = view.start < n ? old_to_new[view.start] : kNoTransition;
  std::vector<size_t> mapped;
  for (size_t s : initial_states) mapped.push_back(s < n ? old_to_new[s] : kNoState);
  return std::make_pair(std::move(out), std::move(mapped));
}

std::optional<std::pair<Dfa, std::vector<size_t>>> compact_dfa_for_tokens(const Dfa& dfa,
                                                                           std::span<const std::string_view> tokens,
                                                                           std::span<const size_t> initial_states) {
  std::array<bool, 256> present_flag{};
  for (auto t : tokens) {
    for (char ch : t) present_flag[dfa.byte_class[static_cast<uint8_t>(ch)]] = true;
  }
  std::vector<size_t> present;
  for (size_t c = 0; c < 256; ++c) {
    if (present_flag[c]) present.push_back(c);
  }
  const size_t n = dfa.num_states;
  // The start state is a root too: every suffix of a token restarts there,
  // so dropping it (and the states it reaches) would relex suffixes from
  // whatever state took its number.
  std::vector<size_t> roots;
  roots.push_back(dfa.start);
  roots.insert(roots.end(), initial_states.begin(), initial_states.end());
  auto [marked, count] = mark_reachable(n, roots, present, [&](size_t s, size_t c) {
    const uint32_t t = dfa.step_class(s, c);
    if (t != kNoTransition && t >= n) invariant::fail_internal_invariant("compact DFA target outside the states");
    return t;
  });
  if (n == 0 || static_cast<double>(count) / static_cast<double>(n) > 0.85) return std::nullopt;
  std::vector<uint32_t> old_to_new(n, kNoTransition);
  std::vector<size_t> kept;
  for (size_t s = 0; s < n; ++s) {
    if (marked[s]) {
      old_to_new[s] = static_cast<uint32_t>(kept.size());
      kept.push_back(s);
    }
  }
  const size_t classes = dfa.num_classes();
  const size_t m = kept.size();
  Dfa out;
  std::vector<uint32_t> by_class(classes * m, kNoTransition);
  std::vector<lexer::U8Set> loops;
  for (size_t j = 0; j < m; ++j) {
    const size_t s = kept[j];
    for (size_t c = 0; c < classes; ++c) {
      const uint32_t t = dfa.step_class(s, c);
      if (t != kNoTransition && t < n) by_class[c * m + j] = old_to_new[t];
    }
    out.finalizers.push_back(dfa.finalizers[s]);
    out.possible_future_group_ids.push_back(dfa.possible_future_group_ids[s]);
    out.dead_end.push_back(dfa.dead_end[s]);
    out.completion.push_back(dfa.completion[s]);
    loops.push_back((*dfa.self_loops)[s]);
  }
  out.transitions_by_class = std::make_shared<const std::vector<uint32_t>>(std::move(by_class));
  out.self_loops = std::make_shared<const std::vector<lexer::U8Set>>(std::move(loops));
  out.disallowed_follows = dfa.disallowed_follows;
  out.byte_class = dfa.byte_class;
  out.num_groups = dfa.num_groups;
  out.dead_completion = dfa.dead_completion;
  out.num_states = m;
  out.start = dfa.start < n ? old_to_new[dfa.start] : 0;
  std::vector<size_t> mapped;
  for (size_t s : initial_states) mapped.push_back(s < n ? old_to_new[s] : kNoState);
  return std::make_pair(std::move(out), std::move(mapped));
}

}  // namespace fast

AnalysisDfaCacheKey AnalysisDfaCacheKey::for_analysis_view(const TokenizerView& view,
                                                           std::optional<GroupFilter> group_filter,
                                                           const DisallowedFollows& disallowed_follows) {
  AnalysisDfaCacheKey key;
  key.num_groups = fast::dfa_num_groups(view.states);
  key.group_mask_len = group_filter ? group_filter->size() : key.num_groups;
  key.group_mask.assign((key.group_mask_len + 63) / 64, 0);
  for (size_t i = 0; i < key.group_mask_len; ++i) {
    if (!group_filter || (*group_filter)[i]) key.group_mask[i / 64] |= uint64_t{1} << (i % 64);
  }
  key.disallowed_follows = normalize_disallowed_follows(key.num_groups, disallowed_follows);
  return key;
}

uint64_t AnalysisDfaCacheKey::hash() const {
  util::FxHasher h;
  for (uint64_t w : group_mask) h.add(w);
  h.add(group_mask_len);
  h.add(num_groups);
  for (const auto& row : disallowed_follows) h.add(row.hash());
  return h.finish();
}

std::shared_ptr<const fast::Dfa> SharedVocabAnalysisDfaCache::get_or_init(const AnalysisDfaCacheKey& key,
                                                                          const std::function<fast::Dfa()>& build) {
  std::shared_ptr<Cell> cell;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = cells_[key];
    if (!slot) slot = std::make_shared<Cell>();
    cell = slot;
  }
  // Built outside the map lock: other keys are not held up, equal keys wait
  // on the cell for the one build.
  return cell->get_or_init([&] { return std::make_shared<const fast::Dfa>(build()); });
}

size_t SharedVocabAnalysisDfaCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cells_.size();
}

}  // namespace zorvane::terminal_dwa::equivalence
