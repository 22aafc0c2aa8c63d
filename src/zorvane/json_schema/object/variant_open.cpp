// Open object variants as one body automaton. A variant reads its members in
// a fixed shape: declared properties in declared order (optional ones may
// be skipped, required ones not), then members matched by a pattern, then
// additional members.
//
// Shadow owners: a variant with only optional properties and any additional
// value (A) accepts nearly every object a stricter variant (B, its owner)
// accepts. A's states track whether the object read so far is one B accepts
// as well (same members in B's order, with values B takes); such a state
// does not close, since B's own states accept the object. Tracking must
// hold only while B really accepts: wherever a member's value may be one B
// rejects, the transition is split into B's value (still tracking) and the
// rest (excluded, free to close), so no object A accepts loses its path.
//
// States are ordered field by field in a map and expanded first-in
// first-out with keys in item order: the automaton is the same for the same
// variants. More than 4096 states decline the road.
#include <deque>
#include <map>

#include "zorvane/invariant/check.hpp"
#include "zorvane/json_schema/object/object_lowering.hpp"
#include "zorvane/json_schema/object/object_variants.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::json_schema {

namespace {

using Clock = std::chrono::steady_clock;
using grammar::ExprNfaBuilder;

enum class OwnerStatus : uint8_t { None, Excluded, Tracking };
enum class OwnerPhase : uint8_t { Declared, Additional };
enum class MemberPhase : uint8_t { Declared, Pattern, Additional };

struct OpenState {
  uint16_t variant = 0;
  uint16_t position = 0;
  OwnerStatus owner_status = OwnerStatus::None;
  OwnerPhase owner_phase = OwnerPhase::Declared;
  uint16_t owner = 0;
  uint16_t owner_position = 0;
  MemberPhase member_phase = MemberPhase::Declared;
  bool emitted = false;
  auto operator<=>(const OpenState&) const = default;
};

bool is_any_value(const GrammarExpr& e) { return e == r("json_value"); }

bool simple_open(const AnyOfObjectVariant& v) {
  return v.pattern_pair_exprs.empty() && v.pattern_sources.empty() && v.additional_value_expr &&
         is_any_value(*v.additional_value_expr);
}

bool has_required(const AnyOfObjectVariant& v) { return !v.close_allowed(0); }

// Owner fields cleared once excluded: they carry no meaning there, and
// equal states then merge.
OpenState excluded(OpenState s) {
  s.owner_status = OwnerStatus::Excluded;
  s.owner_phase = OwnerPhase::Declared;
  s.owner = 0;
  s.owner_position = 0;
  return s;
}

class OpenExploration {
 public:
  OpenExploration(Lowerer& lowerer, const std::vector<AnyOfObjectVariant>& variants)
      : lowerer_(lowerer), variants_(variants) {
    accept_ = builder_.add_state();
    builder_.nfa.states[accept_].is_accepting = true;
    for (size_t i = 0; i < variants.size(); ++i) {
      owners_.push_back(select_shadow_owner_for_variant(variants, i));
    }
  }

  // False past the state limit.
  SchemaResult<bool> run() {
    for (size_t i = 0; i < variants_.size(); ++i) {
      OpenState s;
      s.variant = static_cast<uint16_t>(i);
      if (owners_[i]) {
        s.owner_status = OwnerStatus::Tracking;
        s.owner = static_cast<uint16_t>(*owners_[i]);
      }
      builder_.add_epsilon(0, id_of(s));
    }
    while (!queue_.empty()) {
      if (ids_.size() > kMaxObjectVariantStates) return false;
      auto [state, id] = queue_.front();
      queue_.pop_front();
      auto expanded = expand(state, id);
      if (!expanded) return std::unexpected(std::move(expanded.error()));
    }
    return true;
  }

  ExprNfaBuilder take_builder() && { return std::move(builder_); }

