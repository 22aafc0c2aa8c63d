// FA bodies: an automaton whose edges carry grammar expressions, in the
// versioned ("nt x = fa { start s; accept t; s -> t: e; }") and legacy
// ("fa x ::= { start s; accept t; s -- e --> t; }") syntaxes.
#include <fmt/format.h>

#include <unordered_map>

#include "zorvane/grammar/zorv/parser.hpp"
#include "zorvane/grammar/zorv/parse_try.hpp"
#include "zorvane/invariant/check.hpp"

namespace zorvane::grammar::zorv {


using finite_automata::unweighted_u32::nfa::NFA;

int32_t intern_expr_nfa_symbol(std::vector<GrammarExpr>& symbols,
                               std::unordered_map<GrammarExpr, int32_t>& ids,
                               const GrammarExpr& expr) {
  if (auto it = ids.find(expr); it != ids.end()) return it->second;
  ZORVANE_ASSERT(symbols.size() <= static_cast<size_t>(INT32_MAX),
                 "ExprNFA symbol table exceeded i32 labels");
  auto label = static_cast<int32_t>(symbols.size());
  symbols.push_back(expr);
  ids.emplace(expr, label);
  return label;
}

namespace {

// The automaton, its state table and its symbol table while a body is read.
struct FaBuild {
  NFA nfa;
  std::unordered_map<std::string, uint32_t> state_ids;
  std::vector<std::string> state_names;
  std::vector<GrammarExpr> symbols;
  std::unordered_map<GrammarExpr, int32_t> symbol_ids;

  uint32_t state(const std::string& key, std::string name) {
    if (auto it = state_ids.find(key); it != state_ids.end()) return it->second;
    uint32_t id = nfa.add_state();
    state_ids.emplace(key, id);
    state_names.push_back(std::move(name));
    return id;
  }

  ExprNFA finish() {
    ExprNFA out(std::move(nfa), std::move(symbols));
    return std::move(out).with_state_names(std::move(state_names));
  }
};

ZorvParse<uint32_t> fa_state(ZorvParser& p, FaBuild& b) {
  Tok t = p.next();
  if (t.kind == TokKind::Ident) return b.state("n:" + t.text, t.text);
  if (t.kind == TokKind::Int) {
    std::string n = std::to_string(t.value);
    return b.state("i:" + n, n);
  }
  return err(fmt::format("expected FA state name or integer, got {}", t.debug()));
}

// "start a, b;": replaces the start list, no repeats.
ZorvResult fa_start_statement(ZorvParser& p, FaBuild& b) {
  p.next();
  b.nfa.start_states.clear();
  while (true) {
    ZORVANE_ZORV_LET(s, fa_state(p, b));
    bool seen = false;
    for (uint32_t x : b.nfa.start_states) seen = seen || x == s;
    if (!seen) b.nfa.start_states.push_back(s);
    if (p.peek().kind != TokKind::Comma) break;
    p.next();
  }
  return p.consume(Tok::punct(TokKind::Semi));
}

ZorvResult fa_accept_states(ZorvParser& p, FaBuild& b) {
  while (true) {
    ZORVANE_ZORV_LET(s, fa_state(p, b));
    b.nfa.states[s].is_accepting = true;
    if (p.peek().kind != TokKind::Comma) break;
    p.next();
  }
  return p.consume(Tok::punct(TokKind::Semi));
}

}  // namespace

ZorvParse<ExprNFA> ZorvParser::parse_v1_expr_nfa_body(bool is_terminal) {
  ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::LBrace)));
  FaBuild b;
  while (true) {
    const Tok& t = peek();
    bool statement_word = peek(1).kind != TokKind::ThinArrow;
    if (t.kind == TokKind::RBrace) {
      next();
      if (b.nfa.start_states.empty()) return err("FA definition has no start state");
      bool any_accept = false;
      for (const auto& s : b.nfa.states) any_accept = any_accept || s.is_accepting;
      if (!any_accept) return err("FA definition has no accept state");
      return b.finish();
    }
    if (t.is_ident("start") && statement_word) {
      ZORVANE_ZORV_TRY(fa_start_statement(*this, b));
    } else if (t.is_ident("accept") && statement_word) {
      next();
      if (peek().kind == TokKind::Semi) return err("ZORV v1 FA must declare at least one accept state");
      ZORVANE_ZORV_TRY(fa_accept_states(*this, b));
    } else if (t.kind == TokKind::Ident || t.kind == TokKind::Int) {
      ZORVANE_ZORV_LET(src, fa_state(*this, b));
      ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::ThinArrow)));
      ZORVANE_ZORV_LET(dst, fa_state(*this, b));
      ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::Colon)));
      if (!peek().can_start_expr()) return err("ZORV v1 FA edge expression cannot be empty; use 'eps'");
      ZORVANE_ZORV_LET(e, parse_nt_expr(is_terminal));
      if (e.kind() == GrammarExprKind::Epsilon) {
        b.nfa.add_epsilon(src, dst);
      } else {
        b.nfa.add_transition(src, intern_expr_nfa_symbol(b.symbols, b.symbol_ids, e), dst);
      }
      ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::Semi)));
    } else if (t.kind == TokKind::Eof) {
      return err("unterminated ZORV v1 FA body");
    } else {
      return err(fmt::format("unexpected token {} in ZORV v1 FA body", t.debug()));
    }
  }
}

