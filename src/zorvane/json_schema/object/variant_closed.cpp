// Closed object variants as one body automaton. Each transition reads one
// member: the key with its colon (", " before it once a member was read)
// and the value. In the shared exploration a state holds one cursor per
// variant still possible, so variants that begin with the same members
// (same names, values of the same fixed identity or structurally equal
// schemas) share states until they part; when nothing can be shared, or the
// shared states pass the limit, every variant gets its own chain of states.
//
// States are numbered in first-in first-out order with keys taken in byte
// order (shared) or item order (side by side), from ordered maps: the
// automaton is the same for the same variants.
#include <deque>
#include <map>
#include <set>

#include "zorvane/json_schema/object/object_lowering.hpp"
#include "zorvane/json_schema/object/object_variants.hpp"

namespace zorvane::json_schema {

namespace {

using grammar::ExprNfaBuilder;

struct MergedState {
  std::vector<AnyOfFixedObjectCursor> cursors;
  bool emitted = false;
  auto operator<=>(const MergedState&) const = default;
};

struct SingleState {
  uint16_t variant = 0;
  uint16_t position = 0;
  bool emitted = false;
  auto operator<=>(const SingleState&) const = default;
};

bool same_value(const AnyOfFixedObjectItem& a, const AnyOfFixedObjectItem& b) {
  if (!a.value_identity || !b.value_identity) return schemas_structurally_equal(a.schema, b.schema);
  return *a.value_identity == *b.value_identity;
}

// The states of one exploration: an ordered map to builder ids and the
// queue of states still to expand.
template <typename State>
struct Exploration {
  ExprNfaBuilder builder;
  uint32_t accept = 0;
  std::map<State, uint32_t> ids;
  std::deque<std::pair<State, uint32_t>> queue;

  Exploration() {
    accept = builder.add_state();
    builder.nfa.states[accept].is_accepting = true;
  }

  uint32_t id_of(const State& s) {
    if (auto it = ids.find(s); it != ids.end()) return it->second;
    const uint32_t id = builder.add_state();
    ids.emplace(s, id);
    queue.emplace_back(s, id);
    return id;
  }

