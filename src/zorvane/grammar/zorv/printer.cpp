#include "zorvane/grammar/zorv/printer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <set>

#include "zorvane/invariant/check.hpp"

namespace zorvane::grammar::zorv {

namespace {

using E = GrammarExpr;

std::string_view bytes_view(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One printing pass; `depth_` bounds the recursion.
class Printer {
 public:
  std::string expr(const GrammarExpr& e);
  std::string set_operand(const GrammarExpr& e);
  std::string seq(const GrammarExpr& e);
  std::string postfix(const GrammarExpr& e);
  std::string atom(const GrammarExpr& e);

 private:
  class Level {
   public:
    explicit Level(Printer& p) : p_(p) { ++p_.depth_; }
    ~Level() { --p_.depth_; }
    bool too_deep() const { return p_.depth_ > kMaxPrintDepth; }

   private:
    Printer& p_;
  };
  std::string exclude_text(const E::ExcludeNode& n);
  size_t depth_ = 0;
};

constexpr const char* kTooDeep = "/*nesting-too-deep*/ eps";

std::string Printer::exclude_text(const E::ExcludeNode& n) {
  std::string out = set_operand(*n.left) + " - ";
  const auto* c = n.right->as<E::ChoiceNode>();
  if (c && !c->alternatives.empty()) {
    for (size_t i = 0; i < c->alternatives.size(); ++i) {
      if (i) out += " - ";
      out += set_operand(c->alternatives[i]);
    }
  } else {
    out += set_operand(*n.right);
  }
  return out;
}

std::string Printer::expr(const GrammarExpr& e) {
  Level level(*this);
  if (level.too_deep()) return kTooDeep;
  if (const auto* c = e.as<E::ChoiceNode>()) {
    std::string out;
    for (size_t i = 0; i < c->alternatives.size(); ++i) {
      if (i) out += " | ";
      out += seq(c->alternatives[i]);
    }
    return out;
  }
  if (const auto* x = e.as<E::ExcludeNode>()) return exclude_text(*x);
  if (const auto* x = e.as<E::IntersectNode>()) {
    return set_operand(*x->left) + " & " + set_operand(*x->right);
  }
  return seq(e);
}

std::string Printer::set_operand(const GrammarExpr& e) {
  switch (e.kind()) {
    case GrammarExprKind::Choice:
    case GrammarExprKind::Exclude:
    case GrammarExprKind::Intersect:
      return "(" + expr(e) + ")";
    default:
      return expr(e);
  }
}

std::string Printer::seq(const GrammarExpr& e) {
  if (const auto* s = e.as<E::SequenceNode>()) {
    std::string out;
    for (size_t i = 0; i < s->items.size(); ++i) {
      if (i) out += ' ';
      out += postfix(s->items[i]);
    }
    return out;
  }
  return postfix(e);
}

std::string Printer::postfix(const GrammarExpr& e) {
  if (const auto* r = e.as<E::RepeatNode>()) return atom(*r->expr) + dump_quantifier(r->quantifier);
  return atom(e);
}

std::string Printer::atom(const GrammarExpr& e) {
  Level level(*this);
  if (level.too_deep()) return kTooDeep;
  return std::visit(
      [&](const auto& n) -> std::string {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, E::RefNode>) {
          return n.name;
        } else if constexpr (std::is_same_v<N, E::GroupNode>) {
          return "(" + expr(*n.expr) + ")";
        } else if constexpr (std::is_same_v<N, E::SequenceNode> || std::is_same_v<N, E::ChoiceNode>) {
          return "(" + expr(e) + ")";
        } else if constexpr (std::is_same_v<N, E::EpsilonNode>) {
          return "eps";
        } else if constexpr (std::is_same_v<N, E::ExcludeNode>) {
          return "(" + exclude_text(n) + ")";
        } else if constexpr (std::is_same_v<N, E::IntersectNode>) {
          return "(" + set_operand(*n.left) + " & " + set_operand(*n.right) + ")";
        } else if constexpr (std::is_same_v<N, E::RepeatNode>) {
          return "(" + postfix(e) + ")";
        } else if constexpr (std::is_same_v<N, E::LiteralNode>) {
          return format_literal(bytes_view(n.bytes));
        } else if constexpr (std::is_same_v<N, E::SpecialTokenNode>) {
          return fmt::format("@token({})", n.token_id);
        } else if constexpr (std::is_same_v<N, E::CharClassNode>) {
          return fmt::format("[{}{}]{}", n.negated ? "^" : "", n.body, n.utf8 ? "/utf8" : "");
        } else if constexpr (std::is_same_v<N, E::RegexNode>) {
          std::string out = "/";
          for (char c : n.pattern) {
            if (c == '/') out += '\\';
            out += c;
          }
          return out + "/";
        } else if constexpr (std::is_same_v<N, E::LexerDfaNode>) {
          return "LexerDfa";
        } else if constexpr (std::is_same_v<N, E::AnyByteNode>) {
          return ".";
        } else if constexpr (std::is_same_v<N, E::SeparatedSequenceNode>) {
          std::string out = atom(*n.separator) + (n.allow_empty ? " ~ ( " : " ~+ ( ");
          for (size_t i = 0; i < n.items.size(); ++i) {
            if (i) out += ' ';
            out += atom(n.items[i].expr);
            if (n.items[i].quantifier) out += dump_quantifier(*n.items[i].quantifier);
          }
          return out + " )";
        } else {
          static_assert(std::is_same_v<N, E::ExprNfaNode>);
          return fmt::format("ExprNFA(states={}, symbols={})", n.nfa->nfa.states.size(),
                             n.nfa->symbols.size());
        }
      },
      e.node());
}

std::string state_name(const ExprNFA& a, size_t i) {
  if (a.state_names && i < a.state_names->size()) return (*a.state_names)[i];
  return std::to_string(i);
}

void dump_fa_body(const ExprNFA& a, std::string& out) {
  std::string starts;
  for (size_t i = 0; i < a.nfa.start_states.size(); ++i) {
    if (i) starts += ", ";
    starts += state_name(a, a.nfa.start_states[i]);
  }
  out += fmt::format("  start {};\n", starts);
  std::string accepts;
  for (size_t s = 0; s < a.nfa.states.size(); ++s) {
    if (!a.nfa.states[s].is_accepting) continue;
    if (!accepts.empty()) accepts += ", ";
    accepts += state_name(a, s);
  }
  out += fmt::format("  accept {};\n\n", accepts);
  for (size_t s = 0; s < a.nfa.states.size(); ++s) {
    const auto& st = a.nfa.states[s];
    std::string src = state_name(a, s);
    for (uint32_t t : st.epsilons) out += fmt::format("  {} --> {};\n", src, state_name(a, t));
    for (const auto& [label, targets] : st.transitions) {
      for (uint32_t t : targets) {
        if (label < 0 || static_cast<size_t>(label) >= a.symbols.size()) {
          out += fmt::format("  {} -- /*invalid-symbol-{}*/ eps --> {};\n", src, label,
                             state_name(a, t));
          continue;
        }
        const GrammarExpr* sym = &a.symbols[static_cast<size_t>(label)];
        const GrammarExpr* inner = sym;
        while (const auto* g = inner->as<E::GroupNode>()) inner = g->expr.get();
        const auto* is = inner->as<E::SequenceNode>();
        if (inner->kind() == GrammarExprKind::Epsilon || (is && is->items.empty())) {
          out += fmt::format("  {} --> {};\n", src, state_name(a, t));
        } else {
          out += fmt::format("  {} -- {} --> {};\n", src, dump_nt_expr_with_flavor(*sym),
                             state_name(a, t));
        }
      }
    }
  }
}

}  // namespace

std::string dump_nt_expr_with_flavor(const GrammarExpr& e) { return Printer().expr(e); }
std::string dump_set_operand(const GrammarExpr& e) { return Printer().set_operand(e); }
std::string dump_nt_seq(const GrammarExpr& e) { return Printer().seq(e); }
std::string dump_nt_postfix(const GrammarExpr& e) { return Printer().postfix(e); }
std::string dump_nt_atom(const GrammarExpr& e) { return Printer().atom(e); }

std::string dump_quantifier(const Quantifier& q) {
  switch (q.kind) {
    case QuantifierKind::Optional: return "?";
    case QuantifierKind::ZeroOrMore: return "*";
    case QuantifierKind::OneOrMore: return "+";
    case QuantifierKind::Range:
      if (!q.max) return fmt::format("{{{},}}", q.min);
      if (*q.max == q.min) return fmt::format("{{{}}}", q.min);
      return fmt::format("{{{},{}}}", q.min, *q.max);
  }
  return "";
}

std::string escape_bytes_for_delimiter(std::string_view bytes, char delimiter) {
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == delimiter) {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b > 0x7E) {
      out += fmt::format("\\x{:02X}", b);
    } else {
      out += c;
    }
  }
  return out;
}

