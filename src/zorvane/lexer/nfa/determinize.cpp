// Subset construction of the lexer NFA over byte classes.
//
// Epsilon closures are computed once per state (post-order, so successors'
// closures merge whole) and cut to relevant states (those with transitions
// or finalizers); every subset is a union of such closures. Subsets are
// interned by their order-independent hash; one scratch set per class
// collects the targets of the subset being expanded.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/nfa/determinize.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {
namespace {

std::atomic<size_t> g_subset_state_budget{0};

size_t subset_state_budget() {
  size_t b = g_subset_state_budget.load(std::memory_order_relaxed);
  return b == 0 ? kMaxSubsetDfaStates : b;
}

using Clock = std::chrono::steady_clock;


void validate_nfa(const NFA& nfa) {
  const size_t n = nfa.states.size();
  ZORVANE_ASSERT(nfa.start < n, "index out of range: lexer NFA start {} (len {})", nfa.start, n);
  ZORVANE_ASSERT(n < 0xFFFFFFFFull, "lexer NFA has too many states: {}", n);
  for (size_t s = 0; s < n; ++s) {
    for (const auto& tr : nfa.states[s].transitions) {
      ZORVANE_ASSERT(tr.second < n, "index out of range: transition target {} of state {} (len {})",
                     tr.second, s, n);
    }
    for (uint32_t t : nfa.states[s].epsilon_targets) {
      ZORVANE_ASSERT(t < n, "index out of range: epsilon target {} of state {} (len {})", t, s, n);
    }
  }
}

uint64_t group_count_of(std::span<const NFAState> states) {
  uint64_t g = 0;
  for (const NFAState& st : states) {
    if (!st.finalizers.empty()) g = std::max<uint64_t>(g, uint64_t{*st.finalizers.rbegin()} + 1);
  }
  return g;
}

bool is_direct_road(std::span<const NFAState> states) {
  for (const NFAState& st : states) {
    if (!st.epsilon_targets.empty()) return false;
    U8Set seen;
    for (const auto& [label, t] : st.transitions) {
      if (label.intersects(seen)) return false;
      seen.union_with(label);
    }
  }
  return true;
}

// A subset handle hashes and compares as its contents; the map also accepts
// the reusable collection buffer as a key, so a lookup builds nothing.
using SubsetPtr = std::shared_ptr<const CompressedStateSet>;
struct SubsetHash {
  using is_transparent = void;
  size_t operator()(const SubsetPtr& p) const { return static_cast<size_t>(p->hash()); }
  size_t operator()(const CompressedStateSetBuffer& b) const {
    return static_cast<size_t>(b.hash());
  }
};
struct SubsetEq {
  using is_transparent = void;
  bool operator()(const SubsetPtr& a, const SubsetPtr& b) const { return *a == *b; }
  bool operator()(const CompressedStateSetBuffer& a, const SubsetPtr& b) const {
    return a.equals(*b);
  }
  bool operator()(const SubsetPtr& a, const CompressedStateSetBuffer& b) const {
    return b.equals(*a);
  }
};

// Timers that cost nothing when profiling is off.
class Stopwatch {
 public:
  explicit Stopwatch(bool on) : on_(on) {
    if (on_) start_ = Clock::now();
  }
  double ms() const { return on_ ? util::elapsed_ms(start_) : 0.0; }

 private:
  bool on_;
  Clock::time_point start_{};
};

struct DetailCounters {
  uint64_t subset_members = 0;
  uint64_t max_subset_members = 0;
  uint64_t used_classes = 0;
  uint64_t target_members = 0;
  uint64_t max_target_members = 0;
  uint64_t target_words = 0;
  uint64_t max_target_words = 0;
  double reachable_ms = 0, classes_ms = 0, remap_ms = 0, compact_ms = 0, closure_ms = 0;
  double collect_ms = 0, compress_ms = 0, lookup_ms = 0, metadata_ms = 0, transition_ms = 0;
  double loop_ms = 0;
};

// The epsilon closure of every state, cut to relevant states, flat: the
// closure of s is pairs[offsets[s] .. offsets[s + 1]) in canonical pair form.
struct ClosedStateTargets {
  std::vector<uint32_t> offsets;
  std::vector<StateWord> pairs;

