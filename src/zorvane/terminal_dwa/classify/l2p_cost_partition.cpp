#include "zorvane/terminal_dwa/classify/l2p_cost_partition.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace zorvane::terminal_dwa::classify {

namespace {

double objective_of(const std::vector<double>& costs, uint8_t objective) {
  if (objective == kL2pObjectiveSum) {
    double sum = 0;
    for (double c : costs) sum += c;
    return sum;
  }
  double m = 0;
  for (double c : costs) m = std::max(m, c);
  return m;
}

struct Bucket {
  std::optional<lexer::BitSet> intersection, union_;
  std::vector<uint32_t> tokens;
  double cost = 0;
};

}  // namespace

double l2p_partition_cost(uint8_t cost_fn, size_t p, size_t inter, size_t uni) {
  const size_t n_count = cost_fn == kL2pCostUnionSize ? uni : inter;
  if (n_count == 0 || p == 0) return 0;
  const double n = static_cast<double>(n_count), pd = static_cast<double>(p);
  switch (cost_fn) {
    case kL2pCostSizeLog:
      return n * std::log(pd);
    case kL2pCostLogLog:
      return std::log(n) * std::log(pd);
    default:
      return n * pd;
  }
}

std::pair<L2pCostPartitioning, L2pTokenTerminalMap> partition_vocab_by_l2p_cost_with_token_map(
    const vocab::Vocab& vocab, const SharedClassifyBytesets& bs, const DisallowedFollowMap* disallowed,
    uint32_t t_count, size_t k, uint8_t cost_fn, uint8_t objective) {
  k = std::max<size_t>(k, 1);
  std::array<std::vector<uint32_t>, 256> end_of, start_of;
  for (uint32_t t = 0; t < t_count && t < bs.last_bytes.size(); ++t) {
    for (uint8_t b : bs.last_bytes[t]) end_of[b].push_back(t);
    for (uint8_t b : bs.first_bytes[t]) start_of[b].push_back(t);
  }
  L2pTokenTerminalMap map;
  for (const auto& e : vocab.entries()) {
    lexer::BitSet ends(t_count), starts(t_count), set(t_count);
    lexer::U8Set seen;
    for (uint8_t b : e.bytes) {
      if (seen.contains(b)) continue;
      seen.insert(b);
      for (uint32_t t : end_of[b]) ends.set(t);
      for (uint32_t t : start_of[b]) starts.set(t);
    }
    for (uint64_t t1 : ends.iter()) {
      for (uint64_t t2 : starts.iter()) {
        if (!follow_allowed(disallowed, static_cast<uint32_t>(t1), static_cast<uint32_t>(t2))) continue;
        set.set(t1);
        set.set(t2);
      }
    }
    map.emplace(e.id, std::move(set));
  }
  // Groups of equal sets, numbered by first appearance.
  struct Group {
    lexer::BitSet set;
    std::vector<uint32_t> tokens;
  };
  std::vector<Group> groups;
  std::map<std::vector<uint64_t>, size_t> group_of;
  for (const auto& [id, set] : map) {
    std::vector<uint64_t> key(set.words().begin(), set.words().end());
    auto [it, fresh] = group_of.emplace(std::move(key), groups.size());
    if (fresh) groups.push_back({set, {}});
    groups[it->second].tokens.push_back(id);
  }
  std::vector<size_t> order(groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const uint64_t sa = groups[a].set.count_ones(), sb = groups[b].set.count_ones();
    const uint64_t ta = groups[a].tokens.size(), tb = groups[b].tokens.size();
    if (sa * ta != sb * tb) return sa * ta > sb * tb;
    if (sa != sb) return sa > sb;
    return ta > tb;
  });
  std::vector<Bucket> buckets(k);
  std::vector<double> costs(k, 0);
  for (size_t gi : order) {
    const auto& g = groups[gi];
    size_t best = 0;
    double best_obj = 0, best_cost = 0;
    size_t best_inter = 0, best_p = 0;
    lexer::BitSet best_i, best_u;
    for (size_t j = 0; j < k; ++j) {
      lexer::BitSet inter = buckets[j].intersection ? *buckets[j].intersection : g.set;
      lexer::BitSet uni = buckets[j].union_ ? *buckets[j].union_ : g.set;
      if (buckets[j].intersection) inter.intersect_with(g.set);
      if (buckets[j].union_) uni.union_with(g.set);
      const size_t p = buckets[j].tokens.size() + g.tokens.size();
      const size_t ic = inter.count_ones();
      const double c = l2p_partition_cost(cost_fn, p, ic, uni.count_ones());
      auto trial = costs;
      trial[j] = c;
      const double obj = objective_of(trial, objective);
      const bool better = j == 0 || obj < best_obj ||
                          (obj == best_obj && (c < best_cost || (c == best_cost && (ic < best_inter ||
                                                                                     (ic == best_inter && p < best_p)))));
      if (better) {
        best = j;
        best_obj = obj;
        best_cost = c;
        best_inter = ic;
        best_p = p;
        best_i = std::move(inter);
        best_u = std::move(uni);
      }
    }
    auto& b = buckets[best];
    b.intersection = std::move(best_i);
    b.union_ = std::move(best_u);
    b.tokens.insert(b.tokens.end(), g.tokens.begin(), g.tokens.end());
    b.cost = best_cost;
    costs[best] = best_cost;
  }
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const Bucket& a, const Bucket& b) { return a.tokens.size() > b.tokens.size(); });
  L2pCostPartitioning out;
  for (auto& b : buckets) {
    const size_t ic = b.intersection ? b.intersection->count_ones() : 0;
    const size_t uc = b.union_ ? b.union_->count_ones() : 0;
    out.estimated_costs.push_back(l2p_partition_cost(cost_fn, b.tokens.size(), ic, uc));
    out.estimated_l2p_terminals.push_back(ic);
    out.partitions.push_back(std::move(b.tokens));
  }
  out.objective_score = objective_of(out.estimated_costs, objective);
  return {std::move(out), std::move(map)};
}

L2pCostPartitioning partition_vocab_by_l2p_cost(const vocab::Vocab& vocab, const SharedClassifyBytesets& bs,
                                                const DisallowedFollowMap* disallowed, uint32_t t_count, size_t k,
                                                uint8_t cost_fn, uint8_t objective) {
  return partition_vocab_by_l2p_cost_with_token_map(vocab, bs, disallowed, t_count, k, cost_fn, objective).first;
}

L2pObjectiveEstimate estimate_l2p_objective_for_token_partitions(const std::vector<std::vector<uint32_t>>& partitions,
                                                                 const L2pTokenTerminalMap& map, uint8_t cost_fn,
                                                                 uint8_t objective) {
  L2pObjectiveEstimate out;
  for (const auto& part : partitions) {
    std::optional<lexer::BitSet> inter, uni;
    for (uint32_t id : part) {
      auto it = map.find(id);
      if (it == map.end()) continue;
      if (!inter) {
        inter = it->second;
        uni = it->second;
      } else {
        inter->intersect_with(it->second);
        uni->union_with(it->second);
      }
    }
    const size_t ic = inter ? inter->count_ones() : 0;
    out.costs.push_back(part.empty() ? 0 : l2p_partition_cost(cost_fn, part.size(), ic, uni ? uni->count_ones() : 0));
    out.intersections.push_back(part.empty() ? 0 : ic);
  }
  out.objective = objective_of(out.costs, objective);
  return out;
}

}  // namespace zorvane::terminal_dwa::classify
