#include "zorvane/json_schema/lowerer.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "zorvane/error/error.hpp"
#include "zorvane/json_schema/schema_record.hpp"

namespace zorvane::json_schema {

JsonPatternPartitionKey JsonPatternPartitionKey::from(const StringSchema& schema) {
  return {schema.min_length, schema.max_length, schema.pattern, schema.format};
}

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr uint64_t kMemoHashSeed = 0x517CC1B727220A95ULL;

uint64_t mix(uint64_t h, uint64_t w) { return (std::rotl(h, 5) ^ w) * kMemoHashSeed; }

uint64_t read_le(const uint8_t* p, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(p[i]) << (8 * i);
  return w;
}

}  // namespace

uint64_t structural_key_hash(const StructuralSchemaCacheKey& key) {
  uint64_t size = encoded_schema_size(key.schema) + 4 + 4 + 8;
  for (const auto& ref : key.active_refs) size += 8 + ref.size();
  std::vector<uint8_t> bytes;
  bytes.reserve(size);
  encode_schema(key.schema, bytes);
  put_u32(bytes, static_cast<uint32_t>(key.terminal_class));
  put_u32(bytes, key.additional_properties_context ? 1 : 0);
  put_u64(bytes, key.active_refs.size());
  for (const auto& ref : key.active_refs) {
    put_u64(bytes, ref.size());
    bytes.insert(bytes.end(), ref.begin(), ref.end());
  }
  uint64_t h = 0;
  size_t i = 0;
  const size_t n = bytes.size();
  for (; i + 8 <= n; i += 8) h = mix(h, read_le(bytes.data() + i, 8));
  if (i + 4 <= n) {
    h = mix(h, read_le(bytes.data() + i, 4));
    i += 4;
  }
  if (i + 2 <= n) {
    h = mix(h, read_le(bytes.data() + i, 2));
    i += 2;
  }
  if (i < n) h = mix(h, bytes[i]);
  return h;
}

GrammarExpr r(std::string name) { return GrammarExpr::ref(std::move(name)); }

GrammarExpr lit(std::string_view text) { return GrammarExpr::literal(text); }

GrammarExpr seq(std::vector<GrammarExpr> items) {
  if (items.empty()) return GrammarExpr::epsilon();
  if (items.size() == 1) return std::move(items.front());
  return GrammarExpr::sequence(std::move(items));
}

namespace {
bool is_ref_to(const GrammarExpr& e, std::string_view name) {
  const auto* ref = e.as<GrammarExpr::RefNode>();
  return ref != nullptr && ref->name == name;
}
}  // namespace

GrammarExpr choice(std::vector<GrammarExpr> items) {
  bool has_number = false;
  for (const auto& e : items) has_number = has_number || is_ref_to(e, "JSON_NUMBER");
  if (has_number) {
    std::vector<GrammarExpr> kept;
    kept.reserve(items.size());
    for (auto& e : items) {
      const auto* ref = e.as<GrammarExpr::RefNode>();
      // Every integer text is already a JSON_NUMBER text.
      if (ref != nullptr &&
          (ref->name == "JSON_INTEGER" || ref->name.starts_with("JSON_INTEGER_ATOM_"))) {
        continue;
      }
      kept.push_back(std::move(e));
    }
    items = std::move(kept);
  }
  if (items.size() == 1) return std::move(items.front());
  return GrammarExpr::choice(std::move(items));
}

const std::string* direct_terminal_ref(const GrammarExpr& expr,
                                       const std::set<std::string>& names) {
  const GrammarExpr* cur = &expr;
  while (const auto* g = cur->as<GrammarExpr::GroupNode>()) cur = g->expr.get();
  const auto* ref = cur->as<GrammarExpr::RefNode>();
  if (ref == nullptr || !names.contains(ref->name)) return nullptr;
  return &ref->name;
}

std::string format_warning_bytes(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    auto b = static_cast<uint8_t>(ch);
    if (b == 9) {
      out += "\\t";
    } else if (b == 10) {
      out += "\\n";
    } else if (b == 13) {
      out += "\\r";
    } else if (b >= 0x20 && b <= 0x7E) {
      out += ch;
    } else {
      out += fmt::format("\\x{:02x}", b);
    }
  }
  return out;
}

std::expected<std::string, std::string> normalize_local_ref(std::string_view reference) {
  if (!reference.empty() &&
      (reference.front() == '#' ||
       (reference.find("://") != std::string_view::npos && reference.back() == '#'))) {
    return std::string(reference);
  }
  return std::unexpected("only local JSON pointer $ref values are supported, got " +
                         error::debug_quote(reference));
}

Lowerer::Lowerer(const SchemaDocument& doc, JsonSchemaConfig cfg)
    : config(cfg), document(&doc), key_pattern_caches(make_key_pattern_caches()) {}

std::string Lowerer::fresh_rule_name(std::string_view prefix) {
  while (true) {
    std::string name = fmt::format("{}_{}", prefix, next_rule_id);
    ++next_rule_id;
    if (used_rule_names.insert(name).second) return name;
  }
}