  std::span<const StateWord> slice(uint32_t s) const {
    return std::span<const StateWord>(pairs.data() + offsets[s], offsets[s + 1] - offsets[s]);
  }
};

uint64_t members_of(std::span<const StateWord> pairs) {
  uint64_t m = 0;
  for (const StateWord& p : pairs) m += static_cast<uint64_t>(std::popcount(p.bits));
  return m;
}

void set_bit(std::vector<uint64_t>& bits, uint32_t s) { bits[s / 64] |= uint64_t{1} << (s % 64); }
bool has_bit(const std::vector<uint64_t>& bits, uint32_t s) {
  return (bits[s / 64] >> (s % 64)) & 1;
}

// The byte classes: the full byte set refined by every distinct label, in
// state and list order, so that class numbers do not depend on hashing.
struct ByteClasses {
  ByteClassTable bytes;                 // per class, its bytes ascending
  std::array<uint8_t, 256> class_of{};  // per byte, its class
};

ByteClasses refine_byte_classes(std::span<const NFAState> states) {
  std::vector<U8Set> classes{U8Set::full()};
  absl::flat_hash_set<U8Set> seen;
  for (const NFAState& st : states) {
    for (const auto& [label, t] : st.transitions) {
      if (seen.insert(label).second) classes = refine_u8_partitions(std::move(classes), label);
    }
  }
  ByteClasses out;
  number_byte_blocks(classes, out.class_of, out.bytes);
  return out;
}

// The NFA's byte transitions with each label as a set of classes, by source
// state: transition i of state s sits at offsets[s] <= i < offsets[s + 1].
struct ClassTransitions {
  std::vector<uint32_t> offsets;
  std::vector<U8Set> masks;
  std::vector<uint32_t> targets;
  std::vector<uint64_t> has_transitions;  // bit s: state s has a byte transition
};

ClassTransitions remap_labels_to_classes(std::span<const NFAState> states,
                                         const std::array<uint8_t, 256>& class_of) {
  const uint32_t n = static_cast<uint32_t>(states.size());
  ClassTransitions out;
  out.has_transitions.assign((static_cast<size_t>(n) + 63) / 64, 0);
  out.offsets.reserve(static_cast<size_t>(n) + 1);
  out.offsets.push_back(0);
  absl::flat_hash_map<U8Set, U8Set> class_mask_of;
  for (uint32_t s = 0; s < n; ++s) {
    const NFAState& st = states[s];
    if (!st.transitions.empty()) set_bit(out.has_transitions, s);
    for (const auto& [label, t] : st.transitions) {
      auto [it, inserted] = class_mask_of.try_emplace(label);
      if (inserted) {
        for (uint8_t b : label) it->second.insert(class_of[b]);
      }
      out.masks.push_back(it->second);
      out.targets.push_back(t);
    }
    out.offsets.push_back(static_cast<uint32_t>(out.targets.size()));
  }
  return out;
}

// Every state's epsilon targets in one flat table.
EpsilonTable flatten_epsilon_edges(std::span<const NFAState> states) {
  EpsilonTable eps;
  eps.offsets.reserve(states.size() + 1);
  eps.offsets.push_back(0);
  for (const NFAState& st : states) {
    eps.targets.insert(eps.targets.end(), st.epsilon_targets.begin(), st.epsilon_targets.end());
    eps.offsets.push_back(static_cast<uint32_t>(eps.targets.size()));
  }
  return eps;
}

// The epsilon closure of every state, keeping only relevant states (those
// with byte transitions or finalizers): nothing else can change a subset's
// successors or metadata. States are closed in post-order so a successor's
// finished closure is merged whole instead of walked again.
ClosedStateTargets close_over_relevant_states(std::span<const NFAState> states,
                                              const EpsilonTable& eps) {
  const uint32_t n = static_cast<uint32_t>(states.size());
  std::vector<uint32_t> eps_count(n, 0);
  for (uint32_t s = 0; s < n; ++s) eps_count[s] = eps.offsets[s + 1] - eps.offsets[s];
  std::vector<uint64_t> relevant((static_cast<size_t>(n) + 63) / 64, 0);
  for (uint32_t s = 0; s < n; ++s) {
    if (!states[s].transitions.empty() || !states[s].finalizers.empty()) set_bit(relevant, s);
  }
  std::vector<uint8_t> visited(n, 0);
  std::vector<uint32_t> order;
  for (uint32_t s = 0; s < n; ++s) {
    if (eps_count[s] != 0) dfs_selective_post_order(s, eps, eps_count, visited, order);
  }
  std::vector<std::optional<CompressedStateSet>> cache(n);
  size_t closure_pairs = 0;
  SparseStateSet scratch(n);
  std::vector<uint32_t> stack;
  for (uint32_t s : order) {
    scratch.clear();
    scratch.set(s);
    stack.push_back(s);
    while (!stack.empty()) {
      const uint32_t u = stack.back();
      stack.pop_back();
      for (uint32_t i = eps.offsets[u]; i < eps.offsets[u + 1]; ++i) {
        const uint32_t t = eps.targets[i];
        if (scratch.contains(t)) continue;
        scratch.set(t);
        if (cache[t]) {
          scratch.or_words(cache[t]->pairs());
        } else if (eps_count[t] != 0) {
          stack.push_back(t);
        }
      }
    }
    cache[s] = CompressedStateSet::from_sparse_masked(scratch, relevant);
    // The closures are kept twice (cache and flat table); bound them like
    // the subsets, which also keeps the flat table's u32 offsets exact.
    closure_pairs += cache[s]->pairs().size();
    if (closure_pairs > kMaxSubsetPairs) [[unlikely]] {
      invariant::fail_compilation_resource_limit(
          fmt::format("subset construction exceeds {} state-set words", kMaxSubsetPairs));
    }
  }
  ClosedStateTargets out;
  out.offsets.reserve(static_cast<size_t>(n) + 1);
  out.offsets.push_back(0);
  for (uint32_t s = 0; s < n; ++s) {
    if (cache[s]) {
      auto pairs = cache[s]->pairs();
      out.pairs.insert(out.pairs.end(), pairs.begin(), pairs.end());
    } else if (has_bit(relevant, s)) {
      out.pairs.push_back({s / 64, uint64_t{1} << (s % 64)});
    }
    out.offsets.push_back(static_cast<uint32_t>(out.pairs.size()));
  }
  return out;
}

// With exactly one group, subset metadata is read from two state bitmaps:
// bit s of `final` when state s has a finalizer, of `future` when it reaches
// group 0. Null pointers for any other group count.
struct SingleGroupMasks {
  bool present = false;
  std::vector<uint64_t> final, future;
  const std::vector<uint64_t>* final_ptr() const { return present ? &final : nullptr; }
  const std::vector<uint64_t>* future_ptr() const { return present ? &future : nullptr; }
};

SingleGroupMasks single_group_masks(std::span<const NFAState> states, uint64_t g,
                                    std::span<const BitSet> reachable) {
  SingleGroupMasks out;
  if (g != 1) return out;
  const uint32_t n = static_cast<uint32_t>(states.size());
  const size_t words = (static_cast<size_t>(n) + 63) / 64;
  out.present = true;
  out.final.assign(words, 0);
  out.future.assign(words, 0);
  for (uint32_t s = 0; s < n; ++s) {
    if (!states[s].finalizers.empty()) set_bit(out.final, s);
    if (reachable[s].contains(0)) set_bit(out.future, s);
  }
  return out;
}

// Per class, the union of the closed targets reached from the subset being
// expanded; only classes that were reached are cleared again.
class ClassTargetScratch {
 public:
  ClassTargetScratch(size_t classes, uint32_t states) : used_(classes, 0) {
    sets_.reserve(classes);
    for (size_t k = 0; k < classes; ++k) sets_.emplace_back(states);
  }
  void add(uint8_t c, std::span<const StateWord> closure) {
    if (!used_[c]) {
      used_[c] = 1;
      used_list_.push_back(c);
    }
    sets_[c].or_words(closure);
  }
  std::span<const uint8_t> used() const { return used_list_; }
  const SparseStateSet& targets(uint8_t c) const { return sets_[c]; }
  void clear() {
    for (uint8_t c : used_list_) {
      used_[c] = 0;
      sets_[c].clear();
    }
    used_list_.clear();
  }

