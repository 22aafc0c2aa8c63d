// Parser object, version header and declarations of a scope.
#include "zorvane/grammar/zorv/parser.hpp"
#include "zorvane/grammar/zorv/parse_try.hpp"

#include <fmt/format.h>

#include "zorvane/error/error.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::grammar::zorv {

std::string nesting_limit_message() {
  return fmt::format("ZORV grammar nesting exceeds the maximum depth of {}", kMaxZorvNesting);
}

ZorvParse<ZorvParser> ZorvParser::create(std::vector<Tok> tokens) {
  ZorvParser p(std::move(tokens));
  if (p.peek(0).is_ident("zorv") && p.peek(1).kind == TokKind::Int) {
    if (p.peek(1).value == 1 && p.peek(2).kind == TokKind::Semi) {
      p.versioned_ = true;
    } else {
      return err(fmt::format(
          "unsupported or malformed ZORV version header: zorv {}; only zorv 1; is supported",
          p.peek(1).value));
    }
  }
  return p;
}

const Tok& ZorvParser::peek(size_t ahead) const {
  size_t i = pos_ + ahead;
  return i < tokens_.size() ? tokens_[i] : eof_;
}

Tok ZorvParser::next() {
  Tok t = peek();
  ++pos_;
  return t;
}

ZorvResult ZorvParser::consume(const Tok& expected) {
  Tok t = next();
  if (t != expected) return err(fmt::format("expected {}, got {}", expected.debug(), t.debug()));
  return {};
}

ZorvParse<std::string> ZorvParser::expect_ident() {
  Tok t = next();
  if (t.kind != TokKind::Ident) return err(fmt::format("expected identifier, got {}", t.debug()));
  return std::move(t.text);
}

ZorvParse<uint64_t> ZorvParser::expect_int() {
  Tok t = next();
  if (t.kind != TokKind::Int) return err(fmt::format("expected integer, got {}", t.debug()));
  return t.value;
}

ZorvResult ZorvParser::consume_decl_eq() {
  Tok t = next();
  if (versioned_) {
    if (t.kind != TokKind::Equals) return err("ZORV v1 declarations require '='; '::=' is legacy syntax");
  } else if (t.kind != TokKind::DeclEq) {
    return err("legacy unversioned ZORV declarations require '::='");
  }
  return {};
}

ZorvParse<ParsedZorvScope> ZorvParser::parse_root_scope() {
  if (versioned_) {
    pos_ += 2;
    if (auto r = consume(Tok::punct(TokKind::Semi)); !r) return std::unexpected(r.error());
  }
  return parse_scope(false, "grammar");
}


ZorvParse<ParsedZorvScope> ZorvParser::parse_scope(bool nested, const std::string& label) {
  DepthGuard guard(*this);
  if (guard.too_deep()) return err(nesting_limit_message());
  ParsedZorvScope scope;
  bool has_start = false;
  const Tok semi = Tok::punct(TokKind::Semi);
  while (true) {
    const Tok& t = peek();
    if (t.kind == TokKind::RBrace) {
      if (!nested) return err("unexpected '}' at top level");
      next();
      break;
    }
    if (t.kind == TokKind::Eof) {
      if (nested) return err(fmt::format("unterminated {}", label));
      break;
    }
    if (t.kind != TokKind::Ident) {
      return err(fmt::format("unexpected token {} in {}", t.debug(), label));
    }
    const Tok head = next();
    const std::string_view word = head.text;
    if (word == "t" || word == "nt") {
      auto rule = parse_rule(word == "t", false);
      if (!rule) return std::unexpected(rule.error());
      scope.rules.push_back(std::move(*rule));
    } else if (word == "internal") {
      Tok w = next();
      if (!w.is_ident("t")) return err(fmt::format("expected 't' after 'internal', got {}", w.debug()));
      auto rule = parse_rule(true, true);
      if (!rule) return std::unexpected(rule.error());
      scope.rules.push_back(std::move(*rule));
    } else if (word == "start" || word == "ignore") {
      auto name = expect_ident();
      if (!name) return std::unexpected(name.error());
      ZORVANE_ZORV_TRY(consume(semi));
      if (word == "start") {
        if (has_start) return err(fmt::format("{} has more than one 'start' declaration", label));
        has_start = true;
        scope.start = std::move(*name);
      } else {
        if (scope.ignore_terminal) {
          return err(fmt::format("{} has more than one 'ignore' declaration", label));
        }
        scope.ignore_terminal = std::move(*name);
      }
    } else if (word == "extern") {
      Tok w = next();
      if (w.is_ident("grammar")) {
        auto name = expect_ident();
        if (!name) return std::unexpected(name.error());
        ZORVANE_ZORV_TRY(consume(semi));
        scope.subgrammars.push_back(ParsedSubgrammar{std::move(*name), nullptr});
      } else if (w.is_ident("token")) {
        if (!versioned_) return err("extern token declarations require a leading 'zorv 1;' header");
        auto name = expect_ident();
        if (!name) return std::unexpected(name.error());
        ZORVANE_ZORV_TRY(consume(semi));
        scope.external_terminals.push_back(ParsedExternalTerminal{std::move(*name), {}});
      } else {
        return err(fmt::format("expected 'token' or 'grammar' after 'extern', got {}", w.debug()));
      }
    } else if (word == "subgrammar" || word == "g") {
      auto name = expect_ident();
      if (!name) return std::unexpected(name.error());
      ZORVANE_ZORV_TRY(consume_decl_eq());
      ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::LBrace)));
      auto body = parse_scope(true, fmt::format("subgrammar '{}'", *name));
      if (!body) return std::unexpected(body.error());
      ZORVANE_ZORV_TRY(consume(semi));
      scope.subgrammars.push_back(ParsedSubgrammar{
          std::move(*name), std::make_unique<ParsedZorvScope>(std::move(*body))});
    } else if (word == "pragma" && versioned_) {
      auto ns = expect_ident();
      if (!ns) return std::unexpected(ns.error());
      if (*ns != "zorvane") {
        return err(fmt::format("unsupported ZORV v1 pragma namespace {}", error::debug_quote(*ns)));
      }
      ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::LBrace)));
      while (peek().kind != TokKind::RBrace) {
        Tok w = next();
        if (!w.is_ident("lexer")) {
          return err(fmt::format("unexpected token {} in pragma zorvane", w.debug()));
        }
        ZORVANE_ZORV_TRY(parse_lexer_group(scope));
      }
      ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::RBrace)));
    } else if (word == "lexer") {
      if (versioned_) return err("ZORV v1 lexer groups must be inside 'pragma zorvane { ... }'");
      ZORVANE_ZORV_TRY(parse_lexer_group(scope));
    } else if (word == "fa" || word == "nfa") {
      if (versioned_) {
        return err("ZORV v1 FA syntax is a declaration body, for example 'nt name = fa { ... };'");
      }
      auto name = expect_ident();
      if (!name) return std::unexpected(name.error());
      ZORVANE_ZORV_TRY(consume_decl_eq());
      auto nfa = parse_legacy_expr_nfa_body(false);
      if (!nfa) return std::unexpected(nfa.error());
      ZORVANE_ZORV_TRY(consume(semi));
      scope.rules.push_back(
          NamedRule{std::move(*name), GrammarExpr::expr_nfa(std::move(*nfa)), false, false});
    } else {
      return err(fmt::format("unexpected keyword '{}' in {}", word, label));
    }
  }
  if (!has_start) return err(fmt::format("{} has no 'start' declaration", label));
  return scope;
}

