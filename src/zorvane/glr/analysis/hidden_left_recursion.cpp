#include "zorvane/glr/analysis/hidden_left_recursion.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "zorvane/glr/analysis/grammar_sets.hpp"
#include "zorvane/invariant/check.hpp"

namespace zorvane::glr::normalization {

namespace {

using Rhs = std::vector<Symbol>;
constexpr uint32_t kNoComponent = 0xFFFFFFFFu;

struct KeyRef {
  uint32_t lhs;
  std::span<const Symbol> rhs;
  bool operator==(const KeyRef& o) const { return lhs == o.lhs && rhs_equal(rhs, o.rhs); }
};
struct KeyRefHash {
  size_t operator()(const KeyRef& k) const { return hash_rule_key(k.lhs, k.rhs); }
};

// Component number of each node on a strongly connected component with two
// or more members (Kosaraju: post-order along successors, then collection
// along the reverse graph in reverse post-order).
std::vector<uint32_t> component_numbers(const BoundaryGraph& g) {
  const size_t n = g.successors.size();
  std::vector<std::vector<uint32_t>> reverse(n);
  for (uint32_t x = 0; x < n; ++x) {
    for (uint32_t s : g.successors[x]) reverse[s].push_back(x);
  }
  std::vector<uint32_t> post;
  std::vector<bool> seen(n, false);
  std::vector<std::pair<uint32_t, size_t>> stack;
  for (uint32_t root = 0; root < n; ++root) {
    if (seen[root]) continue;
    seen[root] = true;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      auto& [x, next] = stack.back();
      if (next < g.successors[x].size()) {
        const uint32_t s = g.successors[x][next++];
        if (!seen[s]) {
          seen[s] = true;
          stack.push_back({s, 0});
        }
      } else {
        post.push_back(x);
        stack.pop_back();
      }
    }
  }
  std::vector<uint32_t> comp(n, kNoComponent);
  std::vector<bool> collected(n, false);
  uint32_t next_number = 0;
  std::vector<uint32_t> work;
  std::vector<uint32_t> members;
  for (auto it = post.rbegin(); it != post.rend(); ++it) {
    if (collected[*it]) continue;
    members.clear();
    collected[*it] = true;
    work.push_back(*it);
    while (!work.empty()) {
      const uint32_t x = work.back();
      work.pop_back();
      members.push_back(x);
      for (uint32_t y : reverse[x]) {
        if (!collected[y]) {
          collected[y] = true;
          work.push_back(y);
        }
      }
    }
    if (members.size() >= 2) {
      for (uint32_t x : members) comp[x] = next_number;
      ++next_number;
    }
  }
  return comp;
}

// Left-corner expansion from B for the rules of A inside component C: every
// path B -> Y1 -> Y2 ... along first symbols that stays in C and avoids A,
// visiting no nonterminal twice, ending at an alternative that starts with a
// terminal, with A, outside C, or is empty. Emitted as alternative ++ the
// suffixes of the frames from the top down.
// Returns true when the walk met a nonterminal already on its path (a cycle
// it cannot follow).
bool expansion_walk(uint32_t b, uint32_t a, const std::vector<uint32_t>& comp,
                    const std::map<uint32_t, std::vector<Rhs>>& alternatives,
                    std::vector<Rhs>& emitted) {
  bool hit = false;
  const uint32_t c = comp[a];
  auto in_c = [&](uint32_t y) { return y < comp.size() && comp[y] == c; };
  struct Frame {
    uint32_t node;
    std::span<const Symbol> suffix;
    size_t next;
  };
  std::vector<Frame> stack{{b, {}, 0}};
  std::vector<uint32_t> marked{b};
  static const std::vector<Rhs> kNone;
  auto alts_of = [&](uint32_t x) -> const std::vector<Rhs>& {
    auto it = alternatives.find(x);
    return it == alternatives.end() ? kNone : it->second;
  };
  size_t symbols = 0;
  auto emit = [&](const Rhs& alt) {
    Rhs e = alt;
    for (size_t i = stack.size(); i-- > 0;) {
      e.insert(e.end(), stack[i].suffix.begin(), stack[i].suffix.end());
    }
    // The paths through a component can be exponentially many.
    symbols += e.size();
    check_rewrite_growth(emitted.size() + 1, symbols);
    emitted.push_back(std::move(e));
  };
  while (!stack.empty()) {
    Frame& top = stack.back();
    const std::vector<Rhs>& alts = alts_of(top.node);
    if (top.next == alts.size()) {
      std::erase(marked, top.node);
      stack.pop_back();
      continue;
    }
    const Rhs& alt = alts[top.next++];
    if (!alt.empty() && is_nonterminal(alt[0]) && alt[0].id != a && in_c(alt[0].id)) {
      const uint32_t y = alt[0].id;
      if (std::find(marked.begin(), marked.end(), y) != marked.end()) {
        hit = true;
        continue;
      }
      marked.push_back(y);
      stack.push_back(Frame{y, std::span<const Symbol>(alt).subspan(1), 0});
      continue;
    }
    emit(alt);
  }
  return hit;
}

void check_rule_growth(const std::vector<Rhs>& list) {
  size_t symbols = 0;
  for (const Rhs& r : list) symbols += r.size();
  check_rewrite_growth(list.size(), symbols);
}

}  // namespace

