#include "zorvane/glr/analysis/merge_nonterminals.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "zorvane/glr/analysis/grammar_sets.hpp"

namespace zorvane::glr {

namespace {

constexpr uint32_t kNoIndex = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

using Rhs = std::vector<Symbol>;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Dense renumbering in order of first appearance.
std::vector<uint32_t> renumber(const std::vector<uint64_t>& values, size_t* classes) {
  std::map<uint64_t, uint32_t> ids;
  std::vector<uint32_t> out;
  out.reserve(values.size());
  for (uint64_t v : values) {
    auto [it, fresh] = ids.emplace(v, static_cast<uint32_t>(ids.size()));
    out.push_back(it->second);
  }
  if (classes) *classes = ids.size();
  return out;
}

struct Merger {
  std::vector<uint32_t> nts;    // index -> nonterminal id
  std::vector<uint32_t> index;  // nonterminal id -> index or kNoIndex
  std::vector<std::vector<Rhs>> flattened;

  uint32_t index_of(uint32_t id) const { return id < index.size() ? index[id] : kNoIndex; }

  uint64_t signature(uint32_t i, const std::vector<uint64_t>* v) const {
    uint64_t sum = 0;
    std::vector<uint8_t> bytes;
    for (const Rhs& rhs : flattened[i]) {
      bytes.clear();
      for (const Symbol& s : rhs) {
        if (!is_nonterminal(s)) {
          bytes.push_back(0);
          put_u32(bytes, s.id);
        } else if (s.id == nts[i]) {
          bytes.push_back(1);
          put_u64(bytes, ~uint64_t{0});
        } else if (const uint32_t j = index_of(s.id); j != kNoIndex && v != nullptr) {
          bytes.push_back(1);
          put_u64(bytes, (*v)[j]);
        } else {
          bytes.push_back(2);
          put_u32(bytes, s.id);
        }
      }
      sum += siphash13(bytes) * kGolden;
    }
    return sum;
  }
};

// Components of the reference graph (Kosaraju), numbered so that edges run
// from lower to higher numbers; returns each index's component level.
std::vector<uint32_t> component_levels(const std::vector<std::vector<uint32_t>>& graph) {
  const size_t n = graph.size();
  std::vector<std::vector<uint32_t>> reverse(n);
  for (uint32_t x = 0; x < n; ++x) {
    for (uint32_t y : graph[x]) reverse[y].push_back(x);
  }
  std::vector<uint32_t> finish;
  std::vector<bool> seen(n, false);
  std::vector<std::pair<uint32_t, size_t>> stack;
  for (uint32_t root = 0; root < n; ++root) {
    if (seen[root]) continue;
    seen[root] = true;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      auto& [x, next] = stack.back();
      if (next < graph[x].size()) {
        const uint32_t y = graph[x][next++];
        if (!seen[y]) {
          seen[y] = true;
          stack.push_back({y, 0});
        }
      } else {
        finish.push_back(x);
        stack.pop_back();
      }
    }
  }
  std::vector<uint32_t> comp(n, kNoIndex);
  uint32_t count = 0;
  std::vector<uint32_t> work;
  for (auto it = finish.rbegin(); it != finish.rend(); ++it) {
    if (comp[*it] != kNoIndex) continue;
    comp[*it] = count;
    work.push_back(*it);
    while (!work.empty()) {
      const uint32_t x = work.back();
      work.pop_back();
      for (uint32_t y : reverse[x]) {
        if (comp[y] == kNoIndex) {
          comp[y] = count;
          work.push_back(y);
        }
      }
    }
    ++count;
  }
  std::vector<std::vector<uint32_t>> succ(count);
  for (uint32_t x = 0; x < n; ++x) {
    for (uint32_t y : graph[x]) {
      if (comp[x] != comp[y]) succ[comp[x]].push_back(comp[y]);
    }
  }
  std::vector<uint32_t> level(count, 0);
  for (uint32_t c = count; c-- > 0;) {
    std::sort(succ[c].begin(), succ[c].end());
    succ[c].erase(std::unique(succ[c].begin(), succ[c].end()), succ[c].end());
    for (uint32_t d : succ[c]) level[c] = std::max(level[c], level[d] + 1);
  }
  std::vector<uint32_t> out(n);
  for (uint32_t x = 0; x < n; ++x) out[x] = level[comp[x]];
  return out;
}

}  // namespace