 private:
  std::vector<SparseStateSet> sets_;
  std::vector<uint8_t> used_;
  std::vector<uint8_t> used_list_;
};

// The subsets found so far, one DFA state each, interned by content, and the
// worklist of those not yet expanded (last in, first out).
class SubsetStates {
 public:
  SubsetStates(DFA& dfa, std::span<const NFAState> states, uint64_t g,
               std::span<const BitSet> reachable, const SingleGroupMasks& masks)
      : dfa_(dfa), states_(states), g_(g), reachable_(reachable), masks_(masks) {
    ids_.reserve(states.size());
  }

  // The start subset becomes DFA state 0.
  void add_start(std::span<const StateWord> pairs) {
    auto set = std::make_shared<const CompressedStateSet>(
        std::vector<StateWord>(pairs.begin(), pairs.end()));
    set_metadata(0, *set);
    held_pairs_ = set->pairs().size();
    ids_.emplace(set, 0u);
    subsets_.push_back(std::move(set));
    worklist_.push_back(0);
  }

  std::optional<uint32_t> next() {
    if (worklist_.empty()) return std::nullopt;
    const uint32_t d = worklist_.back();
    worklist_.pop_back();
    return d;
  }
  const SubsetPtr& subset(uint32_t d) const { return subsets_[d]; }

