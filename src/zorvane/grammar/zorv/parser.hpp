// ZorvParser: the recursive-descent parser of zorv grammar text over the
// zorv lexer's tokens, in both dialects: versioned (header "zorv 1;", "="
// declarations, pragma blocks, extern tokens, validated regexes) and legacy
// (no header, "::=" declarations, numeric @token(id), empty alternatives).
//
// It checks syntax and the few per-scope duplicates of declarations; name
// resolution and lowering happen later (lower.hpp). Every failure is one
// plain message; no partial result is returned.
//
// Depth: every nesting level (parenthesis, expression, subgrammar body)
// counts against kMaxZorvNesting, so hostile text ends in a parse error and
// never in a deep native stack.
//
// Cost: one pass over the tokens. Threads: a parser is built, used once by
// one thread and dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/grammar/zorv/lexer.hpp"
#include "zorvane/grammar/zorv/parsed_scope.hpp"
#include "zorvane/grammar/zorv/token.hpp"

namespace zorvane::grammar::zorv {

template <class T>
using ZorvParse = std::expected<T, std::string>;

class ZorvParser {
 public:
  // Recognises the version header; the position stays at 0.
  [[nodiscard]] static ZorvParse<ZorvParser> create(std::vector<Tok> tokens);

  bool versioned() const { return versioned_; }

  // Steps over the header when versioned, then parses the root scope.
  [[nodiscard]] ZorvParse<ParsedZorvScope> parse_root_scope();

  // Token operations.
  const Tok& peek(size_t ahead = 0) const;
  Tok next();
  [[nodiscard]] ZorvResult consume(const Tok& expected);
  [[nodiscard]] ZorvParse<std::string> expect_ident();
  [[nodiscard]] ZorvParse<uint64_t> expect_int();
  [[nodiscard]] ZorvResult consume_decl_eq();

  // Declarations.
  [[nodiscard]] ZorvParse<ParsedZorvScope> parse_scope(bool nested, const std::string& label);
  [[nodiscard]] ZorvParse<NamedRule> parse_rule(bool is_terminal, bool is_internal);
  [[nodiscard]] ZorvResult parse_lexer_group(ParsedZorvScope& scope);

  // Expressions, loosest to tightest.
  [[nodiscard]] ZorvParse<GrammarExpr> parse_nt_expr(bool is_terminal);
  [[nodiscard]] ZorvParse<GrammarExpr> parse_nt_exclude(bool is_terminal);
  [[nodiscard]] ZorvParse<GrammarExpr> parse_nt_seq(bool is_terminal);
  [[nodiscard]] ZorvParse<GrammarExpr> parse_nt_postfix(bool is_terminal);
  [[nodiscard]] ZorvParse<GrammarExpr> parse_nt_atom(bool is_terminal);

  // FA bodies.
  [[nodiscard]] ZorvParse<ExprNFA> parse_v1_expr_nfa_body(bool is_terminal);
  [[nodiscard]] ZorvParse<ExprNFA> parse_legacy_expr_nfa_body(bool is_terminal);

 private:
  explicit ZorvParser(std::vector<Tok> tokens) : tokens_(std::move(tokens)) {}

  // Counts one nesting level for the lifetime of the guard.
  class DepthGuard {
   public:
    explicit DepthGuard(ZorvParser& p) : p_(p) { ++p_.depth_; }
    ~DepthGuard() { --p_.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    bool too_deep() const { return p_.depth_ > kMaxZorvNesting; }

   private:
    ZorvParser& p_;
  };

  // A quantifier after an atom, when the next token starts one.
  [[nodiscard]] ZorvParse<std::optional<Quantifier>> parse_quantifier();
  [[nodiscard]] ZorvParse<GrammarExpr> parse_separated_sequence(GrammarExpr separator,
                                                                bool is_terminal);
  bool at_quantifier() const;
  bool legacy_fa_ahead() const;

  std::vector<Tok> tokens_;
  size_t pos_ = 0;
  bool versioned_ = false;
  size_t depth_ = 0;
  // The rule being parsed, named in regex and class errors.
  std::string rule_name_;
  Tok eof_ = Tok::punct(TokKind::Eof);
};

std::string nesting_limit_message();

// The label of `symbol` in an FA body's symbol table, interning it on first
// use (equal expressions share one label).
int32_t intern_expr_nfa_symbol(std::vector<GrammarExpr>& symbols,
                               std::unordered_map<GrammarExpr, int32_t>& ids,
                               const GrammarExpr& expr);

}  // namespace zorvane::grammar::zorv
