// Prefix event sources of a token trie: a backward reachability over a
// compressed trie. Nodes with equal subtrees share one class; each class gets
// the set of raw states from which some path of its subtree (the empty one
// included) reaches an event, computed from its children's sets by byte
// pre-images. Pre-images are memoised by (byte, distinct reach set).
//
// Cost: classes x raw states x edges per class in the worst case; fixed work
// and memory bounds make the computation give up instead of growing without
// limit, since its caller can always proceed without the answer.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_bounded.hpp"

namespace zorvane::terminal_dwa::state_equivalence::nfa {

namespace {

constexpr uint32_t kNoTarget = 0xFFFFFFFFu;
constexpr uint64_t kMaxStates = uint64_t{1} << 56;
constexpr uint64_t kMaxWork = 120'000'000;
constexpr uint64_t kMaxReachWords = 4'194'304;
constexpr uint64_t kMaxByteRows = 16'777'216;
constexpr uint64_t kMaxRawEdges = 8'000'000;
constexpr size_t kMaxMemoKeys = 65'536;
constexpr uint64_t kMaxMemoWords = 2'000'000;

using ChildList = std::vector<std::pair<uint8_t, size_t>>;
using Words = std::vector<uint64_t>;

struct WordsHash {
  size_t operator()(const Words& w) const {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t x : w) h = (h ^ x) * 0x100000001b3ull;
    return static_cast<size_t>(h);
  }
};
struct ChildListHash {
  size_t operator()(const ChildList& l) const {
    uint64_t h = 0x84222325cbf29ce4ull;
    for (const auto& [b, c] : l) h = (h ^ (uint64_t{b} << 56 ^ c)) * 0x100000001b3ull;
    return static_cast<size_t>(h);
  }
};
struct MemoKeyHash {
  size_t operator()(const std::pair<uint8_t, size_t>& k) const {
    return static_cast<size_t>((k.second * 0x9E3779B97F4A7C15ull) ^ k.first);
  }
};

bool has(const Words& set, uint32_t s) { return (set[s >> 6] >> (s & 63)) & 1; }
void put(Words& set, uint32_t s) { set[s >> 6] |= uint64_t{1} << (s & 63); }

// a * b + c * d without overflow, or nothing.
std::optional<uint64_t> mul_add(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  uint64_t x = 0, y = 0, z = 0;
  if (__builtin_mul_overflow(a, b, &x) || __builtin_mul_overflow(c, d, &y) || __builtin_add_overflow(x, y, &z)) {
    return std::nullopt;
  }
  return z;
}

// Every closure's owner joins the set when some member is in it; one pass in
// list order, so an owner added earlier counts for later entries.
void epsilon_step(Words& set, std::span<const std::pair<uint32_t, std::vector<uint32_t>>> closures) {
  for (const auto& [q, members] : closures) {
    if (std::any_of(members.begin(), members.end(), [&](uint32_t m) { return has(set, m); })) put(set, q);
  }
}

}  // namespace

