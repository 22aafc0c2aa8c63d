#include "zorvane/grammar/rewrite/exact_subtraction_lowering.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "zorvane/grammar/lower/lowerer.hpp"
#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/grammar/model/expr_nfa.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::grammar::exact_subtraction_lowering {

namespace {

using G = GrammarExpr;
using Removed = std::vector<size_t>;

const GrammarExpr& strip_groups(const GrammarExpr& e) {
  const GrammarExpr* cur = &e;
  while (const auto* g = cur->as<G::GroupNode>()) cur = g->expr.get();
  return *cur;
}

std::vector<GrammarExpr> top_level_alternatives(const GrammarExpr& expr) {
  const GrammarExpr& s = strip_groups(expr);
  if (const auto* c = s.as<G::ChoiceNode>()) return c->alternatives;
  return {s};
}

struct Resolved {
  std::string lhs;
  Removed removed;
};

// Rule bodies as they were before any rewriting (a later definition of a
// name wins), and the canonical comparison shared with lowering.
class Resolver {
 public:
  explicit Resolver(const NamedGrammar& g) {
    for (const auto& r : g.rules) {
      exprs_.insert_or_assign(r.name, r.expr);
      lowerer_.terminal_rule_flags[r.name] = r.is_terminal;
    }
    for (const auto& [name, e] : exprs_) lowerer_.rule_exprs[name] = &e;
  }

  const GrammarExpr* expr_of(const std::string& name) const {
    auto it = exprs_.find(name);
    return it == exprs_.end() ? nullptr : &it->second;
  }

  Result<std::vector<GrammarExpr>> exact_subtraction_alternatives(const GrammarExpr& e) const {
    switch (e.kind()) {
      case GrammarExprKind::Ref: {
        const auto& name = e.as<G::RefNode>()->name;
        const GrammarExpr* body = expr_of(name);
        if (body == nullptr) {
          return std::unexpected(Error::grammar_parse(
              fmt::format("unknown rule referenced in exact alternative subtraction: {}", name)));
        }
        return top_level_alternatives(*body);
      }
      case GrammarExprKind::Group: return top_level_alternatives(*e.as<G::GroupNode>()->expr);
      case GrammarExprKind::Choice: {
        std::vector<GrammarExpr> out;
        for (const auto& a : e.as<G::ChoiceNode>()->alternatives) {
          auto part = exact_subtraction_alternatives(a);
          if (!part) return part;
          for (auto& x : *part) out.push_back(std::move(x));
        }
        return out;
      }
      default: return std::vector<GrammarExpr>{e};
    }
  }

  Result<std::optional<Resolved>> resolve_site(const GrammarExpr& e) {
    const auto* ex = e.as<G::ExcludeNode>();
    if (ex == nullptr) return std::optional<Resolved>();
    const auto* ref = strip_groups(*ex->left).as<G::RefNode>();
    if (ref == nullptr) return std::optional<Resolved>();
    auto flag = lowerer_.terminal_rule_flags.find(ref->name);
    if (flag == lowerer_.terminal_rule_flags.end() || flag->second) return std::optional<Resolved>();
    std::vector<GrammarExpr> canon;
    for (const auto& a : top_level_alternatives(*expr_of(ref->name))) {
      auto c = lowerer_.canonical_exact_expr(a);
      if (!c) return std::unexpected(c.error());
      canon.push_back(std::move(*c));
    }
    auto subs = exact_subtraction_alternatives(*ex->right);
    if (!subs) return std::unexpected(subs.error());
    std::vector<bool> taken(canon.size(), false);
    Removed removed;
    for (const auto& s : *subs) {
      auto c = lowerer_.canonical_exact_expr(s);
      if (!c) return std::unexpected(c.error());
      for (size_t i = 0; i < canon.size(); ++i) {
        if (!taken[i] && canon[i] == *c) {
          taken[i] = true;
          removed.push_back(i);
          break;
        }
      }
    }
    std::sort(removed.begin(), removed.end());
    return std::optional<Resolved>(Resolved{ref->name, std::move(removed)});
  }

