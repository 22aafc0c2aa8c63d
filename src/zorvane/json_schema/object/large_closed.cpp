// Large closed objects without one automaton over every member.
//
// Prefix chain: rule P(i) stands for every admissible member list (declared
// order, only optional members left out) whose last member is item i-1.
// P(i) is item i-1 opening the object, or some P(k) followed by item i-1 in
// its later form, for every k whose skipped items k..i-2 are all optional.
// The grammar has n rules of at most n alternatives each and nothing is
// determinised, which keeps members with very long strings cheap.
//
// Key trie: the fixed-order skeleton of the expression automaton with the
// pattern members after the declared ones; every pattern key is cut into
// its literal pieces so that, determinised, keys with a common beginning
// share their states.
#include "zorvane/json_schema/object/object_lowering.hpp"

namespace zorvane::json_schema {

size_t past_last_required_item(const std::vector<ObjectItem>& items) {
  size_t out = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].required) out = i + 1;
  }
  return out;
}

std::vector<std::string> add_object_prefix_rules(Lowerer& lowerer, const std::vector<ObjectItem>& items,
                                                 size_t first, bool honour_required,
                                                 std::string_view base) {
  const size_t m = items.size() - first;
  std::vector<std::string> names;
  names.reserve(m);
  for (size_t i = 1; i <= m; ++i) {
    const ObjectItem& last = items[first + i - 1];
    std::vector<GrammarExpr> alternatives;
    // Walk k downwards to find where the skipped run stops, then emit in
    // ascending order.
    size_t lowest = i - 1;
    while (lowest > 0 && !(honour_required && items[first + lowest - 1].required)) --lowest;
    for (size_t k = lowest; k < i; ++k) {
      if (k == 0) {
        alternatives.push_back(last.first_expr);
      } else {
        alternatives.push_back(GrammarExpr::sequence({r(names[k - 1]), last.later_expr}));
      }
    }
    names.push_back(lowerer.fresh_rule_name(base));
    lowerer.add_nonterminal_rule(names.back(), choice(std::move(alternatives)));
  }
  return names;
}

GrammarExpr lower_large_closed_object_prefix_chain(Lowerer& lowerer, const std::vector<ObjectItem>& items) {
  const auto prefix = add_object_prefix_rules(lowerer, items, 0, true, "json_closed_object_prefix");
  const size_t n = items.size();
  std::vector<GrammarExpr> body;
  // Item j may end the list when items j..n-1 are all optional.
  const size_t last_required = past_last_required_item(items);
  if (last_required == 0) body.push_back(GrammarExpr::epsilon());
  for (size_t j = std::max<size_t>(last_required, 1); j <= n; ++j) body.push_back(r(prefix[j - 1]));
  return GrammarExpr::sequence({lit("{"), choice(std::move(body)), lit("}")});
}

GrammarExpr lower_large_closed_pattern_object_key_trie(
    Lowerer& lowerer, const std::vector<ObjectItem>& items, const std::vector<GrammarExpr>& pattern_pairs) {
  const size_t n = items.size();
  std::vector<PairSymbols> pairs;
  pairs.reserve(n);
  for (const auto& item : items) pairs.push_back(split_object_pair_symbols(item.first_expr));
  // Each pattern member: its key cut into literal pieces, then its value.
  std::vector<std::vector<GrammarExpr>> pattern_paths;
  for (const auto& pair : pattern_pairs) {
    for (const auto& [key, value] : split_object_pair_symbol_paths(pair)) {
      auto path = split_literal_key_symbol(key);
      path.push_back(value);
      pattern_paths.push_back(std::move(path));
    }
  }
  bool any_optional = false;
  for (const auto& item : items) any_optional = any_optional || !item.required;

  grammar::ExprNfaBuilder b;
  std::vector<uint32_t> f(n + 1), l(n + 1), s;
  for (size_t i = 0; i <= n; ++i) {
    f[i] = i == 0 ? 0 : b.add_state();
    l[i] = b.add_state();
  }
  if (any_optional) {
    s.resize(n + 1);
    for (auto& state : s) state = b.add_state();
  }
  const GrammarExpr sep = lowerer.item_separator_expr();
  for (size_t i = 0; i < n; ++i) {
    if (!items[i].required) {
      b.add_epsilon(f[i], f[i + 1]);
      b.add_epsilon(l[i], l[i + 1]);
      if (any_optional) b.add_epsilon(s[i], s[i + 1]);
    }
    const auto path = object_pair_path_symbols(pairs[i][0], pairs[i][1]);
    add_expr_nfa_symbol_path(b, f[i], path, l[i + 1]);
    if (any_optional) {
      b.add_transition(l[i], sep, s[i]);
      add_expr_nfa_symbol_path(b, s[i], path, l[i + 1]);
    } else {
      auto sep_path = path;
      sep_path.insert(sep_path.begin(), sep);
      add_expr_nfa_symbol_path(b, l[i], sep_path, l[i + 1]);
    }
  }
  b.nfa.states[f[n]].is_accepting = true;
  b.nfa.states[l[n]].is_accepting = true;
  const uint32_t t = b.add_state();
  b.nfa.states[t].is_accepting = true;
  for (const auto& path : pattern_paths) add_expr_nfa_symbol_path(b, f[n], path, t);
  if (any_optional) {
    b.add_transition(l[n], sep, s[n]);
    const uint32_t u = b.add_state();
    b.add_transition(t, sep, u);
    for (const auto& path : pattern_paths) {
      add_expr_nfa_symbol_path(b, s[n], path, t);
      add_expr_nfa_symbol_path(b, u, path, t);
    }
  } else {
    for (const auto& path : pattern_paths) {
      auto sep_path = path;
      sep_path.insert(sep_path.begin(), sep);
      add_expr_nfa_symbol_path(b, l[n], sep_path, t);
      add_expr_nfa_symbol_path(b, t, sep_path, t);
    }
  }
  std::string name = lowerer.fresh_rule_name("json_closed_object_body");
  grammar::ExprNFA nfa = grammar::into_determinized_and_minimized(std::move(b).build());
  lowerer.add_nonterminal_rule(name, GrammarExpr::expr_nfa(std::move(nfa)));
  return GrammarExpr::sequence({lit("{"), r(std::move(name)), lit("}")});
}

}  // namespace zorvane::json_schema