void Lowerer::add_terminal_rule(std::string name, GrammarExpr expr) {
  used_rule_names.insert(name);
  auto [it, inserted] = terminal_classes.emplace(name, current_terminal_class);
  if (!inserted) it->second = merge_partition_class(it->second, current_terminal_class);
  rules.push_back(NamedRule{std::move(name), std::move(expr), true, false});
}

void Lowerer::add_internal_terminal_rule(std::string name, GrammarExpr expr) {
  used_rule_names.insert(name);
  rules.push_back(NamedRule{std::move(name), std::move(expr), true, true});
}

void Lowerer::add_pattern_terminal_rule_with_partition_key(std::string name, GrammarExpr expr,
                                                           JsonPatternPartitionKey key) {
  auto saved = current_terminal_class;
  current_terminal_class = JsonTerminalPartitionClass::Pattern;
  add_terminal_rule(name, std::move(expr));
  current_terminal_class = saved;
  pattern_partition_keys.insert_or_assign(std::move(name), std::move(key));
}

void Lowerer::add_nonterminal_rule(std::string name, GrammarExpr expr) {
  if (auto* nfa = expr.as_mut<GrammarExpr::ExprNfaNode>()) hoist_expr_nfa(*nfa->nfa);
  used_rule_names.insert(name);
  rules.push_back(NamedRule{std::move(name), std::move(expr), false, false});
}

GrammarExpr Lowerer::item_separator_expr() const { return r("JSON_ITEM_SEPARATOR"); }

// ---- Raw-regex hoisting ----

bool Lowerer::expr_contains_raw_regex(const GrammarExpr& expr) {
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    if (e->as<GrammarExpr::RegexNode>() != nullptr) return true;
    std::visit(
        [&](const auto& node) {
          using N = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<N, GrammarExpr::GroupNode> ||
                        std::is_same_v<N, GrammarExpr::RepeatNode>) {
            stack.push_back(node.expr.get());
          } else if constexpr (std::is_same_v<N, GrammarExpr::SequenceNode>) {
            for (const auto& i : node.items) stack.push_back(&i);
          } else if constexpr (std::is_same_v<N, GrammarExpr::ChoiceNode>) {
            for (const auto& i : node.alternatives) stack.push_back(&i);
          } else if constexpr (std::is_same_v<N, GrammarExpr::ExcludeNode> ||
                               std::is_same_v<N, GrammarExpr::IntersectNode>) {
            stack.push_back(node.left.get());
            stack.push_back(node.right.get());
          } else if constexpr (std::is_same_v<N, GrammarExpr::SeparatedSequenceNode>) {
            for (const auto& i : node.items) stack.push_back(&i.expr);
            stack.push_back(node.separator.get());
          } else if constexpr (std::is_same_v<N, GrammarExpr::ExprNfaNode>) {
            for (const auto& s : node.nfa->symbols) stack.push_back(&s);
          }
        },
        e->node());
  }
  return false;
}

void Lowerer::hoist_expr_nfa(grammar::ExprNFA& nfa) {
  bool keep = nfa.is_minimized;
  for (const auto& s : nfa.symbols) keep = keep && !expr_contains_raw_regex(s);
  nfa.is_minimized = keep;
  for (auto& s : nfa.symbols) s = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(s));
  if (!keep) nfa.minimized_dfa.reset();
}

GrammarExpr Lowerer::hoist_raw_regexes_out_of_expr_nfa_symbol(GrammarExpr expr) {
  auto& node = expr.node_mut();
  if (std::holds_alternative<GrammarExpr::RegexNode>(node)) {
    std::string name = fresh_rule_name("json_fa_regex_symbol");
    add_terminal_rule(name, std::move(expr));
    return r(std::move(name));
  }
  auto hoist_ptr = [&](std::unique_ptr<GrammarExpr>& p) {
    *p = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(*p));
  };
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, GrammarExpr::GroupNode> ||
                      std::is_same_v<N, GrammarExpr::RepeatNode>) {
          hoist_ptr(n.expr);
        } else if constexpr (std::is_same_v<N, GrammarExpr::SequenceNode>) {
          for (auto& i : n.items) i = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(i));
        } else if constexpr (std::is_same_v<N, GrammarExpr::ChoiceNode>) {
          for (auto& i : n.alternatives) i = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(i));
        } else if constexpr (std::is_same_v<N, GrammarExpr::ExcludeNode> ||
                             std::is_same_v<N, GrammarExpr::IntersectNode>) {
          hoist_ptr(n.left);
          hoist_ptr(n.right);
        } else if constexpr (std::is_same_v<N, GrammarExpr::SeparatedSequenceNode>) {
          for (auto& i : n.items) i.expr = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(i.expr));
          hoist_ptr(n.separator);
        } else if constexpr (std::is_same_v<N, GrammarExpr::ExprNfaNode>) {
          hoist_expr_nfa(*n.nfa);
        }
      },
      node);
  return expr;
}

}  // namespace zorvane::json_schema