uint64_t siphash13(std::span<const uint8_t> bytes) {
  uint64_t v0 = 0x736f6d6570736575ull;
  uint64_t v1 = 0x646f72616e646f6dull;
  uint64_t v2 = 0x6c7967656e657261ull;
  uint64_t v3 = 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const size_t len = bytes.size();
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= uint64_t{bytes[i + k]} << (8 * k);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  uint64_t b = uint64_t{len & 0xff} << 56;
  for (size_t k = 0; i + k < len; ++k) b |= uint64_t{bytes[i + k]} << (8 * k);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::set<uint32_t> compute_expandable_single_productions(
    const std::map<uint32_t, std::vector<Symbol>>& single) {
  std::map<uint32_t, const std::vector<Symbol>*> view;
  for (const auto& [a, rhs] : single) view[a] = &rhs;
  return acyclic_single_productions(view);
}

std::vector<Rule> merge_identical_nonterminals(std::span<const Rule> rules, uint32_t start) {
  auto unchanged = [&] { return std::vector<Rule>(rules.begin(), rules.end()); };
  std::map<uint32_t, std::set<Rhs>> productions;
  for (const Rule& r : rules) productions[r.lhs].insert(r.rhs);
  if (productions.size() < 2) return unchanged();

  Merger m;
  const uint32_t max_lhs = productions.rbegin()->first;
  check_nonterminal_id(max_lhs);
  m.index.assign(size_t{max_lhs} + 1, kNoIndex);
  std::map<uint32_t, Rhs> single;
  for (const auto& [a, set] : productions) {
    m.index[a] = static_cast<uint32_t>(m.nts.size());
    m.nts.push_back(a);
    if (set.size() == 1) single[a] = *set.begin();
  }
  const std::set<uint32_t> expandable = compute_expandable_single_productions(single);
  FlattenMemo memo;
  const size_t n = m.nts.size();
  m.flattened.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    for (const Rhs& rhs : productions[m.nts[i]]) {
      m.flattened[i].push_back(flatten_rhs_symbols(rhs, single, expandable, memo));
    }
  }

  std::vector<uint64_t> initial(n);
  for (uint32_t i = 0; i < n; ++i) initial[i] = m.signature(i, nullptr);
  size_t classes = 0;
  std::vector<uint32_t> current = renumber(initial, &classes);
  if (classes == n) return unchanged();

  std::vector<std::vector<uint32_t>> graph(n);
  for (uint32_t i = 0; i < n; ++i) {
    for (const Rhs& rhs : productions[m.nts[i]]) {
      for (const Symbol& s : rhs) {
        if (!is_nonterminal(s) || s.id == m.nts[i]) continue;
        if (const uint32_t j = m.index_of(s.id); j != kNoIndex) graph[i].push_back(j);
      }
    }
  }
  const std::vector<uint32_t> level = component_levels(graph);
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  // Stable, so indices of one level keep ascending order at every size.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return level[a] < level[b]; });

  // Signature refinement normally settles within a few passes; the bound
  // guards against a partition that keeps changing, and giving up merges
  // nothing, which is always sound.
  const size_t max_passes = n + 8;
  for (size_t pass = 0;; ++pass) {
    if (pass == max_passes) return unchanged();
    const std::vector<uint32_t> prev = current;
    std::vector<uint64_t> v(current.begin(), current.end());
    for (uint32_t i : order) v[i] = m.signature(i, &v);
    std::vector<uint32_t> next = renumber(v, &classes);
    if (next == prev) break;
    if (classes == n) return unchanged();
    current = std::move(next);
  }

  // Representatives: the first member in id order, or the start.
  std::vector<uint32_t> rep_of_class(n, kNoIndex);
  for (uint32_t i = 0; i < n; ++i) {
    if (rep_of_class[current[i]] == kNoIndex) rep_of_class[current[i]] = m.nts[i];
  }
  if (const uint32_t s = m.index_of(start); s != kNoIndex) rep_of_class[current[s]] = start;
  auto rep = [&](uint32_t id) {
    const uint32_t j = m.index_of(id);
    return j == kNoIndex ? id : rep_of_class[current[j]];
  };
  std::map<uint32_t, uint32_t> rename;
  for (uint32_t i = 0; i < n; ++i) {
    if (rep(m.nts[i]) != m.nts[i]) rename[m.nts[i]] = rep(m.nts[i]);
  }

  std::map<uint32_t, std::vector<Rhs>> canonical_cache;
  auto canonical = [&](uint32_t id) -> const std::vector<Rhs>& {
    auto it = canonical_cache.find(id);
    if (it != canonical_cache.end()) return it->second;
    std::vector<Rhs> set = m.flattened[m.index_of(id)];
    for (Rhs& rhs : set) {
      for (Symbol& s : rhs) {
        if (is_nonterminal(s)) s.id = rep(s.id);
      }
    }
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return canonical_cache.emplace(id, std::move(set)).first->second;
  };
  for (const auto& [member, representative] : rename) {
    if (canonical(member) != canonical(representative)) return unchanged();
  }

  std::vector<Rule> out;
  std::set<std::pair<uint32_t, Rhs>> kept;
  auto renamed = [&](uint32_t id) {
    auto it = rename.find(id);
    return it == rename.end() ? id : it->second;
  };
  for (const Rule& r : rules) {
    Rule w{renamed(r.lhs), r.rhs};
    for (Symbol& s : w.rhs) {
      if (is_nonterminal(s)) s.id = renamed(s.id);
    }
    if (w.rhs.size() == 1 && is_nonterminal_id(w.rhs[0], w.lhs)) continue;
    if (!kept.emplace(w.lhs, w.rhs).second) continue;
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace zorvane::glr