std::optional<TrieEventSources> TokenBoundedAnalysisTrie::prefix_event_sources(
    std::span<const uint32_t> flat_transitions, std::span<const bool> event_states,
    std::span<const std::pair<uint32_t, std::vector<uint32_t>>> epsilon_closures,
    std::optional<std::span<const bool>> root_event_states) const {
  // 1. Validation.
  const uint64_t n = event_states.size();
  if (n >= kMaxStates || flat_transitions.size() != n * 256) return std::nullopt;
  if (nodes == nullptr || nodes->empty()) return std::nullopt;
  if (root_event_states && root_event_states->size() != n) return std::nullopt;
  uint64_t closure_total = 0;
  for (const auto& [q, members] : epsilon_closures) {
    if (q >= n) return std::nullopt;
    for (uint32_t m : members) {
      if (m >= n) return std::nullopt;
    }
    closure_total += members.size();
  }
  const ByteTrie& trie = *nodes;

  // 2. Subtree classes, children before parents (children have larger ids).
  std::vector<size_t> class_of(trie.size(), 0);
  std::vector<ChildList> classes;
  std::unordered_map<ChildList, size_t, ChildListHash> class_ids;
  for (size_t i = trie.size(); i-- > 0;) {
    ChildList list;
    list.reserve(trie[i].edges.size());
    for (const auto& [b, child] : trie[i].edges) {
      // A child must come after its parent; anything else is not a trie
      // this builder made.
      if (child <= i || child >= trie.size()) return std::nullopt;
      list.emplace_back(b, class_of[child]);
    }
    std::sort(list.begin(), list.end());
    auto [it, fresh] = class_ids.try_emplace(list, classes.size());
    if (fresh) classes.push_back(list);
    class_of[i] = it->second;
  }
  const size_t root_class = class_of[0];

  // 3. Work bounds.
  uint64_t edges_total = 0;
  std::array<bool, 256> labelled{};
  for (const ChildList& list : classes) {
    edges_total += list.size();
    for (const auto& [b, c] : list) labelled[b] = true;
  }
  const uint64_t root_edges = root_event_states ? classes[root_class].size() : 0;
  const uint64_t distinct_bytes = static_cast<uint64_t>(std::count(labelled.begin(), labelled.end(), true));
  const uint64_t words = (n + 63) / 64;
  const auto work = mul_add(n, edges_total + root_edges, classes.size(), closure_total);
  const auto reach_words = mul_add(classes.size(), words, 0, 0);
  const auto byte_rows = mul_add(n, distinct_bytes, 0, 0);
  if (!work || *work > kMaxWork || !reach_words || *reach_words > kMaxReachWords || !byte_rows ||
      *byte_rows > kMaxByteRows) {
    return std::nullopt;
  }

  // 4. Raw edges of the labelling bytes only.
  std::array<std::vector<std::pair<uint32_t, uint32_t>>, 256> raw_edges;
  uint64_t recorded = 0;
  for (uint64_t s = 0; s < n; ++s) {
    for (uint32_t b = 0; b < 256; ++b) {
      if (!labelled[b]) continue;
      const uint32_t t = flat_transitions[s * 256 + b];
      if (t == kNoTarget) continue;
      if (t >= n || recorded == kMaxRawEdges) return std::nullopt;
      raw_edges[b].emplace_back(static_cast<uint32_t>(s), t);
      ++recorded;
    }
  }

  // 5. Events.
  Words events(words, 0);
  for (uint64_t s = 0; s < n; ++s) {
    if (event_states[s]) put(events, static_cast<uint32_t>(s));
  }

  auto pre_image = [&](uint8_t b, const Words& target) {
    Words out(words, 0);
    for (const auto& [s, t] : raw_edges[b]) {
      if (has(target, t)) put(out, s);
    }
    return out;
  };

  // 6. Reach sets in creation order: every child class precedes its parents.
  std::vector<Words> distinct_sets;
  std::unordered_map<Words, size_t, WordsHash> set_ids;
  std::vector<size_t> reach_of(classes.size(), 0);
  std::unordered_map<std::pair<uint8_t, size_t>, std::vector<std::pair<uint32_t, uint64_t>>, MemoKeyHash> memo;
  uint64_t memo_words = 0;
  for (size_t k = 0; k < classes.size(); ++k) {
    Words set = events;
    for (const auto& [b, child] : classes[k]) {
      const size_t child_set = reach_of[child];
      const std::pair<uint8_t, size_t> key{b, child_set};
      if (auto hit = memo.find(key); hit != memo.end()) {
        for (const auto& [w, bits] : hit->second) set[w] |= bits;
        continue;
      }
      const Words pre = pre_image(b, distinct_sets[child_set]);
      std::vector<std::pair<uint32_t, uint64_t>> sparse;
      for (size_t w = 0; w < pre.size(); ++w) {
        set[w] |= pre[w];
        if (pre[w] != 0) sparse.emplace_back(static_cast<uint32_t>(w), pre[w]);
      }
      if (memo.size() < kMaxMemoKeys && memo_words + sparse.size() <= kMaxMemoWords) {
        memo_words += sparse.size();
        memo.emplace(key, std::move(sparse));
      }
    }
    epsilon_step(set, epsilon_closures);
    auto [it, fresh] = set_ids.try_emplace(set, distinct_sets.size());
    if (fresh) distinct_sets.push_back(std::move(set));
    reach_of[k] = it->second;
  }

  // 7. Root: the empty path may count other events than longer ones.
  Words answer;
  if (!root_event_states) {
    answer = distinct_sets[reach_of[root_class]];
  } else {
    answer.assign(words, 0);
    for (uint64_t s = 0; s < n; ++s) {
      if ((*root_event_states)[s]) put(answer, static_cast<uint32_t>(s));
    }
    for (const auto& [b, child] : classes[root_class]) {
      const Words pre = pre_image(b, distinct_sets[reach_of[child]]);
      for (size_t w = 0; w < pre.size(); ++w) answer[w] |= pre[w];
    }
    epsilon_step(answer, epsilon_closures);
  }

  // 8. Result.
  TrieEventSources out;
  out.sources.resize(n);
  for (uint64_t s = 0; s < n; ++s) out.sources[s] = has(answer, static_cast<uint32_t>(s));
  out.subtree_classes = classes.size();
  return out;
}

}  // namespace zorvane::terminal_dwa::state_equivalence::nfa
