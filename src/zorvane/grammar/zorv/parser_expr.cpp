// Expression bodies: alternatives, set operations, sequences, postfix
// quantifiers, separated sequences and atoms.
#include <fmt/format.h>

#include "zorvane/grammar/zorv/parser.hpp"
#include "zorvane/grammar/zorv/parse_try.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/vocab/token_limits.hpp"

namespace zorvane::grammar::zorv {


ZorvParse<GrammarExpr> ZorvParser::parse_nt_expr(bool is_terminal) {
  DepthGuard guard(*this);
  if (guard.too_deep()) return err(nesting_limit_message());
  if (versioned_ && !peek().can_start_expr()) {
    return err("ZORV v1 expressions cannot contain empty alternatives or groups; use 'eps' explicitly");
  }
  std::vector<GrammarExpr> alts;
  if (peek().can_start_expr()) {
    ZORVANE_ZORV_LET(first, parse_nt_exclude(is_terminal));
    alts.push_back(std::move(first));
  } else {
    alts.push_back(GrammarExpr::sequence({}));
  }
  while (peek().kind == TokKind::Pipe) {
    next();
    if (peek().can_start_expr()) {
      ZORVANE_ZORV_LET(alt, parse_nt_exclude(is_terminal));
      alts.push_back(std::move(alt));
    } else if (versioned_) {
      return err("ZORV v1 expressions cannot contain empty alternatives; use 'eps' explicitly");
    } else {
      alts.push_back(GrammarExpr::sequence({}));
    }
  }
  if (alts.size() == 1) return std::move(alts[0]);
  return GrammarExpr::choice(std::move(alts));
}

ZorvParse<GrammarExpr> ZorvParser::parse_nt_exclude(bool is_terminal) {
  ZORVANE_ZORV_LET(left, parse_nt_seq(is_terminal));
  while (peek().kind == TokKind::Amp) {
    next();
    ZORVANE_ZORV_LET(right, parse_nt_seq(is_terminal));
    left = GrammarExpr::intersect(std::move(left), std::move(right));
  }
  if (peek().kind != TokKind::Minus) return left;
  std::vector<GrammarExpr> subtrahends;
  while (peek().kind == TokKind::Minus) {
    next();
    if (peek().kind == TokKind::LParen) {
      next();
      ZORVANE_ZORV_LET(inner, parse_nt_expr(is_terminal));
      ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::RParen)));
      subtrahends.push_back(GrammarExpr::group(std::move(inner)));
    } else {
      ZORVANE_ZORV_LET(sub, parse_nt_postfix(is_terminal));
      while (peek().kind == TokKind::Amp) {
        next();
        ZORVANE_ZORV_LET(rhs, parse_nt_postfix(is_terminal));
        sub = GrammarExpr::intersect(std::move(sub), std::move(rhs));
      }
      if (peek().can_start_expr()) {
        return err("invalid syntax: RHS sequence subtraction must be parenthesized");
      }
      subtrahends.push_back(std::move(sub));
    }
  }
  GrammarExpr right = subtrahends.size() == 1 ? std::move(subtrahends[0])
                                              : GrammarExpr::choice(std::move(subtrahends));
  return GrammarExpr::exclude(std::move(left), std::move(right));
}

ZorvParse<GrammarExpr> ZorvParser::parse_nt_seq(bool is_terminal) {
  std::vector<GrammarExpr> items;
  while (peek().can_start_expr()) {
    ZORVANE_ZORV_LET(item, parse_nt_postfix(is_terminal));
    items.push_back(std::move(item));
  }
  if (items.empty()) return err("expected at least one expression item");
  if (items.size() == 1) return std::move(items[0]);
  return GrammarExpr::sequence(std::move(items));
}

bool ZorvParser::at_quantifier() const {
  TokKind k = peek().kind;
  return k == TokKind::LBrace || k == TokKind::Star || k == TokKind::Plus || k == TokKind::Quest;
}

ZorvParse<std::optional<Quantifier>> ZorvParser::parse_quantifier() {
  switch (peek().kind) {
    case TokKind::Quest: next(); return Quantifier::optional();
    case TokKind::Star: next(); return Quantifier::zero_or_more();
    case TokKind::Plus: next(); return Quantifier::one_or_more();
    case TokKind::LBrace: {
      next();
      ZORVANE_ZORV_LET(n, expect_int());
      if (peek().kind == TokKind::Comma) {
        next();
        if (peek().kind == TokKind::RBrace) {
          next();
          return Quantifier::range(n, std::nullopt);
        }
        ZORVANE_ZORV_LET(m, expect_int());
        ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::RBrace)));
        if (m < n) {
          return err(fmt::format("repetition upper bound {} is smaller than lower bound {}", m, n));
        }
        return Quantifier::range(n, m);
      }
      ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::RBrace)));
      return Quantifier::range(n, n);
    }
    default:
      return std::optional<Quantifier>();
  }
}

