// Fixed-order object bodies as expression automata. Members come in declared
// order; required ones cannot be skipped; a tail of additional pairs may
// follow the declared members. Position i lies between item i-1 and item i.
//
// Three builders: the grouped body (eight states per position: started,
// an at-least-one member written, an at-most-one member written), the
// group-free body (skip edges when there is no tail, epsilon skips with a
// tail or, for the dynamic runtime, with many optional members, where the
// automaton is kept nondeterministic), and the dependency body, whose states remember which members were
// written (2^n sets, so at most 12 members). The counted body adds to each
// position the number of members written so far, capped at the larger of
// minProperties and maxProperties, for counts no other form enforces.
#include <fmt/format.h>

#include <climits>
#include <unordered_map>

#include "zorvane/invariant/check.hpp"

#include "zorvane/json_schema/object/object_lowering.hpp"

namespace zorvane::json_schema {

namespace {

GrammarExpr separator_symbol() { return r("JSON_ITEM_SEPARATOR"); }

// Past this many optional members a body may be kept nondeterministic.
constexpr size_t kMaxDeterministicOptionalMembers = 63;
// ... and is, once its deterministic form would need more member edges than
// this (about 180 members, all optional).
constexpr uint64_t kMaxDeterministicSkipEdges = uint64_t{1} << 14;

// The member edges of the skip-edge form: from each position, one per member
// up to the next required one (to the end when none is).
uint64_t skip_edge_count(const std::vector<ObjectItem>& items) {
  uint64_t edges = 0;
  size_t reach_end = items.size();
  for (size_t i = items.size(); i-- > 0;) {
    if (items[i].required) reach_end = i + 1;
    edges += reach_end - i;
  }
  return edges;
}

// A deterministic automaton of a fixed-order body needs, after each member,
// an edge to every member up to the next required one: quadratic in the
// optional members (2,000 of them gave millions of edges and parser states,
// and 800 ran out of LR(0) states). The epsilon form is linear, and the
// grammar lowering emits it state by state as left-linear rules, so the
// parser table stays linear and the parser resolves the skips while it
// decodes. That costs the decoder more per member, so bodies whose
// deterministic form is still small keep it.
bool nondeterministic_large_body(const Lowerer& lowerer, const std::vector<ObjectItem>& items) {
  if (!lowerer.config.runtime_dynamic_large_objects) return false;
  size_t optional = 0;
  for (const auto& item : items) optional += item.required ? 0 : 1;
  return optional > kMaxDeterministicOptionalMembers &&
         skip_edge_count(items) > kMaxDeterministicSkipEdges;
}

// The built automaton: determinised and minimised, or left as built and
// marked for direct emission.
grammar::ExprNFA finish_nfa(grammar::ExprNfaBuilder builder, bool nondeterministic) {
  grammar::ExprNFA nfa = std::move(builder).build();
  if (!nondeterministic) return grammar::into_determinized_and_minimized(std::move(nfa));
  nfa.direct_emit = true;
  return nfa;
}

GrammarExpr finish_body(Lowerer& lowerer, grammar::ExprNfaBuilder builder,
                        bool nondeterministic = false) {
  std::string name = lowerer.fresh_rule_name("json_closed_object_body");
  grammar::ExprNFA nfa = finish_nfa(std::move(builder), nondeterministic);
  lowerer.add_nonterminal_rule(name, GrammarExpr::expr_nfa(std::move(nfa)));
  return GrammarExpr::sequence({lit("{"), r(std::move(name)), lit("}")});
}

// Skip edges: from F(i) (nothing written) or L(i) (something written, via
// one shared separator state) straight to any member up to the next
// required one; no epsilon transitions.
grammar::ExprNfaBuilder skip_edge_body(const std::vector<PairSymbols>& pairs,
                                       const std::vector<ObjectItem>& items) {
  const size_t n = items.size();
  grammar::ExprNfaBuilder b;
  const GrammarExpr sep = separator_symbol();
  for (const auto& p : pairs) {
    b.add_symbol(p[0]);
    b.add_symbol(p[1]);
    b.add_symbol(sep);
  }
  std::vector<uint32_t> f(n + 1), l(n + 1);
  for (size_t i = 0; i <= n; ++i) {
    f[i] = i == 0 ? 0 : b.add_state();
    l[i] = b.add_state();
  }
  std::vector<size_t> next_required(n + 1, n);
  for (size_t i = n; i-- > 0;) next_required[i] = items[i].required ? i : next_required[i + 1];
  for (size_t i = 0; i <= n; ++i) {
    if (next_required[i] == n) {
      b.nfa.states[f[i]].is_accepting = true;
      b.nfa.states[l[i]].is_accepting = true;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t reach = next_required[i] == n ? n - 1 : next_required[i];
    for (size_t j = i; j <= reach; ++j) {
      const uint32_t m = b.add_state();
      b.add_transition(f[i], pairs[j][0], m);
      b.add_transition(m, pairs[j][1], l[j + 1]);
    }
    const uint32_t s = b.add_state();
    b.add_transition(l[i], sep, s);
    for (size_t j = i; j <= reach; ++j) {
      const uint32_t m = b.add_state();
      b.add_transition(s, pairs[j][0], m);
      b.add_transition(m, pairs[j][1], l[j + 1]);
    }
  }
  return b;
}

// Epsilon skips and symbol paths; the tail pairs follow every declared member.
grammar::ExprNfaBuilder epsilon_body(const std::vector<PairSymbols>& pairs,
                                     const std::vector<ObjectItem>& items,
                                     const std::optional<GrammarExpr>& tail) {
  const size_t n = items.size();
  grammar::ExprNfaBuilder b;
  const GrammarExpr sep = separator_symbol();
  bool any_optional = false;
  for (const auto& item : items) any_optional = any_optional || !item.required;
  const bool with_separator_states = tail.has_value() && any_optional;
  std::vector<uint32_t> f(n + 1), l(n + 1), s;
  for (size_t i = 0; i <= n; ++i) {
    f[i] = i == 0 ? 0 : b.add_state();
    l[i] = b.add_state();
    if (with_separator_states) s.push_back(b.add_state());
  }
  for (size_t i = 0; i < n; ++i) {
    if (!items[i].required) {
      b.add_epsilon(f[i], f[i + 1]);
      b.add_epsilon(l[i], l[i + 1]);
      if (with_separator_states) b.add_epsilon(s[i], s[i + 1]);
    }
    add_expr_nfa_symbol_path(b, f[i], object_pair_path_symbols(pairs[i][0], pairs[i][1]), l[i + 1]);
    if (with_separator_states) {
      b.add_transition(l[i], sep, s[i]);
      add_expr_nfa_symbol_path(b, s[i], object_pair_path_symbols(pairs[i][0], pairs[i][1]), l[i + 1]);
    } else {
      auto path = object_pair_path_symbols(pairs[i][0], pairs[i][1]);
      path.insert(path.begin(), sep);
      add_expr_nfa_symbol_path(b, l[i], path, l[i + 1]);
    }
  }
  b.nfa.states[f[n]].is_accepting = true;
  b.nfa.states[l[n]].is_accepting = true;
  if (tail) {
    const PairSymbols tp = split_object_pair_symbols(*tail);
    ZORVANE_ASSERT(tail->as<GrammarExpr::SequenceNode>() != nullptr,
                   "tail pair must lower as key-colon/value sequence");
    const auto tail_path = object_pair_path_symbols(tp[0], tp[1]);
    auto sep_tail_path = tail_path;
    sep_tail_path.insert(sep_tail_path.begin(), sep);
    const uint32_t t = b.add_state();
    b.nfa.states[t].is_accepting = true;
    add_expr_nfa_symbol_path(b, f[n], tail_path, t);
    if (with_separator_states) {
      b.add_transition(l[n], sep, s[n]);
      add_expr_nfa_symbol_path(b, s[n], tail_path, t);
      const uint32_t u = b.add_state();
      b.add_transition(t, sep, u);
      add_expr_nfa_symbol_path(b, u, tail_path, t);
    } else {
      add_expr_nfa_symbol_path(b, l[n], sep_tail_path, t);
      add_expr_nfa_symbol_path(b, t, sep_tail_path, t);
    }
  }
  return b;
}

}  // namespace

GrammarExpr lower_fixed_object_body_exprnfa(Lowerer& lowerer, const std::vector<ObjectItem>& items,
                                            const std::optional<GrammarExpr>& tail,
                                            bool require_at_least_one, bool exactly_one) {
  bool grouped = false;
  for (const auto& item : items) grouped = grouped || item.in_at_least_one || item.in_at_most_one;
  if (!grouped) return lower_fixed_object_body_exprnfa_without_group(lowerer, items, tail);

  constexpr uint32_t kStarted = 1, kLeast = 2, kMost = 4;
  const size_t n = items.size();
  grammar::ExprNfaBuilder b;
  std::vector<std::array<uint32_t, 8>> st(n + 1);
  for (size_t p = 0; p <= n; ++p) {
    for (uint32_t bits = 0; bits < 8; ++bits) st[p][bits] = p == 0 && bits == 0 ? 0 : b.add_state();
  }
  const GrammarExpr sep = separator_symbol();
  for (size_t i = 0; i < n; ++i) {
    const ObjectItem& item = items[i];
    const GrammarExpr later = GrammarExpr::sequence({sep, item.first_expr});
    for (uint32_t bits = 0; bits < 8; ++bits) {
      if (!item.required) b.add_epsilon(st[i][bits], st[i + 1][bits]);
      if (item.in_at_most_one && (bits & kMost) != 0) continue;
      uint32_t to = bits | kStarted;
      if (item.in_at_least_one) to |= kLeast;
      if (item.in_at_most_one) to |= kMost;
      b.add_transition(st[i][bits], (bits & kStarted) != 0 ? later : item.first_expr, st[i + 1][to]);
    }
  }
  auto accepting = [&](uint32_t bits) {
    if (require_at_least_one && (bits & kLeast) == 0) return false;
    if (exactly_one && (bits & kMost) == 0) return false;
    return true;
  };
  for (uint32_t bits = 0; bits < 8; ++bits) b.nfa.states[st[n][bits]].is_accepting = accepting(bits);
  if (tail) {
    const GrammarExpr sep_tail = GrammarExpr::sequence({sep, *tail});
    for (uint32_t group = 0; group < 8; group += 2) {  // least and most; started set below
      const uint32_t t = b.add_state();
      b.nfa.states[t].is_accepting = accepting(group | kStarted);
      b.add_transition(st[n][group], *tail, t);
      b.add_transition(st[n][group | kStarted], sep_tail, t);
      b.add_transition(t, sep_tail, t);
    }
  }
  return finish_body(lowerer, std::move(b));
}

GrammarExpr lower_fixed_object_body_exprnfa_without_group(Lowerer& lowerer,
                                                          const std::vector<ObjectItem>& items,
                                                          const std::optional<GrammarExpr>& tail) {
  std::vector<PairSymbols> pairs;
  pairs.reserve(items.size());
  for (const auto& item : items) pairs.push_back(split_object_pair_symbols(item.first_expr));
  const bool nondeterministic = nondeterministic_large_body(lowerer, items);
  if (tail) return finish_body(lowerer, epsilon_body(pairs, items, tail), nondeterministic);
  FixedObjectTemplateKey key{items.size(), {}, {}};
  std::vector<GrammarExpr> symbols;
  std::unordered_map<GrammarExpr, int32_t> symbol_labels;
  auto label = [&](const GrammarExpr& e) {
    auto [it, added] = symbol_labels.try_emplace(e, static_cast<int32_t>(symbols.size()));
    if (added) {
      ZORVANE_ASSERT(symbols.size() < static_cast<size_t>(INT32_MAX),
                     "fixed-object expression symbol table exceeded i32 labels");
      symbols.push_back(e);
    }
    return it->second;
  };
  const GrammarExpr sep = separator_symbol();
  for (size_t i = 0; i < items.size(); ++i) {
    key.required.push_back(items[i].required ? 1 : 0);
    const PairSymbols& p = pairs[i];
    for (const GrammarExpr* e : {&p[0], &p[1], &sep, &p[0], &p[1]}) {
      key.labels.push_back(label(*e));
    }
  }
  if (!lowerer.fixed_object_templates) {
    lowerer.fixed_object_templates = std::make_shared<Lowerer::FixedObjectTemplates>();
  }
  auto& templates = *lowerer.fixed_object_templates;
  std::string name = lowerer.fresh_rule_name("json_closed_object_body");
  grammar::ExprNFA nfa;
  if (auto it = templates.cache.find(key); it != templates.cache.end()) {
    ++templates.hits;
    nfa = it->second.clone();
    nfa.symbols = std::move(symbols);
  } else {
    ++templates.misses;
    nfa = nondeterministic ? finish_nfa(epsilon_body(pairs, items, std::nullopt), true)
                           : finish_nfa(skip_edge_body(pairs, items), false);
    templates.cache.emplace(std::move(key), nfa.clone());
  }
  lowerer.add_nonterminal_rule(name, GrammarExpr::expr_nfa(std::move(nfa)));
  return GrammarExpr::sequence({lit("{"), r(std::move(name)), lit("}")});
}

std::optional<GrammarExpr> lower_counted_object_body(Lowerer& lowerer,
                                                     const std::vector<ObjectItem>& items,
                                                     const std::optional<GrammarExpr>& tail,
                                                     uint64_t min_properties,
                                                     std::optional<uint64_t> max_properties) {
  const uint64_t cap = max_properties ? *max_properties : min_properties;
  const uint64_t n = items.size();
  // Positions x counts x started, plus the tail states.
  if (cap >= kMaxCountedObjectStates || (n + 2) * (cap + 1) * 2 > kMaxCountedObjectStates) {
    return std::nullopt;
  }
  grammar::ExprNfaBuilder b;
  const size_t per_position = static_cast<size_t>(cap + 1) * 2;
  std::vector<uint32_t> st((n + 1) * per_position);
  for (size_t k = 0; k < st.size(); ++k) st[k] = k == 0 ? 0 : b.add_state();
  auto at = [&](uint64_t i, uint64_t c, bool started) {
    return st[i * per_position + c * 2 + (started ? 1 : 0)];
  };
  // One more member: past the cap either impossible (a maximum) or the same.
  auto inc = [&](uint64_t c) -> std::optional<uint64_t> {
    if (c < cap) return c + 1;
    if (max_properties) return std::nullopt;
    return cap;
  };
  const GrammarExpr sep = separator_symbol();
  for (uint64_t i = 0; i < n; ++i) {
    const GrammarExpr later = GrammarExpr::sequence({sep, items[i].first_expr});
    for (uint64_t c = 0; c <= cap; ++c) {
      for (bool started : {false, true}) {
        if (!items[i].required) b.add_epsilon(at(i, c, started), at(i + 1, c, started));
        if (auto next = inc(c)) {
          b.add_transition(at(i, c, started), started ? later : items[i].first_expr, at(i + 1, *next, true));
        }
      }
    }
  }
  for (uint64_t c = 0; c <= cap; ++c) {
    const bool ok = c >= min_properties;
    b.nfa.states[at(n, c, false)].is_accepting = ok;
    b.nfa.states[at(n, c, true)].is_accepting = ok;
  }
  if (tail) {
    const GrammarExpr sep_tail = GrammarExpr::sequence({sep, *tail});
    std::vector<uint32_t> t(cap + 1);
    for (uint64_t c = 0; c <= cap; ++c) {
      t[c] = b.add_state();
      b.nfa.states[t[c]].is_accepting = c >= min_properties;
    }
    for (uint64_t c = 0; c <= cap; ++c) {
      if (auto next = inc(c)) {
        b.add_transition(at(n, c, false), *tail, t[*next]);
        b.add_transition(at(n, c, true), sep_tail, t[*next]);
        b.add_transition(t[c], sep_tail, t[*next]);
      }
    }
  }
  return finish_body(lowerer, std::move(b));
}

SchemaResult<GrammarExpr> lower_fixed_object_body_exprnfa_with_property_dependencies(
    Lowerer& lowerer, const std::vector<ObjectItem>& items,
    const std::map<std::string, std::set<std::string>>& dependencies) {
  const size_t n = items.size();
  if (n > kMaxDependencyObjectProperties) {
    return std::unexpected(SchemaImportError::plain(fmt::format(
        "property dependencies support at most {} fixed properties", kMaxDependencyObjectProperties)));
  }
  std::map<std::string, size_t> index;
  std::vector<PairSymbols> pairs;
  uint32_t required_mask = 0;
  for (size_t i = 0; i < n; ++i) {
    index.emplace(items[i].name, i);
    pairs.push_back(split_object_pair_symbols(items[i].first_expr));
    if (items[i].required) required_mask |= 1u << i;
  }
  std::vector<uint32_t> dependency_mask(n, 0);
  uint32_t unsatisfiable_mask = 0;
  for (const auto& [name, needs] : dependencies) {
    auto it = index.find(name);
    if (it == index.end()) continue;
    for (const auto& need : needs) {
      if (auto jt = index.find(need); jt != index.end()) {
        dependency_mask[it->second] |= 1u << jt->second;
      } else {
        unsatisfiable_mask |= 1u << it->second;
      }
    }
  }
  grammar::ExprNfaBuilder b;
  // states[p][m] = {F, L} for the sets m of the first p items.
  std::vector<std::vector<std::array<uint32_t, 2>>> states(n + 1);
  for (size_t p = 0; p <= n; ++p) {
    states[p].resize(size_t{1} << p);
    for (size_t m = 0; m < states[p].size(); ++m) {
      states[p][m][0] = p == 0 && m == 0 ? 0 : b.add_state();
      states[p][m][1] = b.add_state();
    }
  }
  const GrammarExpr sep = separator_symbol();
  for (size_t i = 0; i < n; ++i) {
    const auto path = object_pair_path_symbols(pairs[i][0], pairs[i][1]);
    auto sep_path = path;
    sep_path.insert(sep_path.begin(), sep);
    for (size_t m = 0; m < states[i].size(); ++m) {
      const size_t with = m | (size_t{1} << i);
      if (!items[i].required) {
        b.add_epsilon(states[i][m][0], states[i + 1][m][0]);
        b.add_epsilon(states[i][m][1], states[i + 1][m][1]);
      }
      add_expr_nfa_symbol_path(b, states[i][m][0], path, states[i + 1][with][1]);
      add_expr_nfa_symbol_path(b, states[i][m][1], sep_path, states[i + 1][with][1]);
    }
  }
  for (size_t m = 0; m < states[n].size(); ++m) {
    bool ok = (m & required_mask) == required_mask && (m & unsatisfiable_mask) == 0;
    for (size_t a = 0; ok && a < n; ++a) {
      if ((m >> a & 1) != 0) ok = (m & dependency_mask[a]) == dependency_mask[a];
    }
    b.nfa.states[states[n][m][0]].is_accepting = ok;
    b.nfa.states[states[n][m][1]].is_accepting = ok;
  }
  return finish_body(lowerer, std::move(b));
}

}  // namespace zorvane::json_schema