bool ZorvParser::legacy_fa_ahead() const {
  if (!peek(0).is_ident("fa") || peek(1).kind != TokKind::LBrace) return false;
  const Tok& t = peek(2);
  if (t.kind == TokKind::RBrace || t.is_ident("start") || t.is_ident("accept")) return true;
  TokKind after = peek(3).kind;
  return after == TokKind::Dashes || after == TokKind::Arrow;
}

ZorvParse<NamedRule> ZorvParser::parse_rule(bool is_terminal, bool is_internal) {
  auto name = expect_ident();
  if (!name) return std::unexpected(name.error());
  rule_name_ = *name;
  ZORVANE_ZORV_TRY(consume_decl_eq());
  GrammarExpr body;
  if (versioned_) {
    if (peek().is_ident("fa")) {
      next();
      auto nfa = parse_v1_expr_nfa_body(is_terminal);
      if (!nfa) return std::unexpected(nfa.error());
      body = GrammarExpr::expr_nfa(std::move(*nfa));
    } else if (peek().can_start_expr()) {
      auto e = parse_nt_expr(is_terminal);
      if (!e) return std::unexpected(e.error());
      body = std::move(*e);
    } else {
      return err("ZORV v1 declaration bodies cannot be empty; use 'eps' explicitly");
    }
  } else if (legacy_fa_ahead()) {
    next();
    auto nfa = parse_legacy_expr_nfa_body(is_terminal);
    if (!nfa) return std::unexpected(nfa.error());
    body = GrammarExpr::expr_nfa(std::move(*nfa));
  } else {
    auto e = parse_nt_expr(is_terminal);
    if (!e) return std::unexpected(e.error());
    body = std::move(*e);
  }
  ZORVANE_ZORV_TRY(consume(Tok::punct(TokKind::Semi)));
  return NamedRule{std::move(*name), std::move(body), is_terminal, is_internal};
}

ZorvResult ZorvParser::parse_lexer_group(ParsedZorvScope& scope) {
  Tok w = next();
  if (!w.is_ident("group")) return err(fmt::format("expected 'group' after 'lexer', got {}", w.debug()));
  auto group = expect_ident();
  if (!group) return std::unexpected(group.error());
  ZORVANE_ZORV_TRY(consume_decl_eq());
  while (true) {
    Tok item = next();
    switch (item.kind) {
      case TokKind::Ident: {
        auto [it, fresh] = scope.lexer_partitions.emplace(item.text, *group);
        if (!fresh) {
          return err(fmt::format("terminal '{}' is assigned to more than one lexer group", item.text));
        }
        break;
      }
      case TokKind::StringLit: {
        std::vector<uint8_t> bytes(item.text.begin(), item.text.end());
        auto [it, fresh] = scope.literal_lexer_partitions.emplace(bytes, *group);
        if (!fresh) {
          return err(fmt::format("literal {} is assigned to more than one lexer group",
                                 error::debug_quote(util::utf8_lossy(item.text))));
        }
        break;
      }
      case TokKind::Star:
        if (scope.default_lexer_partition) {
          return err("the catch-all '*' is assigned to more than one lexer group");
        }
        scope.default_lexer_partition = *group;
        break;
      case TokKind::At: {
        Tok l = next();
        if (!l.is_ident("literals")) {
          return err(fmt::format("expected 'literals' after '@', got {}", l.debug()));
        }
        if (scope.anonymous_literal_lexer_partition) {
          return err("'@literals' is assigned to more than one lexer group");
        }
        scope.anonymous_literal_lexer_partition = *group;
        break;
      }
      default:
        return err(fmt::format("expected terminal name, literal, or '*', got {}", item.debug()));
    }
    if (peek().kind == TokKind::Comma) {
      next();
      continue;
    }
    return consume(Tok::punct(TokKind::Semi));
  }
}

}  // namespace zorvane::grammar::zorv