 private:
  uint32_t id_of(const OpenState& s) {
    if (auto it = ids_.find(s); it != ids_.end()) return it->second;
    const uint32_t id = builder_.add_state();
    ids_.emplace(s, id);
    queue_.emplace_back(s, id);
    return id;
  }

  void add_path(uint32_t from, bool emitted, const std::vector<GrammarExpr>& key_parts,
                const GrammarExpr& value, const OpenState& target) {
    std::vector<GrammarExpr> path;
    if (emitted) path.push_back(r("JSON_ITEM_SEPARATOR"));
    path.insert(path.end(), key_parts.begin(), key_parts.end());
    path.push_back(value);
    add_expr_nfa_symbol_path(builder_, from, path, id_of(target));
  }

  std::vector<GrammarExpr> literal_key(const std::string& key) const {
    return split_literal_key_symbol(lowerer_.lower_literal_key_colon_with_prefix("", key));
  }

  SchemaResult<GrammarExpr> additional_key_colon(const AnyOfObjectVariant& v) {
    if (lowerer_.config.is_compat() && v.property_names.empty() && v.pattern_sources.empty()) {
      return GrammarExpr::sequence(
          {r(json_string_compat_mode() ? "JSON_KEY_STRING" : "JSON_STRING"), r("JSON_KEY_SEPARATOR")});
    }
    return lowerer_.lower_additional_key_colon(v.property_names, v.pattern_sources);
  }

  SchemaResult<void> expand(const OpenState& s, uint32_t id) {
    const AnyOfObjectVariant& v = variants_[s.variant];
    const uint16_t end = static_cast<uint16_t>(v.items.size());
    const bool tracking = s.owner_status == OwnerStatus::Tracking;
    const AnyOfObjectVariant* o = tracking ? &variants_[s.owner] : nullptr;
    const bool required_first = s.member_phase == MemberPhase::Declared && !v.close_allowed(s.position);

    if (!required_first) {
      // Closing, unless the owner accepts the object as it stands.
      const bool owner_accepts =
          tracking && !(s.owner_phase == OwnerPhase::Declared && !o->close_allowed(s.owner_position));
      if (!owner_accepts) builder_.add_epsilon(id, accept_);

      if (s.member_phase != MemberPhase::Additional) {
        OpenState target = excluded(s);
        target.position = end;
        target.member_phase = MemberPhase::Pattern;
        target.emitted = true;
        for (const auto& pair : v.pattern_pair_exprs) {
          for (const auto& [key, value] : split_object_pair_symbol_paths(pair)) {
            add_path(id, s.emitted, split_literal_key_symbol(key), value, target);
          }
        }
      }

      if (v.additional_value_expr) {
        auto expanded = expand_additional(s, id, v, o);
        if (!expanded) return expanded;
      }
    }

    if (s.member_phase == MemberPhase::Declared) expand_declared(s, id, v, o);
    return {};
  }