  void add_initial(const State& s) { builder.add_epsilon(0, id_of(s)); }
};

void add_member(Lowerer& lowerer, ExprNfaBuilder& b, uint32_t from, bool emitted,
                const std::string& key, const GrammarExpr& value, uint32_t to) {
  add_expr_nfa_symbol_path(
      b, from, {lowerer.lower_literal_key_colon_with_prefix(emitted ? ", " : "", key), value}, to);
}

std::optional<ExprNfaBuilder> shared_exploration(Lowerer& lowerer,
                                                 const std::vector<AnyOfFixedObjectVariant>& variants) {
  Exploration<MergedState> x;
  MergedState first;
  for (size_t i = 0; i < variants.size(); ++i) {
    first.cursors.push_back({static_cast<uint16_t>(i), 0});
  }
  x.add_initial(first);
  while (!x.queue.empty()) {
    if (x.ids.size() > kMaxObjectVariantStates) return std::nullopt;
    auto [state, id] = std::move(x.queue.front());
    x.queue.pop_front();
    std::set<std::string> keys;
    bool closes = false;
    for (const auto& c : state.cursors) {
      const auto& items = variants[c.variant].items;
      closes = closes || item_close_allowed(items, c.position);
      for (auto& k : legal_next_item_keys(items, c.position)) keys.insert(std::move(k));
    }
    if (closes) x.builder.add_epsilon(id, x.accept);
    for (const std::string& key : keys) {
      if (auto shared = shared_closed_any_of_key_transition(variants, state.cursors, key)) {
        const uint32_t to = x.id_of({std::move(shared->cursors), true});
        add_member(lowerer, x.builder, id, state.emitted, key, shared->value, to);
        continue;
      }
      for (const auto& c : state.cursors) {
        const auto& items = variants[c.variant].items;
        const auto i = next_item_named(items, c.position, key);
        if (!i) continue;
        const uint32_t to = x.id_of({{{c.variant, static_cast<uint16_t>(*i + 1)}}, true});
        add_member(lowerer, x.builder, id, state.emitted, key, items[*i].value_expr, to);
      }
    }
  }
  return std::move(x.builder);
}

std::optional<ExprNfaBuilder> side_by_side(Lowerer& lowerer,
                                           const std::vector<AnyOfFixedObjectVariant>& variants) {
  Exploration<SingleState> x;
  for (size_t i = 0; i < variants.size(); ++i) x.add_initial({static_cast<uint16_t>(i), 0, false});
  while (!x.queue.empty()) {
    if (x.ids.size() > kMaxObjectVariantStates) return std::nullopt;
    auto [state, id] = x.queue.front();
    x.queue.pop_front();
    const auto& items = variants[state.variant].items;
    if (item_close_allowed(items, state.position)) x.builder.add_epsilon(id, x.accept);
    for (const std::string& key : legal_next_item_keys(items, state.position)) {
      const auto i = next_item_named(items, state.position, key);
      if (!i) continue;
      const uint32_t to = x.id_of({state.variant, static_cast<uint16_t>(*i + 1), true});
      add_member(lowerer, x.builder, id, state.emitted, key, items[*i].value_expr, to);
    }
  }
  return std::move(x.builder);
}

}  // namespace

bool closed_any_of_variants_have_shareable_property(
    const std::vector<AnyOfFixedObjectVariant>& variants) {
  if (variants.empty() || variants.front().items.empty()) return false;
  if (variants.size() == 1) return true;
  for (const auto& item : variants.front().items) {
    bool everywhere = true;
    for (size_t v = 1; v < variants.size() && everywhere; ++v) {
      bool found = false;
      for (const auto& other : variants[v].items) {
        if (other.name == item.name && same_value(item, other)) {
          found = true;
          break;
        }
      }
      everywhere = found;
    }
    if (everywhere) return true;
  }
  return false;
}

std::optional<SharedKeyTransition> shared_closed_any_of_key_transition(
    const std::vector<AnyOfFixedObjectVariant>& variants,
    const std::vector<AnyOfFixedObjectCursor>& cursors, const std::string& key) {
  if (cursors.size() < 2) return std::nullopt;
  SharedKeyTransition out;
  const AnyOfFixedObjectItem* reference = nullptr;
  for (const auto& c : cursors) {
    const auto& items = variants[c.variant].items;
    const auto i = next_item_named(items, c.position, key);
    if (!i) return std::nullopt;
    if (reference == nullptr) {
      reference = &items[*i];
      out.value = reference->value_expr;
    } else if (!same_value(*reference, items[*i])) {
      return std::nullopt;
    }
    out.cursors.push_back({c.variant, static_cast<uint16_t>(*i + 1)});
  }
  return out;
}

std::optional<GrammarExpr> lower_closed_any_of_object_variants_expr_nfa(
    Lowerer& lowerer, const std::vector<AnyOfFixedObjectVariant>& variants, bool admit_non_object) {
  if (variants.empty()) return std::nullopt;
  // Cursors hold 16-bit indices: a longer list would wrap them and read the
  // wrong variant or item, so such unions take the general road.
  if (variants.size() > kMaxObjectVariantIndex) return std::nullopt;
  for (const auto& v : variants) {
    if (v.items.size() > kMaxObjectVariantIndex) return std::nullopt;
  }
  std::optional<ExprNfaBuilder> builder;
  if (variants.size() >= 2 && closed_any_of_variants_have_shareable_property(variants)) {
    builder = shared_exploration(lowerer, variants);
  }
  if (!builder) builder = side_by_side(lowerer, variants);
  if (!builder) return std::nullopt;
  std::string name = lowerer.fresh_rule_name("json_anyof_object_body");
  grammar::ExprNFA nfa = grammar::into_determinized_and_minimized(std::move(*builder).build());
  lowerer.add_nonterminal_rule(name, GrammarExpr::expr_nfa(std::move(nfa)));
  GrammarExpr object = GrammarExpr::sequence({lit("{"), r(std::move(name)), lit("}")});
  if (!admit_non_object) return object;
  return GrammarExpr::choice({std::move(object), r("json_array"), r("JSON_STRING"), r("JSON_NUMBER"),
                              r("JSON_BOOL"), r("JSON_NULL")});
}

}  // namespace zorvane::json_schema