ZorvParse<ExprNFA> ZorvParser::parse_legacy_expr_nfa_body(bool is_terminal) {
  ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::LBrace)));
  FaBuild b;
  while (true) {
    const Tok& t = peek();
    TokKind after = peek(1).kind;
    bool statement_word = after != TokKind::Dashes && after != TokKind::Arrow;
    if (t.kind == TokKind::RBrace) {
      next();
      if (b.nfa.start_states.empty()) return err("FA definition has no start state");
      return b.finish();
    }
    if (t.is_ident("start") && statement_word) {
      ZORVANE_ZORV_TRY(fa_start_statement(*this, b));
    } else if (t.is_ident("accept") && statement_word) {
      next();
      if (peek().kind == TokKind::Semi) {
        next();
      } else {
        ZORVANE_ZORV_TRY(fa_accept_states(*this, b));
      }
    } else if (t.kind == TokKind::Ident || t.kind == TokKind::Int) {
      ZORVANE_ZORV_LET(src, fa_state(*this, b));
      Tok op = next();
      if (op.kind == TokKind::Arrow) {
        ZORVANE_ZORV_LET(dst, fa_state(*this, b));
        b.nfa.add_epsilon(src, dst);
      } else if (op.kind == TokKind::Dashes) {
        if (peek().kind == TokKind::Arrow) {
          return err("FA transition expression cannot be empty; use epsilon transition syntax");
        }
        if (!peek().can_start_expr()) {
          return err(fmt::format("expected FA transition expression item before '-->', got {}",
                                 peek().debug()));
        }
        ZORVANE_ZORV_LET(e, parse_nt_expr(is_terminal));
        if (e.kind() == GrammarExprKind::Epsilon) {
          return err(
              "an epsilon FA transition is written `source --> target`, not `source -- eps --> "
              "target`");
        }
        ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::Arrow)));
        ZORVANE_ZORV_LET(dst, fa_state(*this, b));
        b.nfa.add_transition(src, intern_expr_nfa_symbol(b.symbols, b.symbol_ids, e), dst);
      } else {
        return err(fmt::format("expected '--' or '-->' after FA transition source, got {}",
                               op.debug()));
      }
      ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::Semi)));
    } else {
      return err(fmt::format("unexpected token {} in FA definition", t.debug()));
    }
  }
}

}  // namespace zorvane::grammar::zorv