std::vector<Rule> rewrite_component_in_order(
    const std::vector<uint32_t>& members,
    const std::map<uint32_t, std::vector<std::vector<Symbol>>>& alternatives,
    uint32_t& next_fresh) {
  const size_t m = members.size();
  std::vector<std::vector<Rhs>> cur(m);
  std::vector<std::vector<Rule>> tails(m);
  auto dedup_keep_first = [](std::vector<Rhs>& list) {
    std::set<Rhs> seen;
    std::erase_if(list, [&](const Rhs& r) { return !seen.insert(r).second; });
  };
  for (size_t i = 0; i < m; ++i) {
    auto it = alternatives.find(members[i]);
    if (it != alternatives.end()) cur[i] = it->second;
    dedup_keep_first(cur[i]);
    for (size_t j = 0; j < i; ++j) {
      std::vector<Rhs> next;
      for (const Rhs& r : cur[i]) {
        if (!r.empty() && is_nonterminal_id(r[0], members[j])) {
          for (const Rhs& d : cur[j]) {
            Rhs w = d;
            w.insert(w.end(), r.begin() + 1, r.end());
            next.push_back(std::move(w));
          }
          check_rule_growth(next);
        } else {
          next.push_back(r);
        }
      }
      dedup_keep_first(next);
      cur[i] = std::move(next);
    }
    const uint32_t x = members[i];
    std::vector<Rhs> base;
    std::vector<Rhs> rec;
    for (Rhs& r : cur[i]) {
      if (!r.empty() && is_nonterminal_id(r[0], x)) {
        if (r.size() > 1) rec.emplace_back(r.begin() + 1, r.end());
      } else {
        base.push_back(std::move(r));
      }
    }
    cur[i].clear();
    if (rec.empty()) {
      cur[i] = std::move(base);
      continue;
    }
    if (base.empty()) continue;  // only X -> X ...: X derives nothing
    check_nonterminal_id(next_fresh);
    const uint32_t t = next_fresh++;
    cur[i] = base;
    for (const Rhs& b : base) {
      Rhs w = b;
      w.push_back(nonterminal_symbol(t));
      cur[i].push_back(std::move(w));
    }
    for (const Rhs& a : rec) tails[i].push_back(Rule{t, a});
    for (const Rhs& a : rec) {
      Rule w{t, {nonterminal_symbol(t)}};
      w.rhs.insert(w.rhs.end(), a.begin(), a.end());
      tails[i].push_back(std::move(w));
    }
  }
  std::vector<Rule> out;
  for (size_t i = 0; i < m; ++i) {
    for (Rhs& r : cur[i]) out.push_back(Rule{members[i], std::move(r)});
    for (Rule& r : tails[i]) out.push_back(std::move(r));
  }
  return out;
}

