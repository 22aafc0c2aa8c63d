#include "zorvane/glr/analysis/rule_dedup.hpp"

#include <algorithm>
#include <map>

#include <absl/container/flat_hash_set.h>

#include "zorvane/glr/analysis/grammar_sets.hpp"
#include "zorvane/glr/analysis/null_inlining.hpp"

namespace zorvane::glr {

namespace {

// A (lhs, symbols) key that borrows the symbols when nothing was flattened.
struct RuleKey {
  uint32_t lhs;
  std::span<const Symbol> rhs;
  bool operator==(const RuleKey& o) const { return lhs == o.lhs && rhs_equal(rhs, o.rhs); }
};
struct RuleKeyHash {
  size_t operator()(const RuleKey& k) const { return hash_rule_key(k.lhs, k.rhs); }
};

}  // namespace

DedupSingleProductionIndex DedupSingleProductionIndex::build(std::span<const Rule> rules) {
  DedupSingleProductionIndex index;
  const uint32_t n = nonterminal_bound(rules);
  index.entries.resize(n);
  for (uint32_t i = 0; i < rules.size(); ++i) {
    Entry& e = index.entries[rules[i].lhs];
    ++e.rule_count;
    if (!e.first_rule) {
      e.first_rule = i;
    } else if (!e.conflicting && rules[*e.first_rule].rhs != rules[i].rhs) {
      e.conflicting = true;
    }
  }
  std::map<uint32_t, const std::vector<Symbol>*> single;
  for (uint32_t a = 0; a < n; ++a) {
    if (index.single_production(a)) single[a] = &rules[*index.entries[a].first_rule].rhs;
  }
  for (uint32_t a : acyclic_single_productions(single)) index.entries[a].expandable = true;
  return index;
}

void dedup_rules(std::vector<Rule>& rules) {
  const DedupSingleProductionIndex index = DedupSingleProductionIndex::build(rules);
  auto production_of = [&](uint32_t a) -> const std::vector<Symbol>* {
    if (a >= index.entries.size() || !index.entries[a].expandable) return nullptr;
    return &rules[*index.entries[a].first_rule].rhs;
  };
  FlattenMemo memo;
  // Flattened keys own their symbols here; the set borrows them.
  std::vector<std::unique_ptr<std::vector<Symbol>>> owned;
  absl::flat_hash_set<RuleKey, RuleKeyHash> keys;
  std::vector<bool> keep(rules.size(), true);
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (index.entries[r.lhs].rule_count == 1) continue;
    std::span<const Symbol> key = r.rhs;
    const bool has_expandable = std::any_of(r.rhs.begin(), r.rhs.end(), [&](const Symbol& s) {
      return is_nonterminal(s) && production_of(s.id) != nullptr;
    });
    if (has_expandable) {
      if (auto flat = detail::flatten_rhs(r.rhs, production_of, memo)) {
        owned.push_back(std::make_unique<std::vector<Symbol>>(std::move(*flat)));
        key = *owned.back();
      }
    }
    keep[i] = keys.insert(RuleKey{r.lhs, key}).second;
  }
  size_t w = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (keep[i]) {
      if (w != i) rules[w] = std::move(rules[i]);
      ++w;
    }
  }
  rules.resize(w);
}

std::vector<Rule> remove_unreachable_rules(std::span<const Rule> rules, uint32_t start) {
  check_nonterminal_id(start);
  const uint32_t m = std::max(rules.empty() ? 0u : nonterminal_bound(rules) - 1, start);
  std::vector<std::vector<uint32_t>> by_lhs(size_t{m} + 1);
  for (uint32_t i = 0; i < rules.size(); ++i) by_lhs[rules[i].lhs].push_back(i);
  std::vector<bool> visited(size_t{m} + 1, false);
  std::vector<uint32_t> stack{start};
  while (!stack.empty()) {
    const uint32_t a = stack.back();
    stack.pop_back();
    if (visited[a]) continue;
    visited[a] = true;
    for (uint32_t i : by_lhs[a]) {
      for (const Symbol& s : rules[i].rhs) {
        if (is_nonterminal(s) && !visited[s.id]) stack.push_back(s.id);
      }
    }
  }
  std::vector<Rule> out;
  for (const Rule& r : rules) {
    if (visited[r.lhs]) out.push_back(r);
  }
  return out;
}

Result<void> normalize_dynamic_glr_grammar(std::vector<Rule>& rules, uint32_t start) {
  auto inlined = inline_null_productions(rules, std::max(nonterminal_bound(rules), start + 1));
  if (!inlined) return std::unexpected(std::move(inlined.error()));
  std::vector<Rule> reachable = remove_unreachable_rules(*inlined, start);
  dedup_rules(reachable);
  rules = std::move(reachable);
  return {};
}

}  // namespace zorvane::glr