ZorvParse<GrammarExpr> ZorvParser::parse_nt_postfix(bool is_terminal) {
  ZORVANE_ZORV_LET(base, parse_nt_atom(is_terminal));
  if (peek().kind == TokKind::Tilde) return parse_separated_sequence(std::move(base), is_terminal);
  ZORVANE_ZORV_LET(q, parse_quantifier());
  if (!q) return base;
  return GrammarExpr::repeat(std::move(base), *q);
}

ZorvParse<GrammarExpr> ZorvParser::parse_separated_sequence(GrammarExpr separator,
                                                            bool is_terminal) {
  next();  // "~"
  bool allow_empty = true;
  if (peek().kind == TokKind::Plus) {
    next();
    allow_empty = false;
  }
  ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::LParen)));
  std::vector<GrammarExpr::SeparatedItem> items;
  do {
    GrammarExpr item;
    if (peek().kind == TokKind::LParen) {
      next();
      ZORVANE_ZORV_LET(inner, parse_nt_expr(is_terminal));
      ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::RParen)));
      item = GrammarExpr::group(std::move(inner));
    } else {
      ZORVANE_ZORV_LET(atom, parse_nt_atom(is_terminal));
      item = std::move(atom);
    }
    ZORVANE_ZORV_LET(q, parse_quantifier());
    if (q && at_quantifier()) {
      return err(
          "only one postfix quantifier may bind to a separated-sequence item; use extra "
          "parentheses, e.g. `sep ~ ( (expr+)? )`, when the outer quantifier should bind to the "
          "separator");
    }
    items.push_back(GrammarExpr::SeparatedItem{std::move(item), q});
  } while (peek().can_start_expr());
  ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::RParen)));
  if (at_quantifier()) {
    return err(
        "quantifiers cannot be applied directly to SeparatedSequence; wrap it in a named rule "
        "instead");
  }
  return GrammarExpr::separated_sequence(std::move(items), std::move(separator), allow_empty);
}

ZorvParse<GrammarExpr> ZorvParser::parse_nt_atom(bool is_terminal) {
  DepthGuard guard(*this);
  if (guard.too_deep()) return err(nesting_limit_message());
  const Tok& t = peek();
  switch (t.kind) {
    case TokKind::Ident: {
      Tok id = next();
      if (id.text == "eps") return GrammarExpr::epsilon();
      return GrammarExpr::ref(std::move(id.text));
    }
    case TokKind::StringLit: {
      Tok s = next();
      return GrammarExpr::literal(std::string_view(s.text));
    }
    case TokKind::RegexLit: {
      if (!is_terminal) return err("raw regex literals are only allowed in terminal (`t`) rules");
      Tok r = next();
      // Both dialects check the pattern: the regex reader takes what it
      // cannot read as literal bytes, so an unchecked /\b/ or /^a$/ would
      // silently match other text than the user wrote.
      if (auto v = lexer::validate_regular_regex(r.text); !v) {
        if (versioned_) return err(fmt::format("invalid ZORV v1 regex: {}", v.error()));
        return err(fmt::format("invalid regex /{}/ in rule {}: {}", r.text, rule_name_, v.error()));
      }
      return GrammarExpr::regex(std::move(r.text));
    }
    case TokKind::CharClass: {
      Tok c = next();
      // A class token is read by the same reader; a reversed range or an
      // unknown escape would silently change its members.
      if (auto v = lexer::validate_regex_class(fmt::format("[{}]", c.text), c.utf8); !v) {
        return err(fmt::format("invalid character class [{}] in rule {}: {}", c.text, rule_name_, v.error()));
      }
      bool negated = !c.text.empty() && c.text[0] == '^';
      std::string body = negated ? c.text.substr(1) : std::move(c.text);
      return GrammarExpr::char_class(std::move(body), negated, c.utf8);
    }
    case TokKind::At: {
      if (versioned_) {
        return err(
            "ZORV v1 does not expose numeric @token(id) syntax; declare 'extern token NAME;' and "
            "bind it by name");
      }
      next();
      Tok w = next();
      if (!w.is_ident("token")) {
        return err(fmt::format("expected 'token' after '@' in expression, got {}", w.debug()));
      }
      ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::LParen)));
      ZORVANE_ZORV_LET(id, expect_int());
      if (id > UINT32_MAX) return err("special LLM token id does not fit in u32");
      // Masks are sized by the largest token id: ids past the bound are refused.
      if (!vocab::token_id_in_range(id)) return err(vocab::token_id_out_of_range_message(id));
      ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::RParen)));
      return GrammarExpr::special_token(static_cast<uint32_t>(id));
    }
    case TokKind::Dot:
      next();
      return GrammarExpr::any_byte();
    case TokKind::LParen: {
      next();
      ZORVANE_ZORV_LET(inner, parse_nt_expr(is_terminal));
      ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::RParen)));
      return inner;
    }
    default:
      return err(fmt::format("unexpected token {} in NT expression", t.debug()));
  }
}

}  // namespace zorvane::grammar::zorv