bool eliminate_hidden_left_recursion(Edit& edit) {
  const Nullable nullable = Nullable::compute(edit.view());
  bool changed = false;
  for (size_t sweep = 0;; ++sweep) {
    BoundaryGraph graph = BoundaryGraph::build(edit.view(), nullable, false);
    if (!graph.has_indirect_cycle()) return changed;
    if (sweep == kMaxHiddenLeftSweeps) {
      invariant::fail_compilation_resource_limit(fmt::format(
          "hidden left recursion elimination did not settle within {} sweeps",
          kMaxHiddenLeftSweeps));
    }
    graph.sort_lists();
    const std::vector<uint32_t> comp = component_numbers(graph);
    auto in_component = [&](uint32_t x, uint32_t c) { return x < comp.size() && comp[x] == c; };

    std::map<uint32_t, std::vector<Rhs>> alternatives;
    for (uint32_t p : edit.order()) {
      const Rule& r = edit.rule(p);
      if (r.lhs < comp.size() && comp[r.lhs] != kNoComponent) alternatives[r.lhs].push_back(r.rhs);
    }
    for (auto& [x, alts] : alternatives) {
      std::sort(alts.begin(), alts.end());
      alts.erase(std::unique(alts.begin(), alts.end()), alts.end());
    }

    // First pass: the walk's proposals per rule, and which components hold
    // a cycle the walk cannot follow.
    struct Proposal {
      std::vector<Rule> candidates;
      bool replace = false;
    };
    std::vector<Proposal> proposals(edit.order().size());
    std::set<uint32_t> fallback;  // component numbers
    std::vector<Rhs> emitted;
    size_t proposed_rules = 0;
    size_t proposed_symbols = 0;
    for (size_t i = 0; i < edit.order().size(); ++i) {
      const Rule& r = edit.rule(edit.order()[i]);
      const uint32_t a = r.lhs;
      if (a >= comp.size() || comp[a] == kNoComponent || r.rhs.empty()) continue;
      const uint32_t c = comp[a];
      const size_t n = r.rhs.size();
      size_t k = 0;
      while (k < n && is_nonterminal(r.rhs[k]) && nullable.contains(r.rhs[k].id)) ++k;
      for (size_t j = 1; j <= k; ++j) {
        if (j < n && is_nonterminal(r.rhs[j]) && in_component(r.rhs[j].id, c)) {
          proposals[i].candidates.push_back(Rule{a, {r.rhs.begin() + j, r.rhs.end()}});
        }
      }
      if (k < n && is_nonterminal(r.rhs[k]) && r.rhs[k].id != a && in_component(r.rhs[k].id, c)) {
        emitted.clear();
        if (expansion_walk(r.rhs[k].id, a, comp, alternatives, emitted)) fallback.insert(c);
        for (Rhs& e : emitted) {
          e.insert(e.end(), r.rhs.begin() + k + 1, r.rhs.end());
          proposed_symbols += e.size();
          proposals[i].candidates.push_back(Rule{a, std::move(e)});
        }
        proposed_rules += emitted.size();
        check_rewrite_growth(proposed_rules, proposed_symbols);
        // With a nullable prefix the expansions cover only the derivations
        // in which the prefix is empty, so such a rule must stay.
        if (!emitted.empty() && k == 0) proposals[i].replace = true;
      }
    }

    std::vector<Rule> candidates;
    std::vector<bool> forced;  // rewritten components: not filtered by `existing`
    std::vector<bool> replaced(edit.order().size(), false);
    for (size_t i = 0; i < edit.order().size(); ++i) {
      const uint32_t a = edit.rule(edit.order()[i]).lhs;
      if (a < comp.size() && fallback.contains(comp[a])) {
        replaced[i] = true;
        continue;
      }
      for (Rule& cand : proposals[i].candidates) {
        candidates.push_back(std::move(cand));
        forced.push_back(false);
      }
      replaced[i] = proposals[i].replace;
    }
    if (!fallback.empty()) {
      // Components in order of their smallest member.
      std::map<uint32_t, std::vector<uint32_t>> members_by_first;
      std::map<uint32_t, std::vector<uint32_t>> members_of;
      for (uint32_t x = 0; x < comp.size(); ++x) {
        if (comp[x] != kNoComponent && fallback.contains(comp[x])) members_of[comp[x]].push_back(x);
      }
      for (auto& [c, members] : members_of) members_by_first[members.front()] = members;
      std::map<uint32_t, std::vector<Rhs>> rules_of;
      for (uint32_t p : edit.order()) {
        const Rule& r = edit.rule(p);
        if (r.lhs < comp.size() && fallback.contains(comp[r.lhs])) rules_of[r.lhs].push_back(r.rhs);
      }
      uint32_t next_fresh = edit.view().max_nt() + 1;
      for (const auto& [first, members] : members_by_first) {
        for (Rule& r : rewrite_component_in_order(members, rules_of, next_fresh)) {
          candidates.push_back(std::move(r));
          forced.push_back(true);
        }
      }
    }

    absl::flat_hash_set<KeyRef, KeyRefHash> existing;
    for (uint32_t p : edit.order()) existing.insert(KeyRef{edit.rule(p).lhs, edit.rule(p).rhs});
    absl::flat_hash_set<KeyRef, KeyRefHash> seen;
    std::vector<bool> added(candidates.size(), false);
    for (size_t i = 0; i < candidates.size(); ++i) {
      const KeyRef key{candidates[i].lhs, candidates[i].rhs};
      added[i] = (forced[i] || !existing.contains(key)) && seen.insert(key).second;
    }
    ZORVANE_ASSERT(added.size() == candidates.size(), "one addition decision per rule");

    std::vector<uint32_t> order;
    bool any_replaced = false;
    ZORVANE_ASSERT(replaced.size() == edit.order().size(), "one replacement decision per old rule");
    for (size_t i = 0; i < edit.order().size(); ++i) {
      if (replaced[i]) {
        any_replaced = true;
      } else {
        order.push_back(edit.order()[i]);
      }
    }
    // `existing` and `seen` borrow from the pool and the candidates; they
    // are done with before anything is pushed.
    existing.clear();
    seen.clear();
    size_t survivors = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (!added[i]) continue;
      order.push_back(edit.push(std::move(candidates[i])));
      ++survivors;
    }
    edit.set_order(std::move(order));
    if (survivors == 0) return changed || any_replaced;
    changed = true;
  }
}