  // The DFA state of the subset held in `buffer`; a new subset gets a new
  // state (with its metadata) and is queued. Fails with a resource limit past
  // the state or state-set budget.
  uint32_t intern(const CompressedStateSetBuffer& buffer, bool profiling, DetailCounters& pc) {
    auto it = ids_.find(buffer);
    if (it != ids_.end()) return it->second;
    Stopwatch metadata_sw(profiling);
    if (subsets_.size() >= subset_state_budget()) {
      invariant::fail_compilation_resource_limit(
          fmt::format("subset construction exceeds {} DFA states", subset_state_budget()));
    }
    auto set = std::make_shared<const CompressedStateSet>(buffer.take());
    held_pairs_ += set->pairs().size();
    if (held_pairs_ > kMaxSubsetPairs) {
      invariant::fail_compilation_resource_limit(
          fmt::format("subset construction exceeds {} state-set words", kMaxSubsetPairs));
    }
    const uint32_t id = dfa_.add_state();
    set_metadata(id, *set);
    pc.metadata_ms += metadata_sw.ms();
    ids_.emplace(set, id);
    subsets_.push_back(std::move(set));
    worklist_.push_back(id);
    return id;
  }

 private:
  void set_metadata(uint32_t id, const CompressedStateSet& set) {
    auto [fin, fut] = compute_subset_metadata(states_, set.pairs(), g_, reachable_,
                                              masks_.final_ptr(), masks_.future_ptr());
    dfa_.overwrite_state_metadata(id, std::move(fin), std::move(fut));
  }

