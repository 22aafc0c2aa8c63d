// The compact direct-regular table and its persistent frontier sets.
#include "zorvane/glr/table/direct_regular_compact.hpp"

#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <deque>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

namespace {

constexpr uint32_t kMinWide = 64;

uint32_t levels_for(uint32_t n) {
  if (n <= 64) return 0;
  uint64_t words = (static_cast<uint64_t>(n) + 63) / 64;
  uint32_t d = 0;
  while ((uint64_t{1} << d) < words) ++d;
  return d;
}

}  // namespace

DirectRegularPersistentTargetSets::DirectRegularPersistentTargetSets(uint32_t n)
    : levels_(levels_for(n)), branches_(levels_for(n) + 1), unions_(levels_for(n) + 1) {
  empties_.push_back(intern_leaf(0));
  for (uint32_t k = 1; k <= levels_; ++k) empties_.push_back(intern_branch(k, empties_[k - 1], empties_[k - 1]));
}

uint32_t DirectRegularPersistentTargetSets::intern_leaf(uint64_t word) {
  auto [it, fresh] = leaves_.try_emplace(word, static_cast<uint32_t>(nodes_.size()));
  if (fresh) nodes_.push_back(Node{true, static_cast<uint32_t>(std::popcount(word)), word, 0, 0});
  return it->second;
}

uint32_t DirectRegularPersistentTargetSets::intern_branch(uint32_t level, uint32_t left, uint32_t right) {
  auto [it, fresh] = branches_[level].try_emplace({left, right}, static_cast<uint32_t>(nodes_.size()));
  if (fresh) nodes_.push_back(Node{false, nodes_[left].count + nodes_[right].count, 0, left, right});
  return it->second;
}

uint32_t DirectRegularPersistentTargetSets::set_union(uint32_t level, uint32_t a, uint32_t b) {
  if (a == b) return a;
  if (a == empties_[level]) return b;
  if (b == empties_[level]) return a;
  std::pair<uint32_t, uint32_t> key{std::min(a, b), std::max(a, b)};
  if (auto it = unions_[level].find(key); it != unions_[level].end()) return it->second;
  uint32_t out;
  if (level == 0) {
    ZORVANE_ASSERT(nodes_[a].leaf && nodes_[b].leaf,
                   "internal error: entered unreachable code: level-zero persistent target node must be a leaf");
    out = intern_leaf(nodes_[a].word | nodes_[b].word);
  } else {
    ZORVANE_ASSERT(!nodes_[a].leaf && !nodes_[b].leaf,
                   "internal error: entered unreachable code: persistent target node level mismatch");
    Node x = nodes_[a];
    Node y = nodes_[b];
    uint32_t l = set_union(level - 1, x.left, y.left);
    uint32_t r = set_union(level - 1, x.right, y.right);
    out = intern_branch(level, l, r);
  }
  unions_[level].emplace(key, out);
  return out;
}

std::vector<uint32_t> DirectRegularPersistentTargetSets::materialize(uint32_t id) const {
  std::vector<uint32_t> out;
  out.reserve(nodes_[id].count);
  visit(id, levels_, 0, out);
  return out;
}

void DirectRegularPersistentTargetSets::visit(uint32_t id, uint32_t level, uint64_t base,
                                              std::vector<uint32_t>& out) const {
  const Node& n = nodes_[id];
  if (n.leaf) {
    for (uint64_t w = n.word; w != 0; w &= w - 1) {
      out.push_back(static_cast<uint32_t>(64 * base + static_cast<uint64_t>(std::countr_zero(w))));
    }
    return;
  }
  visit(n.left, level - 1, base, out);
  visit(n.right, level - 1, base + (uint64_t{1} << (level - 1)), out);
}

size_t DirectRegularPersistentTargetSets::union_memo_size() const {
  size_t n = 0;
  for (const auto& m : unions_) n += m.size();
  return n;
}

