#include "zorvane/grammar/lower/lowerer.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "zorvane/grammar/lower/depth_guard.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::grammar {

namespace {

using G = GrammarExpr;

const GrammarExpr& strip_groups(const GrammarExpr& e) {
  const GrammarExpr* cur = &e;
  while (auto* g = cur->as<G::GroupNode>()) cur = g->expr.get();
  return *cur;
}

bool is_memoised_kind(GrammarExprKind k) {
  switch (k) {
    case GrammarExprKind::Group:
    case GrammarExprKind::Sequence:
    case GrammarExprKind::Choice:
    case GrammarExprKind::Exclude:
    case GrammarExprKind::Intersect:
    case GrammarExprKind::Repeat:
    case GrammarExprKind::SeparatedSequence:
      return true;
    default:
      return false;
  }
}

// The bytes of a non-empty Literal, looking through Groups.
const std::vector<uint8_t>* literal_bytes(const GrammarExpr& e) {
  const GrammarExpr& s = strip_groups(e);
  if (auto* l = s.as<G::LiteralNode>(); l && !l->bytes.empty()) return &l->bytes;
  return nullptr;
}

std::string lowercase_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Environment

uint8_t comma_sep_shape() {
  auto v = util::switches::ordered_object_shape();
  if (!v) return 1;
  const std::string s = lowercase_ascii(util::trim_ascii(*v));
  if (s == "balanced") return 0;
  if (s == "right" || s == "factored") return 2;
  if (s == "leftbalanced" || s == "left-balanced" || s == "left_balanced") return 3;
  return 1;
}

uint8_t repeat_tree_shape_from_env() {
  auto v = util::switches::repeat_tree_shape();
  if (!v) return 0;
  if (*v == "balanced") return 0;
  if (*v == "left") return 1;
  if (*v == "countdown" || *v == "deterministic") return 3;
  if (*v == "leftbalanced" || *v == "left_balanced") return 4;
  return 2;
}

uint64_t left_repeat_range_back_bucket() {
  auto v = util::switches::left_repeat_range_back_bucket();
  if (!v) return 128;
  return util::parse_untrimmed_u64(*v).value_or(128);
}

uint64_t right_repeat_range_front_bucket() {
  auto v = util::switches::right_repeat_range_front_bucket();
  if (!v) return 128;
  return util::parse_untrimmed_u64(*v).value_or(128);
}

uint8_t Lowerer::repeat_shape() const {
  return options.mode == 2 ? repeat_tree_shape_from_env() : options.repeat_shape;
}

uint8_t Lowerer::sep_shape() const {
  return options.mode == 2 ? comma_sep_shape() : options.sep_shape;
}

std::vector<Symbol> Lowerer::repeat_rhs(NonterminalId lhs, Symbol item) const {
  if (options.mode & 1) return {item, Symbol::nonterminal(lhs)};
  return {Symbol::nonterminal(lhs), item};
}

// ---------------------------------------------------------------------------
// Ids and the terminal registry

NonterminalId Lowerer::nonterminal_id(const std::string& name) {
  auto [it, fresh] = nonterminal_ids.try_emplace(name, next_nonterminal_id);
  if (fresh) ++next_nonterminal_id;
  return it->second;
}

NonterminalId Lowerer::anonymous_nonterminal() {
  ++anonymous_count;
  return next_nonterminal_id++;
}

void Lowerer::add_rule(NonterminalId lhs, std::vector<Symbol> rhs) {
  rules.push_back(Rule{lhs, std::move(rhs)});
}

TerminalId Lowerer::terminal_id(const std::string& name, const std::string& pattern, bool utf8) {
  std::string key = fmt::format("{}:{}", pattern, utf8 ? "true" : "false");
  if (auto it = pattern_terminal_ids.find(key); it != pattern_terminal_ids.end()) {
    terminal_ids_by_name[name] = it->second;
    return it->second;
  }
  const auto id = static_cast<TerminalId>(terminals.size());
  pattern_terminal_ids.emplace(std::move(key), id);
  terminal_names[id] = name;
  terminal_ids_by_name[name] = id;
  std::string escaped;
  for (char c : name) escaped += regex_escape_byte(static_cast<uint8_t>(c));
  if (escaped == pattern && !utf8) {
    terminals.push_back(Terminal::literal(id, std::vector<uint8_t>(name.begin(), name.end())));
  } else {
    terminals.push_back(Terminal::pattern(id, pattern, utf8));
  }
  return id;
}

TerminalId Lowerer::literal_terminal_id(const Bytes& bytes) {
  if (auto it = literal_terminals.find(bytes); it != literal_terminals.end()) {
    terminal_ids_by_name[it->second.second] = it->second.first;
    return it->second.first;
  }
  std::string pattern;
  for (uint8_t b : bytes) pattern += regex_escape_byte(b);
  // Terminal::name of a Literal is the bytes read as UTF-8 with invalid
  // sequences replaced, exactly the display name wanted here.
  std::string display = Terminal::literal(0, bytes).name();
  const TerminalId id = terminal_id(display, pattern, false);
  literal_terminals.emplace(bytes, std::make_pair(id, std::move(display)));
  return id;
}

TerminalId Lowerer::special_terminal_id(const std::string& name, uint32_t token_id) {
  if (auto it = special_token_terminals.find(token_id); it != special_token_terminals.end()) {
    terminal_ids_by_name[name] = it->second;
    return it->second;
  }
  const auto id = static_cast<TerminalId>(terminals.size());
  special_token_terminals.emplace(token_id, id);
  terminal_names[id] = name;
  terminal_ids_by_name[name] = id;
  terminals.push_back(Terminal::special_token(id, token_id));
  return id;
}

TerminalId Lowerer::register_terminal_expr(const std::string& name, lexer::Expr expr) {
  const uint64_t h = expr.hash();
  auto& bucket = expr_terminal_buckets[h];
  for (TerminalId id : bucket) {
    if (id >= terminals.size()) continue;
    const auto* t = terminals[id].as<Terminal::Expr>();
    if (t && t->expr == expr) {
      terminal_ids_by_name[name] = id;
      return id;
    }
  }
  const auto id = static_cast<TerminalId>(terminals.size());
  terminal_names[id] = name;
  terminal_ids_by_name[name] = id;
  terminals.push_back(Terminal::expr(id, std::move(expr)));
  bucket.push_back(id);
  return id;
}

Result<lexer::Expr> Lowerer::resolve_terminal_expr(const std::optional<std::string>& name,
                                                   const GrammarExpr& expr) {
  std::unordered_set<std::string> visiting;
  if (name) visiting.insert(*name);
  return grammar_expr_to_expr(expr, terminal_rule_exprs, resolved_terminal_exprs, visiting);
}

// ---------------------------------------------------------------------------
// Expressions to symbols

Result<Symbol> Lowerer::lower_expr(const GrammarExpr& expr) {
  ZORVANE_LOWERING_DEPTH_GUARD();
  const bool memo = memoize_structure && is_memoised_kind(expr.kind());
  uint64_t h = 0;
  if (memo) {
    h = expr.hash();
    if (auto it = structural_memo.find(h); it != structural_memo.end()) {
      for (const auto& [e, sym] : it->second) {
        if (e == expr) return sym;
      }
    }
  }
  const NonterminalId n = anonymous_nonterminal();
  if (auto r = emit(n, expr); !r) return std::unexpected(std::move(r.error()));
  const Symbol sym = Symbol::nonterminal(n);
  if (memo) structural_memo[h].emplace_back(expr, sym);
  return sym;
}

Result<Symbol> Lowerer::lower_expr_terminalish(const GrammarExpr& original) {
  ZORVANE_LOWERING_DEPTH_GUARD();
  const GrammarExpr& expr = strip_groups(original);
  switch (expr.kind()) {
    case GrammarExprKind::Ref: {
      const std::string& name = expr.as<G::RefNode>()->name;
      if (!rule_exprs.contains(name)) {
        return std::unexpected(Error::grammar_parse(
            fmt::format("unknown rule referenced from nonterminal context: {}", name)));
      }
      if (internal_terminal_names.contains(name)) {
        return std::unexpected(Error::grammar_parse(
            fmt::format("internal-only terminal {} referenced from nonterminal context", name)));
      }
      return Symbol::nonterminal(nonterminal_id(name));
    }
    case GrammarExprKind::Epsilon: {
      const NonterminalId n = anonymous_nonterminal();
      add_rule(n, {});
      return Symbol::nonterminal(n);
    }
    case GrammarExprKind::Exclude:
    case GrammarExprKind::Intersect:
    case GrammarExprKind::LexerDfa: {
      if (expr.kind() != GrammarExprKind::LexerDfa) {
        auto rewrite = exact_nonterminal_subtraction_expr(expr);
        if (!rewrite) return std::unexpected(std::move(rewrite.error()));
        if (*rewrite) return lower_expr(**rewrite);
      }
      std::unordered_set<std::string> visiting;
      auto converted =
          grammar_expr_to_expr(expr, terminal_rule_exprs, resolved_terminal_exprs, visiting);
      if (!converted) return std::unexpected(std::move(converted.error()));
      const std::string name = fmt::format("__terminal_expr_{}", anonymous_count);
      return Symbol::terminal(register_terminal_expr(name, std::move(*converted)));
    }
    case GrammarExprKind::Literal:
      return Symbol::terminal(literal_terminal_id(expr.as<G::LiteralNode>()->bytes));
    case GrammarExprKind::SpecialToken: {
      const uint32_t token = expr.as<G::SpecialTokenNode>()->token_id;
      return Symbol::terminal(special_terminal_id(fmt::format("@token({})", token), token));
    }
    case GrammarExprKind::CharClass: {
      const auto* c = expr.as<G::CharClassNode>();
      const std::string text =
          c->negated ? fmt::format("[^{}]", c->body) : fmt::format("[{}]", c->body);
      return Symbol::terminal(terminal_id(text, text, c->utf8));
    }
    case GrammarExprKind::Regex: {
      const std::string& p = expr.as<G::RegexNode>()->pattern;
      return Symbol::terminal(terminal_id(p, p, true));
    }
    case GrammarExprKind::AnyByte:
      return Symbol::terminal(terminal_id(".", ".", false));
    case GrammarExprKind::ExprNFA:
      return std::unexpected(
          Error::grammar_parse("GrammarExpr::ExprNFA must be the complete expression of a named rule"));
    case GrammarExprKind::Sequence:
    case GrammarExprKind::Choice:
    case GrammarExprKind::Repeat:
    case GrammarExprKind::SeparatedSequence:
    case GrammarExprKind::Group:
      return lower_expr(expr);
  }
  return lower_expr(expr);
}

Result<void> Lowerer::emit(NonterminalId lhs, const GrammarExpr& expr, bool exclusive) {
  ZORVANE_LOWERING_DEPTH_GUARD();
  switch (expr.kind()) {
    case GrammarExprKind::Group:
      return emit(lhs, *expr.as<G::GroupNode>()->expr, exclusive);
    case GrammarExprKind::Sequence: {
      std::vector<Symbol> rhs;
      for (const GrammarExpr& item : expr.as<G::SequenceNode>()->items) {
        auto s = lower_expr(item);
        if (!s) return std::unexpected(std::move(s.error()));
        rhs.push_back(*s);
      }
      add_rule(lhs, std::move(rhs));
      return {};
    }
    case GrammarExprKind::Choice: {
      const auto& alts = expr.as<G::ChoiceNode>()->alternatives;
      std::vector<Bytes> literals;
      for (const GrammarExpr& a : alts) {
        if (const auto* b = literal_bytes(a)) literals.push_back(*b);
      }
      const bool share = literals.size() >= 16;
      // The alternatives' rules all land on lhs.
      const size_t emitted = alts.size() - (share ? literals.size() : 0) + (share ? 1 : 0);
      const bool alone = exclusive && emitted <= 1;
      if (share) {
        NonterminalId h;
        if (auto it = shared_literal_choices.find(literals); it != shared_literal_choices.end()) {
          h = it->second;
        } else {
          h = anonymous_nonterminal();
          for (const Bytes& b : literals) add_rule(h, {Symbol::terminal(literal_terminal_id(b))});
          shared_literal_choices.emplace(literals, h);
        }
        add_rule(lhs, {Symbol::nonterminal(h)});
      }
      for (const GrammarExpr& a : alts) {
        if (share && literal_bytes(a)) continue;
        if (auto r = emit(lhs, a, alone); !r) return r;
      }
      return {};
    }
    case GrammarExprKind::Epsilon:
      add_rule(lhs, {});
      return {};
    case GrammarExprKind::Repeat: {
      const auto* r = expr.as<G::RepeatNode>();
      switch (r->quantifier.kind) {
        case QuantifierKind::Optional:
          // N -> eps next to N = s* or N = s+ keeps their language, so an
          // exclusive lhs stays exclusive.
          add_rule(lhs, {});
          return emit(lhs, *r->expr, exclusive);
        case QuantifierKind::ZeroOrMore:
        case QuantifierKind::OneOrMore: {
          if (!exclusive) {
            auto own = lower_expr(expr);
            if (!own) return std::unexpected(std::move(own.error()));
            add_rule(lhs, {*own});
            return {};
          }
          auto s = lower_expr(*r->expr);
          if (!s) return std::unexpected(std::move(s.error()));
          if (r->quantifier.kind == QuantifierKind::ZeroOrMore) {
            add_rule(lhs, {});
          } else {
            add_rule(lhs, {*s});
          }
          add_rule(lhs, repeat_rhs(lhs, *s));
          return {};
        }
        case QuantifierKind::Range:
          return emit_repeat_range(lhs, *r->expr, r->quantifier.min, r->quantifier.max);
      }
      return {};
    }
    case GrammarExprKind::SeparatedSequence: {
      const auto* s = expr.as<G::SeparatedSequenceNode>();
      // With no items the sequence can only be empty: epsilon when allowed,
      // else nothing at all (the splitting below needs at least one item).
      if (s->items.empty()) {
        if (s->allow_empty) add_rule(lhs, {});
        return {};
      }
      auto inner = lower_separated_sequence_inner(s->items, *s->separator, sep_shape());
      if (!inner) return std::unexpected(std::move(inner.error()));
      add_rule(lhs, {inner->first});
      if (s->allow_empty && inner->second) add_rule(lhs, {});
      return {};
    }
    case GrammarExprKind::ExprNFA:
      return emit_expr_nfa(lhs, *expr.as<G::ExprNfaNode>()->nfa);
    default: {
      auto rewrite = exact_nonterminal_subtraction_expr(expr);
      if (!rewrite) return std::unexpected(std::move(rewrite.error()));
      if (*rewrite) return emit(lhs, **rewrite, exclusive);
      auto s = lower_expr_terminalish(expr);
      if (!s) return std::unexpected(std::move(s.error()));
      add_rule(lhs, {*s});
      return {};
    }
  }
}

}  // namespace zorvane::grammar