  DFA& dfa_;
  std::span<const NFAState> states_;
  uint64_t g_;
  std::span<const BitSet> reachable_;
  const SingleGroupMasks& masks_;
  std::vector<SubsetPtr> subsets_;
  absl::flat_hash_map<SubsetPtr, uint32_t, SubsetHash, SubsetEq> ids_;
  std::vector<uint32_t> worklist_;
  size_t held_pairs_ = 0;
};

// Ors the closed targets of every byte transition of the subset's members
// into the scratch set of each class the transition's label covers. `work`
// counts closure words or-ed, bounded by kMaxSubsetWork.
void collect_class_targets(const CompressedStateSet& subset, const ClassTransitions& tr,
                           const ClosedStateTargets& closed, ClassTargetScratch& scratch,
                           uint64_t& work) {
  for (const StateWord& p : subset.pairs()) {
    uint64_t bits = p.bits & tr.has_transitions[p.word];
    while (bits != 0) {
      const uint32_t s = p.word * 64 + static_cast<uint32_t>(std::countr_zero(bits));
      bits &= bits - 1;
      for (uint32_t k = tr.offsets[s]; k < tr.offsets[s + 1]; ++k) {
        const auto target_closure = closed.slice(tr.targets[k]);
        if (target_closure.empty()) continue;
        work += target_closure.size() * tr.masks[k].count();
        if (work > kMaxSubsetWork) [[unlikely]] {
          invariant::fail_compilation_resource_limit(
              fmt::format("subset construction exceeds {} units of work", kMaxSubsetWork));
        }
        for (uint8_t c : tr.masks[k]) scratch.add(c, target_closure);
      }
    }
  }
}

void record_target_counters(std::span<const StateWord> pairs, DetailCounters& pc) {
  const uint64_t m = members_of(pairs);
  pc.target_members += m;
  pc.max_target_members = std::max(pc.max_target_members, m);
  if (!pairs.empty()) {
    pc.target_words += pairs.size();
    pc.max_target_words = std::max<uint64_t>(pc.max_target_words, pairs.size());
  }
}

void print_determinize_detail(std::span<const NFAState> states, uint64_t g, size_t class_count,
                              const DFA& dfa, const DetailCounters& pc,
                              Clock::time_point total_start) {
  uint64_t nfa_transitions = 0, epsilon_edges = 0;
  for (const NFAState& st : states) {
    nfa_transitions += st.transitions.size();
    epsilon_edges += st.epsilon_targets.size();
  }
  const uint64_t dfa_states = dfa.states().size();
  const double per_state = static_cast<double>(std::max<uint64_t>(dfa_states, 1));
  const double per_used = static_cast<double>(std::max<uint64_t>(pc.used_classes, 1));
  std::string line = fmt::format(
      "[zorvane/profile][tokenizer] nfa_determinize_detail alphabet={} nfa_states={} "
      "nfa_transitions={} epsilon_edges={} groups={} classes={} dfa_states={} "
      "dfa_transitions={} avg_subset_members={:.2f} max_subset_members={} "
      "avg_used_classes={:.2f} avg_closed_target_members={:.2f} "
      "max_closed_target_members={} avg_target_words={:.2f} max_target_words={} "
      "reachable_ms={:.3f} classes_ms={:.3f} remap_ms={:.3f} compact_ms={:.3f} "
      "closure_precompute_ms={:.3f} collect_closed_ms={:.3f} compress_ms={:.3f} "
      "lookup_ms={:.3f} metadata_ms={:.3f} transition_ms={:.3f} loop_ms={:.3f} "
      "total_ms={:.3f}\n",
      "class", states.size(), nfa_transitions, epsilon_edges, g, class_count, dfa_states,
      dfa.transition_count(), static_cast<double>(pc.subset_members) / per_state,
      pc.max_subset_members, static_cast<double>(pc.used_classes) / per_state,
      static_cast<double>(pc.target_members) / per_used, pc.max_target_members,
      static_cast<double>(pc.target_words) / per_used, pc.max_target_words, pc.reachable_ms,
      pc.classes_ms, pc.remap_ms, pc.compact_ms, pc.closure_ms, pc.collect_ms, pc.compress_ms,
      pc.lookup_ms, pc.metadata_ms, pc.transition_ms, pc.loop_ms, util::elapsed_ms(total_start));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::pair<DFA, ByteClassTable> determinize_general(const NFA& nfa, uint64_t g,
                                                   std::span<const BitSet> reachable,
                                                   bool profiling, Clock::time_point total_start,
                                                   DetailCounters& pc) {
  const std::span<const NFAState> states = nfa.states;
  const uint32_t n = static_cast<uint32_t>(states.size());

  DFA dfa = DFA::new_(1);
  dfa.ensure_group_capacity(g);

  auto timed = [profiling](double& ms, auto&& build) {
    Stopwatch sw(profiling);
    auto out = build();
    ms = sw.ms();
    return out;
  };
  ByteClasses classes = timed(pc.classes_ms, [&] { return refine_byte_classes(states); });
  const ClassTransitions tr =
      timed(pc.remap_ms, [&] { return remap_labels_to_classes(states, classes.class_of); });
  const EpsilonTable eps = timed(pc.compact_ms, [&] { return flatten_epsilon_edges(states); });
  const ClosedStateTargets closed =
      timed(pc.closure_ms, [&] { return close_over_relevant_states(states, eps); });
  const SingleGroupMasks masks = single_group_masks(states, g, reachable);

  SubsetStates subsets(dfa, states, g, reachable, masks);
  subsets.add_start(closed.slice(nfa.start));
  // One unit: one closure word or-ed into one class's target set.
  uint64_t work = 0;
  const size_t class_count = classes.bytes.size();
  ClassTargetScratch scratch(class_count, n);
  CompressedStateSetBuffer buffer;
  std::vector<std::pair<uint8_t, uint32_t>> row;

  Stopwatch loop_sw(profiling);
  while (const std::optional<uint32_t> next = subsets.next()) {
    const uint32_t d = *next;
    const SubsetPtr subset = subsets.subset(d);
    if (profiling) {
      const uint64_t m = subset->member_count();
      pc.subset_members += m;
      pc.max_subset_members = std::max(pc.max_subset_members, m);
    }
    {
      Stopwatch sw(profiling);
      collect_class_targets(*subset, tr, closed, scratch, work);
      pc.collect_ms += sw.ms();
    }

    row.clear();
    row.reserve(scratch.used().size());
    if (profiling) pc.used_classes += scratch.used().size();
    for (uint8_t c : scratch.used()) {
      Stopwatch compress_sw(profiling);
      buffer.reuse_from_sparse(scratch.targets(c));
      if (profiling) record_target_counters(buffer.pairs(), pc);
      pc.compress_ms += compress_sw.ms();
      if (buffer.empty()) continue;
      Stopwatch lookup_sw(profiling);
      const uint32_t id = subsets.intern(buffer, profiling, pc);
      pc.lookup_ms += lookup_sw.ms();
      Stopwatch transition_sw(profiling);
      row.emplace_back(c, id);
      pc.transition_ms += transition_sw.ms();
    }
    {
      Stopwatch sw(profiling);
      std::sort(row.begin(), row.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      dfa.set_transitions_from_sorted_entries(d, row);
      pc.transition_ms += sw.ms();
    }
    scratch.clear();
  }
  pc.loop_ms = loop_sw.ms();

  if (profiling) print_determinize_detail(states, g, class_count, dfa, pc, total_start);
  return {std::move(dfa), std::move(classes.bytes)};
}

}  // namespace

std::vector<NFAState> build_states(size_t n) { return std::vector<NFAState>(n); }

void dfs_selective_post_order(uint32_t u, const EpsilonTable& eps,
                              std::span<const uint32_t> eps_count, std::vector<uint8_t>& visited,
                              std::vector<uint32_t>& out) {
  auto slice_end = [&](uint32_t v) {
    ZORVANE_ASSERT(static_cast<size_t>(v) + 1 < eps.offsets.size() && v < visited.size() &&
                       v < eps_count.size(),
                   "index out of range: epsilon state {} (len {})", v, eps.offsets.size());
    const uint32_t end = eps.offsets[v + 1];
    ZORVANE_ASSERT(eps.offsets[v] <= end && end <= eps.targets.size(),
                   "index out of range: epsilon slice of state {}", v);
    return end;
  };
  slice_end(u);
  if (visited[u]) return;
  visited[u] = 1;
  // Frames of (state, next position in the epsilon target table).
  std::vector<std::pair<uint32_t, uint32_t>> stack{{u, eps.offsets[u]}};
  while (!stack.empty()) {
    auto& [v, i] = stack.back();
    if (i < slice_end(v)) {
      const uint32_t w = eps.targets[i++];
      slice_end(w);
      if (!visited[w]) {
        visited[w] = 1;
        stack.push_back({w, eps.offsets[w]});
      }
      continue;
    }
    if (eps_count[v] != 0) out.push_back(v);
    stack.pop_back();
  }
}

DFA determinize_epsilon_free_deterministic(const NFA& nfa, uint64_t g,
                                           std::span<const BitSet> reachable_groups) {
  const size_t n = nfa.states.size();
  std::vector<uint32_t> new_id(n);
  new_id[nfa.start] = 0;
  {
    uint32_t k = 1;
    for (uint32_t s = 0; s < n; ++s) {
      if (s != nfa.start) new_id[s] = k++;
    }
  }
  DFA dfa = DFA::new_(n);
  dfa.ensure_group_capacity(g);
  std::vector<std::pair<uint8_t, uint32_t>> row;
  for (uint32_t s = 0; s < n; ++s) {
    const NFAState& st = nfa.states[s];
    std::vector<uint32_t> ids(st.finalizers.begin(), st.finalizers.end());
    BitSet finalizers = BitSet::from_sparse_u32(g, ids);
    row.clear();
    for (const auto& [label, t] : st.transitions) {
      for (uint8_t b : label) row.emplace_back(b, new_id[t]);
    }
    std::sort(row.begin(), row.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    dfa.overwrite_state_metadata(new_id[s], std::move(finalizers), reachable_groups[s]);
    dfa.set_transitions_from_sorted_entries(new_id[s], row);
  }
  return dfa;
}

std::pair<DFA, std::optional<ByteClassTable>> NFA::determinize_impl() const {
  const bool profiling = util::switches::profile_tokenizer_timing();
  const Clock::time_point total_start = profiling ? Clock::now() : Clock::time_point{};
  validate_nfa(*this);
  const uint64_t g = group_count_of(states);
  DetailCounters pc;
  std::vector<BitSet> reachable;
  {
    Stopwatch sw(profiling);
    reachable = compute_reachable_groups(states, g);
    pc.reachable_ms = sw.ms();
  }
  if (is_direct_road(states)) {
    return {determinize_epsilon_free_deterministic(*this, g, reachable), std::nullopt};
  }
  auto [dfa, classes] = determinize_general(*this, g, reachable, profiling, total_start, pc);
  return {std::move(dfa), std::move(classes)};
}

namespace detail {
void set_subset_state_budget_for_testing(size_t states) {
  g_subset_state_budget.store(states, std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace zorvane::lexer