  SchemaResult<void> expand_additional(const OpenState& s, uint32_t id, const AnyOfObjectVariant& v,
                                       const AnyOfObjectVariant* o) {
    const uint16_t end = static_cast<uint16_t>(v.items.size());
    auto key_colon = additional_key_colon(v);
    if (!key_colon) return std::unexpected(std::move(key_colon.error()));
    OpenState target = s;
    target.position = end;
    target.member_phase = MemberPhase::Additional;
    target.emitted = true;
    if (o != nullptr) {
      const bool owner_any = o->additional_value_expr && is_any_value(*o->additional_value_expr);
      if (owner_any && (s.owner_phase == OwnerPhase::Additional || o->close_allowed(s.owner_position))) {
        target.owner_phase = OwnerPhase::Additional;
        target.owner_position = static_cast<uint16_t>(o->items.size());
      } else {
        target = excluded(target);
      }
    }
    std::vector<GrammarExpr> alternatives;
    if (const auto* ch = key_colon->as<GrammarExpr::ChoiceNode>()) {
      alternatives = ch->alternatives;
    } else {
      alternatives.push_back(std::move(*key_colon));
    }
    for (const auto& alt : alternatives) {
      add_path(id, s.emitted, split_literal_key_symbol(alt), *v.additional_value_expr, target);
    }
    if (o == nullptr) return {};

    // Owner keys read as additional members of `v`.
    OpenState out = excluded(s);
    out.position = end;
    out.member_phase = MemberPhase::Additional;
    out.emitted = true;
    if (s.owner_phase == OwnerPhase::Declared) {
      for (const std::string& key : o->legal_next_keys(s.owner_position)) {
        if (v.property_names.contains(key)) continue;
        const auto j = next_item_named(o->items, s.owner_position, key);
        const auto residual =
            j ? invalid_residual_value_for_owner(o->items[*j].value_expr) : std::nullopt;
        if (residual) {
          OpenState kept = s;
          kept.position = end;
          kept.owner_position = static_cast<uint16_t>(*j + 1);
          kept.owner_phase = OwnerPhase::Declared;
          kept.member_phase = MemberPhase::Additional;
          kept.emitted = true;
          add_path(id, s.emitted, literal_key(key), o->items[*j].value_expr, kept);
          add_path(id, s.emitted, literal_key(key), *residual, out);
        } else {
          add_path(id, s.emitted, literal_key(key), *v.additional_value_expr, out);
        }
      }
    } else {
      for (const auto& item : o->items) {
        if (v.property_names.contains(item.name)) continue;
        add_path(id, s.emitted, literal_key(item.name), *v.additional_value_expr, out);
      }
    }
    return {};
  }

  void expand_declared(const OpenState& s, uint32_t id, const AnyOfObjectVariant& v,
                       const AnyOfObjectVariant* o) {
    for (const std::string& key : v.legal_next_keys(s.position)) {
      const auto i = next_item_named(v.items, s.position, key);
      if (!i) continue;
      const GrammarExpr& value = v.items[*i].value_expr;
      OpenState target = s;
      target.position = static_cast<uint16_t>(*i + 1);
      target.member_phase = MemberPhase::Declared;
      target.emitted = true;
      if (o == nullptr) {
        add_path(id, s.emitted, literal_key(key), value, target);
        continue;
      }
      if (!is_any_value(value)) {
        add_path(id, s.emitted, literal_key(key), value, excluded(target));
        continue;
      }
      if (s.owner_phase == OwnerPhase::Declared) {
        if (const auto j = next_item_named(o->items, s.owner_position, key)) {
          target.owner_position = static_cast<uint16_t>(*j + 1);
          const GrammarExpr& owner_value = o->items[*j].value_expr;
          if (is_any_value(owner_value)) {
            add_path(id, s.emitted, literal_key(key), value, target);
          } else if (auto residual = invalid_residual_value_for_owner(owner_value)) {
            // Any value is valid here for `v`, not for the owner: values the
            // owner rejects leave the owner behind instead of losing the
            // object (which no other state would accept).
            add_path(id, s.emitted, literal_key(key), owner_value, target);
            add_path(id, s.emitted, literal_key(key), *residual, excluded(target));
          } else {
            add_path(id, s.emitted, literal_key(key), value, excluded(target));
          }
          continue;
        }
      }
      const bool owner_any = o->additional_value_expr && is_any_value(*o->additional_value_expr);
      if (o->property_names.contains(key) || !owner_any ||
          (s.owner_phase == OwnerPhase::Declared && !o->close_allowed(s.owner_position))) {
        target = excluded(target);
      } else {
        target.owner_phase = OwnerPhase::Additional;
        target.owner_position = static_cast<uint16_t>(o->items.size());
      }
      add_path(id, s.emitted, literal_key(key), value, target);
    }
  }

  Lowerer& lowerer_;
  const std::vector<AnyOfObjectVariant>& variants_;
  std::vector<std::optional<size_t>> owners_;
  ExprNfaBuilder builder_;
  uint32_t accept_ = 0;
  std::map<OpenState, uint32_t> ids_;
  std::deque<std::pair<OpenState, uint32_t>> queue_;
};

}  // namespace