void dedup_edit(Edit& edit) {
  const View view = edit.view();
  const uint32_t n = view.max_nt() + 1;
  struct Info {
    std::optional<uint32_t> first;  // view position
    uint32_t count = 0;
    bool varies = false;
  };
  std::vector<Info> info(n);
  for (uint32_t i = 0; i < view.size(); ++i) {
    Info& e = info[view[i].lhs];
    ++e.count;
    if (!e.first) {
      e.first = i;
    } else if (!e.varies && view[*e.first].rhs != view[i].rhs) {
      e.varies = true;
    }
  }
  std::map<uint32_t, const std::vector<Symbol>*> single;
  for (uint32_t a = 0; a < n; ++a) {
    if (info[a].first && !info[a].varies) single[a] = &view[*info[a].first].rhs;
  }
  const std::set<uint32_t> flattenable = acyclic_single_productions(single);
  auto production_of = [&](uint32_t a) -> const std::vector<Symbol>* {
    return flattenable.contains(a) ? single.at(a) : nullptr;
  };
  FlattenMemo memo;
  std::vector<std::unique_ptr<Rhs>> owned;
  absl::flat_hash_set<KeyRef, KeyRefHash> keys;
  std::vector<bool> keep(view.size(), true);
  for (uint32_t i = 0; i < view.size(); ++i) {
    const Rule& r = view[i];
    if (info[r.lhs].count == 1) continue;
    std::span<const Symbol> key = r.rhs;
    const bool flatten = std::any_of(r.rhs.begin(), r.rhs.end(), [&](const Symbol& s) {
      return is_nonterminal(s) && flattenable.contains(s.id);
    });
    if (flatten) {
      if (auto flat = detail::flatten_rhs(r.rhs, production_of, memo)) {
        owned.push_back(std::make_unique<Rhs>(std::move(*flat)));
        key = *owned.back();
      }
    }
    keep[i] = keys.insert(KeyRef{r.lhs, key}).second;
  }
  ZORVANE_ASSERT(keep.size() == edit.order().size(), "one dedup decision per rule");
  std::vector<uint32_t> order;
  for (size_t i = 0; i < keep.size(); ++i) {
    if (keep[i]) order.push_back(edit.order()[i]);
  }
  edit.set_order(std::move(order));
}

}  // namespace zorvane::glr::normalization