 private:
  std::map<std::string, GrammarExpr> exprs_;
  Lowerer lowerer_;
};

struct LhsCollection {
  std::vector<Removed> lists;
  std::set<Removed> seen;
};

// Children in walk order; E is GrammarExpr or const GrammarExpr.
template <class E>
std::vector<E*> children_of(E& e) {
  std::vector<E*> out;
  auto visit = [&](auto& n) {
    using N = std::decay_t<decltype(n)>;
    if constexpr (std::is_same_v<N, G::GroupNode> || std::is_same_v<N, G::RepeatNode>) {
      out.push_back(n.expr.get());
    } else if constexpr (std::is_same_v<N, G::SequenceNode>) {
      for (auto& c : n.items) out.push_back(&c);
    } else if constexpr (std::is_same_v<N, G::ChoiceNode>) {
      for (auto& c : n.alternatives) out.push_back(&c);
    } else if constexpr (std::is_same_v<N, G::ExcludeNode> || std::is_same_v<N, G::IntersectNode>) {
      out.push_back(n.left.get());
      out.push_back(n.right.get());
    } else if constexpr (std::is_same_v<N, G::SeparatedSequenceNode>) {
      for (auto& it : n.items) out.push_back(&it.expr);
      out.push_back(n.separator.get());
    } else if constexpr (std::is_same_v<N, G::ExprNfaNode>) {
      for (auto& sym : n.nfa->symbols) out.push_back(&sym);
    }
  };
  if constexpr (std::is_const_v<E>) {
    std::visit(visit, e.node());
  } else {
    std::visit(visit, e.node_mut());
  }
  return out;
}

Result<void> collect_expr(const GrammarExpr& e, Resolver& resolver, std::map<std::string, LhsCollection>& sites,
                          size_t& count) {
  auto r = resolver.resolve_site(e);
  if (!r) return std::unexpected(r.error());
  if (*r) {
    ++count;
    auto& c = sites[(*r)->lhs];
    if (c.seen.insert((*r)->removed).second) c.lists.push_back((*r)->removed);
    return {};
  }
  for (const GrammarExpr* child : children_of(e)) {
    if (auto x = collect_expr(*child, resolver, sites, count); !x) return x;
  }
  return {};
}

Result<void> rewrite_expr(GrammarExpr& e, Resolver& resolver,
                          const std::map<std::string, std::map<Removed, std::string>>& results) {
  auto r = resolver.resolve_site(e);
  if (!r) return std::unexpected(r.error());
  if (*r) {
    auto lhs = results.find((*r)->lhs);
    if (lhs != results.end()) {
      if (auto it = lhs->second.find((*r)->removed); it != lhs->second.end()) {
        e = G::ref(it->second);
        return {};
      }
    }
  }
  for (GrammarExpr* child : children_of(e)) {
    if (auto x = rewrite_expr(*child, resolver, results); !x) return x;
  }
  return {};
}

class NameAllocator {
 public:
  explicit NameAllocator(const NamedGrammar& g) {
    for (const auto& r : g.rules) used_.insert(r.name);
  }
  std::string alloc(const std::string& base) {
    uint64_t& counter = counters_[base];
    while (true) {
      std::string candidate = counter == 0 ? base : fmt::format("{}_{}", base, counter);
      ++counter;
      if (used_.insert(candidate).second) return candidate;
    }
  }

 private:
  std::set<std::string> used_;
  std::map<std::string, uint64_t> counters_;
};

struct SegmentTreeBuilder {
  const std::vector<std::string>& parts;
  std::string sanitized;
  std::map<std::pair<size_t, size_t>, std::string> memo;
  NameAllocator& names;
  std::vector<NamedRule>& out;

  std::string node_ref(size_t lo, size_t hi) {
    if (hi - lo == 1) return parts[lo];
    if (auto it = memo.find({lo, hi}); it != memo.end()) return it->second;
    const size_t mid = lo + (hi - lo) / 2;
    std::string left = node_ref(lo, mid);
    std::string right = node_ref(mid, hi);
    std::string name = names.alloc(fmt::format("__exact_sub_{}_tree", sanitized));
    out.push_back(NamedRule{name, G::choice({G::ref(left), G::ref(right)}), false, true});
    memo.emplace(std::make_pair(lo, hi), name);
    return name;
  }