std::optional<GLRTable> try_build_compact_direct_regular_table(const AnalyzedGrammar& g) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!g.direct_regular_automaton) return std::nullopt;
  const grammar::DirectRegularAutomaton& a = *g.direct_regular_automaton;
  if (a.states.empty() || a.start_states.empty()) return std::nullopt;
  const size_t S = a.states.size();
  if (S + 1 > 0xFFFFFFFFull) return std::nullopt;
  const uint32_t nt = g.num_terminals;

  std::vector<uint32_t> out_degree(S, 0);
  std::vector<std::vector<uint32_t>> preds(S);
  std::vector<uint64_t> edge_count(nt, 0);
  std::deque<uint32_t> ready;
  for (uint32_t s = 0; s < S; ++s) {
    const grammar::DirectRegularState& st = a.states[s];
    out_degree[s] = static_cast<uint32_t>(st.epsilons.size());
    if (st.epsilons.empty()) ready.push_back(s);
    for (uint32_t e : st.epsilons) {
      if (e >= S) return std::nullopt;
      preds[e].push_back(s);
    }
    for (const auto& [t, targets] : st.transitions) {
      if (t >= nt) return std::nullopt;
      for (uint32_t x : targets) {
        if (x >= S) return std::nullopt;
      }
      edge_count[t] = edge_count[t] > UINT64_MAX - targets.size() ? UINT64_MAX : edge_count[t] + targets.size();
    }
  }
  std::vector<lexer::BitSet> support(S, lexer::BitSet(uint64_t{nt} + 1));
  std::vector<uint32_t> order;
  order.reserve(S);
  while (!ready.empty()) {
    uint32_t s = ready.front();
    ready.pop_front();
    const grammar::DirectRegularState& st = a.states[s];
    lexer::BitSet bits(uint64_t{nt} + 1);
    for (const auto& [t, targets] : st.transitions) bits.set(t);
    if (st.is_accepting) bits.set(nt);
    for (uint32_t e : st.epsilons) bits.union_with(support[e]);
    support[s] = std::move(bits);
    order.push_back(s);
    for (uint32_t p : preds[s]) {
      if (--out_degree[p] == 0) ready.push_back(p);
    }
  }
  if (order.size() != S) return std::nullopt;  // an epsilon cycle
  lexer::BitSet start_support(uint64_t{nt} + 1);
  for (uint32_t s : a.start_states) {
    if (s >= S) return std::nullopt;
    start_support.union_with(support[s]);
  }

  DirectRegularPersistentTargetSets sets(static_cast<uint32_t>(S + 1));
  const uint32_t top = sets.levels();
  std::vector<std::optional<uint32_t>> singletons(S + 1);
  auto singleton = [&](uint32_t x) {
    if (singletons[x]) return *singletons[x];
    uint32_t node = sets.intern_leaf(uint64_t{1} << (x % 64));
    const uint32_t word = x / 64;
    for (uint32_t j = 0; j < top; ++j) {
      node = ((word >> j) & 1) == 0 ? sets.intern_branch(j + 1, node, sets.empty(j))
                                    : sets.intern_branch(j + 1, sets.empty(j), node);
    }
    singletons[x] = node;
    return node;
  };
  uint32_t max_count = 0;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> wide;  // set id -> (source, terminal)
  std::vector<uint32_t> wide_order;                         // first-recorded order
  uint32_t candidates = 0;
  std::vector<uint32_t> frontier(S);
  for (uint32_t t = 0; t < nt; ++t) {
    if (edge_count[t] < kMinWide) continue;
    ++candidates;
    auto record = [&](uint32_t set, uint32_t source) {
      const uint32_t c = sets.count(set);
      if (c > max_count) {
        max_count = c;
        wide.clear();
        wide_order.clear();
      }
      if (c >= kMinWide && c == max_count && !wide.contains(set)) {
        wide.emplace(set, std::make_pair(source, t));
        wide_order.push_back(set);
      }
    };
    std::fill(frontier.begin(), frontier.end(), sets.empty(top));
    for (uint32_t s : order) {
      uint32_t f = sets.empty(top);
      const grammar::DirectRegularState& st = a.states[s];
      if (auto it = st.transitions.find(t); it != st.transitions.end()) {
        for (uint32_t x : it->second) f = sets.set_union(top, f, singleton(x + 1));
      }
      for (uint32_t e : st.epsilons) f = sets.set_union(top, f, frontier[e]);
      frontier[s] = f;
      record(f, s + 1);
    }
    uint32_t start = sets.empty(top);
    for (uint32_t s : a.start_states) start = sets.set_union(top, start, frontier[s]);
    record(start, 0);
  }
  std::vector<DirectRegularWideFrontierDescriptor> descriptors;
  for (uint32_t set : wide_order) {
    const auto& [source, terminal] = wide.at(set);
    descriptors.push_back({source, terminal, sets.materialize(set)});
  }
  std::sort(descriptors.begin(), descriptors.end(), [](const auto& x, const auto& y) {
    return std::make_pair(x.source_state, x.terminal) < std::make_pair(y.source_state, y.terminal);
  });

  GLRTable table;
  table.num_states = static_cast<uint32_t>(S + 1);
  table.goto_rows.resize(S + 1);
  table.num_terminals = nt;
  table.num_rules = 0;
  table.construction = GlrTableConstruction::LegacyRowBisim;
  table.admission_policy = AdmissionPolicy::RowPresenceExact;
  table.advance.reserve(S + 1);
  table.advance.push_back(std::move(start_support));
  for (lexer::BitSet& b : support) table.advance.push_back(std::move(b));
  table.direct_regular_wide_frontiers = std::move(descriptors);
  if (util::switches::profile_compile() || util::switches::profile_compile_summary()) {
    size_t words = 0;
    for (const lexer::BitSet& b : table.advance) words += lexer::BitSet::word_count_for(b.len());
    std::string line = fmt::format(
        "[zorvane/profile][direct_regular_compact_table] states={} support_words={} "
        "wide_candidate_terminals={} maximum_frontier={} wide_frontiers={} persistent_nodes={} "
        "union_memo={} total_ms={:.3f}\n",
        table.num_states, words, candidates, max_count, table.direct_regular_wide_frontiers.size(),
        sets.node_count(), sets.union_memo_size(),
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return table;
}

}  // namespace zorvane::glr