std::string format_literal(std::string_view bytes) {
  return "\"" + escape_bytes_for_delimiter(bytes, '"') + "\"";
}

std::vector<std::pair<std::string, std::vector<std::string>>> lexer_groups_for_dump(
    const NamedGrammar& g) {
  std::map<std::string, std::vector<std::string>> groups;
  std::set<std::vector<uint8_t>> anon = g.emitted_anonymous_literals();
  std::optional<std::string> literals_group;
  bool all_grouped = !anon.empty();
  for (const auto& lit : anon) all_grouped = all_grouped && g.literal_lexer_partitions.contains(lit);
  if (all_grouped) {
    std::map<std::string, size_t> counts;
    for (const auto& lit : anon) {
      auto it = g.literal_lexer_partitions.find(lit);
      ZORVANE_ASSERT(it != g.literal_lexer_partitions.end(), "all anonymous literals checked above");
      ++counts[it->second];
    }
    // Greatest (name contains "literal", count); ties go to the first name.
    std::pair<bool, size_t> best{false, 0};
    for (const auto& [name, count] : counts) {
      std::pair<bool, size_t> key{name.find("literal") != std::string::npos, count};
      if (!literals_group || key > best) {
        best = key;
        literals_group = name;
      }
    }
  }
  for (const auto& [t, group] : g.lexer_partitions) groups[group].push_back(t);
  for (const auto& [lit, group] : g.literal_lexer_partitions) {
    if (literals_group && group == *literals_group && anon.contains(lit)) continue;
    groups[group].push_back(format_literal(bytes_view(lit)));
  }
  if (literals_group) groups[*literals_group].push_back("@literals");
  if (g.default_lexer_partition) groups[*g.default_lexer_partition].push_back("*");
  return {groups.begin(), groups.end()};
}

std::string to_zorv(const NamedGrammar& g) {
  std::string out = fmt::format("start {};\n", g.start);
  if (g.ignore_terminal) out += fmt::format("ignore {};\n", *g.ignore_terminal);
  for (const auto& [group, members] : lexer_groups_for_dump(g)) {
    out += fmt::format("lexer group {} ::= {};\n", group, fmt::join(members, ", "));
  }
  out += "\n";
  for (const NamedRule& r : g.rules) {
    const char* kind = !r.is_terminal ? "nt" : r.is_internal ? "internal t" : "t";
    if (const auto* n = r.expr.as<E::ExprNfaNode>()) {
      if (r.is_terminal) {
        out += fmt::format("{} {} ::= fa {{\n", kind, r.name);
      } else {
        out += fmt::format("fa {} ::= {{\n", r.name);
      }
      dump_fa_body(*n->nfa, out);
      out += "};\n";
    } else {
      out += fmt::format("{} {} ::= {};\n", kind, r.name, dump_nt_expr_with_flavor(r.expr));
    }
  }
  return out;
}

}  // namespace zorvane::grammar::zorv
