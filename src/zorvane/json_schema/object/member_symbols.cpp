// Member symbols of object bodies built as expression automata: a member cut
// into key and value symbols, split literal keys cut into their parts, and
// choices of additional-key terminals laid as parallel transitions.
#include "zorvane/json_schema/config.hpp"
#include "zorvane/json_schema/object/object_lowering.hpp"

namespace zorvane::json_schema {

namespace {

constexpr size_t kMaxParallelAdditionalKeys = 32;

bool is_ref_to(const GrammarExpr& e, std::string_view name) {
  const auto* ref = e.as<GrammarExpr::RefNode>();
  return ref != nullptr && ref->name == name;
}

bool is_additional_key_alternative(const GrammarExpr& e) {
  if (is_ref_to(e, "JSON_ADDITIONAL_KEY_COLON_SHARED")) return true;
  if (is_ref_to(e, "json_additional_excluded_key_colon_shared")) return true;
  const auto* ex = e.as<GrammarExpr::ExcludeNode>();
  return ex != nullptr && is_ref_to(*ex->left, "json_additional_excluded_key_colon_shared");
}

// The ordered cartesian product of per-element alternatives (earlier
// elements vary slowest).
std::vector<std::vector<GrammarExpr>> product(
    const std::vector<std::vector<std::vector<GrammarExpr>>>& per_element) {
  std::vector<std::vector<GrammarExpr>> out{{}};
  for (const auto& alternatives : per_element) {
    std::vector<std::vector<GrammarExpr>> next;
    next.reserve(out.size() * alternatives.size());
    for (const auto& prefix : out) {
      for (const auto& alt : alternatives) {
        auto path = prefix;
        path.insert(path.end(), alt.begin(), alt.end());
        next.push_back(std::move(path));
      }
    }
    out = std::move(next);
  }
  return out;
}

std::vector<std::vector<GrammarExpr>> structured_paths_walk(const GrammarExpr& s) {
  if (const auto* sq = s.as<GrammarExpr::SequenceNode>()) {
    std::vector<std::vector<std::vector<GrammarExpr>>> per;
    per.reserve(sq->items.size());
    for (const auto& item : sq->items) per.push_back(structured_paths_walk(item));
    return product(per);
  }
  if (const auto* ch = s.as<GrammarExpr::ChoiceNode>()) {
    std::vector<std::vector<GrammarExpr>> out;
    for (const auto& alt : ch->alternatives) {
      auto paths = structured_paths_walk(alt);
      out.insert(out.end(), paths.begin(), paths.end());
    }
    return out;
  }
  return {{s}};
}

}  // namespace

PairSymbols split_object_pair_symbols(const GrammarExpr& member) {
  if (const auto* sq = member.as<GrammarExpr::SequenceNode>(); sq != nullptr && sq->items.size() >= 2) {
    if (sq->items.size() == 2) return {sq->items[0], sq->items[1]};
    std::vector<GrammarExpr> rest(sq->items.begin() + 1, sq->items.end());
    return {sq->items[0], GrammarExpr::sequence(std::move(rest))};
  }
  return {member, GrammarExpr::epsilon()};
}

std::vector<PairSymbols> split_object_pair_symbol_paths(const GrammarExpr& member) {
  std::vector<PairSymbols> out;
  if (const auto* ch = member.as<GrammarExpr::ChoiceNode>()) {
    for (const auto& alt : ch->alternatives) out.push_back(split_object_pair_symbols(alt));
  } else {
    out.push_back(split_object_pair_symbols(member));
  }
  return out;
}

bool contains_ref(const GrammarExpr& expr, std::string_view name) {
  if (is_ref_to(expr, name)) return true;
  if (const auto* g = expr.as<GrammarExpr::GroupNode>()) return contains_ref(*g->expr, name);
  if (const auto* rp = expr.as<GrammarExpr::RepeatNode>()) return contains_ref(*rp->expr, name);
  if (const auto* sq = expr.as<GrammarExpr::SequenceNode>()) {
    for (const auto& i : sq->items) {
      if (contains_ref(i, name)) return true;
    }
  }
  if (const auto* ch = expr.as<GrammarExpr::ChoiceNode>()) {
    for (const auto& i : ch->alternatives) {
      if (contains_ref(i, name)) return true;
    }
  }
  return false;
}

void flatten_structured_literal_key_parts(const GrammarExpr& expr, std::vector<GrammarExpr>& out) {
  if (const auto* sq = expr.as<GrammarExpr::SequenceNode>()) {
    for (const auto& i : sq->items) flatten_structured_literal_key_parts(i, out);
    return;
  }
  out.push_back(expr);
}

std::optional<std::vector<std::vector<GrammarExpr>>> structured_literal_key_symbol_paths(
    const GrammarExpr& symbol) {
  if (!contains_ref(symbol, "JSON_QUOTE") || !contains_ref(symbol, "JSON_KEY_SUFFIX")) {
    return std::nullopt;
  }
  return structured_paths_walk(symbol);
}

std::vector<GrammarExpr> split_additional_key_colon_transition(const GrammarExpr& symbol) {
  const auto* ch = symbol.as<GrammarExpr::ChoiceNode>();
  if (ch == nullptr) return {symbol};
  // An empty choice matches nothing: the step gets no transition at all.
  if (ch->alternatives.empty()) return {};
  bool additional = false;
  for (const auto& alt : ch->alternatives) additional = additional || is_additional_key_alternative(alt);
  if (additional && ch->alternatives.size() <= kMaxParallelAdditionalKeys) return ch->alternatives;
  return {symbol};
}

std::vector<GrammarExpr> split_literal_key_symbol(const GrammarExpr& key) {
  if (contains_ref(key, "JSON_QUOTE") && contains_ref(key, "JSON_KEY_SUFFIX")) {
    std::vector<GrammarExpr> parts;
    flatten_structured_literal_key_parts(key, parts);
    return parts;
  }
  if (const auto* l = key.as<GrammarExpr::LiteralNode>(); l != nullptr && l->bytes.size() >= 2) {
    return {GrammarExpr::literal(std::vector<uint8_t>(l->bytes.begin(), l->bytes.begin() + 1)),
            GrammarExpr::literal(std::vector<uint8_t>(l->bytes.begin() + 1, l->bytes.end()))};
  }
  return split_additional_key_colon_transition(key);
}

std::vector<GrammarExpr> object_pair_path_symbols(const GrammarExpr& key, const GrammarExpr& value) {
  auto out = split_literal_key_symbol(key);
  out.push_back(value);
  return out;
}

void add_expr_nfa_symbol_path(grammar::ExprNfaBuilder& builder, uint32_t from,
                              const std::vector<GrammarExpr>& path, uint32_t to) {
  if (path.empty()) {
    builder.add_epsilon(from, to);
    return;
  }
  std::vector<std::vector<GrammarExpr>> paths;
  if (split_literal_terminals()) {
    std::vector<std::vector<std::vector<GrammarExpr>>> per;
    per.reserve(path.size());
    for (const auto& s : path) {
      auto structured = structured_literal_key_symbol_paths(s);
      per.push_back(structured ? std::move(*structured) : std::vector<std::vector<GrammarExpr>>{{s}});
    }
    paths = product(per);
  } else {
    paths.push_back(path);
  }
  for (const auto& p : paths) {
    if (p.empty()) {
      builder.add_epsilon(from, to);
      continue;
    }
    uint32_t source = from;
    for (size_t i = 0; i < p.size(); ++i) {
      const uint32_t target = i + 1 == p.size() ? to : builder.add_state();
      for (auto& s : split_additional_key_colon_transition(p[i])) {
        builder.add_transition(source, std::move(s), target);
      }
      source = target;
    }
  }
}

}  // namespace zorvane::json_schema