  void collect_cover_refs(size_t a, size_t b, size_t lo, size_t hi, std::vector<std::string>& refs) {
    if (b <= lo || hi <= a) return;
    if (a <= lo && hi <= b) {
      refs.push_back(node_ref(lo, hi));
      return;
    }
    const size_t mid = lo + (hi - lo) / 2;
    collect_cover_refs(a, b, lo, mid, refs);
    collect_cover_refs(a, b, mid, hi, refs);
  }
};

}  // namespace

std::string sanitize_name_component(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? c : '_';
  }
  return out.empty() ? "rule" : out;
}

Result<void> lower_exact_subtractions(NamedGrammar& grammar) {
  // The walks below recurse once per level.
  for (const auto& r : grammar.rules) {
    if (auto n = check_grammar_expr_nesting(r.expr); !n) return n;
  }
  Resolver resolver(grammar);
  std::map<std::string, LhsCollection> sites;
  size_t count = 0;
  for (const auto& r : grammar.rules) {
    if (r.is_terminal) continue;
    if (auto x = collect_expr(r.expr, resolver, sites, count); !x) return x;
  }
  if (count == 0) return {};

  NameAllocator names(grammar);
  std::vector<NamedRule> new_rules;
  std::map<std::string, std::map<Removed, std::string>> results;
  for (const auto& [lhs, coll] : sites) {
    const GrammarExpr* body = resolver.expr_of(lhs);
    if (body == nullptr) invariant::fail_internal_invariant("lhs rule must exist while lowering exact subtractions");
    const std::vector<GrammarExpr> alts = top_level_alternatives(*body);
    const std::string s = sanitize_name_component(lhs);
    // Parts: alternatives with equal membership lists, in order of opening.
    std::map<std::vector<size_t>, size_t> part_of_membership;
    std::vector<std::vector<size_t>> parts;
    for (size_t i = 0; i < alts.size(); ++i) {
      std::vector<size_t> membership;
      for (size_t j = 0; j < coll.lists.size(); ++j) {
        if (std::binary_search(coll.lists[j].begin(), coll.lists[j].end(), i)) membership.push_back(j);
      }
      auto [it, fresh] = part_of_membership.emplace(std::move(membership), parts.size());
      if (fresh) parts.emplace_back();
      parts[it->second].push_back(i);
    }
    std::vector<std::string> part_names;
    for (const auto& p : parts) {
      std::string name = names.alloc(fmt::format("__exact_sub_{}_part", s));
      std::vector<GrammarExpr> members;
      for (size_t i : p) members.push_back(alts[i]);
      GrammarExpr b = members.size() == 1 ? std::move(members.front()) : G::choice(std::move(members));
      new_rules.push_back(NamedRule{name, std::move(b), false, true});
      part_names.push_back(std::move(name));
    }
    SegmentTreeBuilder tree{part_names, s, {}, names, new_rules};
    const size_t m = parts.size();
    for (const auto& removed : coll.lists) {
      std::string name = names.alloc(fmt::format("__exact_sub_{}_result", s));
      std::vector<std::string> refs;
      size_t p = 0;
      while (p < m) {
        auto survives = [&](size_t q) {
          return !std::binary_search(removed.begin(), removed.end(), parts[q].front());
        };
        if (!survives(p)) {
          ++p;
          continue;
        }
        size_t end = p;
        while (end < m && survives(end)) ++end;
        tree.collect_cover_refs(p, end, 0, m, refs);
        p = end;
      }
      GrammarExpr b;
      if (refs.empty()) {
        b = G::choice({});
      } else if (refs.size() == 1) {
        b = G::ref(refs.front());
      } else {
        std::vector<GrammarExpr> r;
        for (auto& x : refs) r.push_back(G::ref(std::move(x)));
        b = G::choice(std::move(r));
      }
      new_rules.push_back(NamedRule{name, std::move(b), false, true});
      results[lhs].emplace(removed, std::move(name));
    }
  }
  // Rewrite a copy so that an error leaves the grammar as it was.
  std::vector<NamedRule> rules = grammar.rules;
  for (auto& r : rules) {
    if (r.is_terminal) continue;
    if (auto x = rewrite_expr(r.expr, resolver, results); !x) return x;
  }
  for (auto& r : new_rules) rules.push_back(std::move(r));
  grammar.rules = std::move(rules);
  return {};
}

}  // namespace zorvane::grammar::exact_subtraction_lowering