GrammarExpr non_string_json_value_expr() {
  return GrammarExpr::choice(
      {r("JSON_NULL"), r("JSON_BOOL"), r("JSON_NUMBER"), r("json_object"), r("json_array")});
}

std::optional<GrammarExpr> invalid_residual_value_for_owner(const GrammarExpr& value) {
  const auto* ref = value.as<GrammarExpr::RefNode>();
  if (ref == nullptr) return std::nullopt;
  if (ref->name == "JSON_STRING") return non_string_json_value_expr();
  if (ref->name.size() > 22 && ref->name.starts_with("json_string_constrained")) {
    return GrammarExpr::choice(
        {non_string_json_value_expr(), GrammarExpr::exclude(r("JSON_STRING"), value)});
  }
  return std::nullopt;
}

std::optional<size_t> select_shadow_owner_for_variant(const std::vector<AnyOfObjectVariant>& variants,
                                                      size_t index) {
  const AnyOfObjectVariant& v = variants[index];
  if (!simple_open(v) || has_required(v)) return std::nullopt;
  std::optional<size_t> owner;
  for (size_t j = 0; j < variants.size(); ++j) {
    const AnyOfObjectVariant& c = variants[j];
    if (j == index || !simple_open(c) || c.items.empty() || !has_required(c)) continue;
    bool residuals = true;
    for (const auto& item : c.items) {
      if (item.required && !invalid_residual_value_for_owner(item.value_expr)) residuals = false;
    }
    if (!residuals) continue;
    if (owner) return std::nullopt;  // two candidates: no owner
    owner = j;
  }
  return owner;
}

SchemaResult<std::optional<GrammarExpr>> lower_open_any_of_object_variants_expr_nfa(
    Lowerer& lowerer, const std::vector<AnyOfObjectVariant>& variants, bool admit_non_object) {
  if (variants.empty()) return std::optional<GrammarExpr>{};
  auto discriminated = try_lower_discriminator_value_open_any_of_objects(lowerer, variants, admit_non_object);
  if (!discriminated || *discriminated) return discriminated;
  // States hold 16-bit indices: a longer list would wrap them, so such
  // unions take the general road.
  if (variants.size() > kMaxObjectVariantIndex) return std::optional<GrammarExpr>{};
  for (const auto& v : variants) {
    if (v.items.size() > kMaxObjectVariantIndex) return std::optional<GrammarExpr>{};
  }

  const bool profiling = util::switches::profile_compile();
  const Clock::time_point graph_start = Clock::now();
  OpenExploration exploration(lowerer, variants);
  auto finished = exploration.run();
  if (!finished) return std::unexpected(std::move(finished.error()));
  if (!*finished) return std::optional<GrammarExpr>{};
  const double graph_ms = util::elapsed_ms(graph_start);

  std::string name = lowerer.fresh_rule_name("json_anyof_object_body");
  const Clock::time_point detmin_start = Clock::now();
  grammar::ExprNFA nfa =
      grammar::into_determinized_and_minimized(std::move(exploration).take_builder().build());
  if (profiling) {
    util::ProfileLine("json_schema_open_anyof_build")
        .ms("graph_ms", graph_ms)
        .ms("determinize_minimize_ms", util::elapsed_ms(detmin_start))
        .emit();
  }
  lowerer.add_nonterminal_rule(name, GrammarExpr::expr_nfa(std::move(nfa)));
  GrammarExpr object = GrammarExpr::sequence({lit("{"), r(std::move(name)), lit("}")});
  if (!admit_non_object) return std::optional<GrammarExpr>(std::move(object));
  return std::optional<GrammarExpr>(GrammarExpr::choice({std::move(object), r("json_array"),
                                                         r("JSON_STRING"), r("JSON_NUMBER"),
                                                         r("JSON_BOOL"), r("JSON_NULL")}));
}

}  // namespace zorvane::json_schema
