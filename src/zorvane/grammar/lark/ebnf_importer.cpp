// EBNF lexer and recursive-descent parser.

#include "zorvane/grammar/lark/ebnf_importer.hpp"

#include <fmt/format.h>

#include <optional>

#include "zorvane/grammar/lark/text_escapes.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::grammar::ebnf {

namespace {

using lark::append_hex_byte;
using lark::append_utf8;
using lark::char_of_byte;
using lark::hex_digit;

std::unexpected<Error> fail(std::string m) { return std::unexpected(Error::grammar_parse(std::move(m))); }

bool is_name_start(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(uint8_t c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  Result<std::vector<Token>> run() {
    std::vector<Token> out;
    while (pos_ < src_.size()) {
      const auto c = static_cast<uint8_t>(src_[pos_]);
      switch (c) {
        case ' ': case '\t': case '\r': ++pos_; continue;
        case '\n': out.push_back({TokenKind::Newline, {}}); ++pos_; continue;
        case '#':
          while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
          continue;
        case '"': case '\'': {
          auto s = string_literal(static_cast<char>(c));
          if (!s) return std::unexpected(s.error());
          out.push_back({TokenKind::Literal, std::move(*s)});
          continue;
        }
        case '[': {
          auto t = char_class();
          if (!t) return std::unexpected(t.error());
          out.push_back(std::move(*t));
          continue;
        }
        case ':':
          ++pos_;
          if (peek(0) == '=') {
            ++pos_;
          } else if (peek(0) == ':' && peek(1) == '=') {
            pos_ += 2;
          }
          out.push_back({TokenKind::Separator, {}});
          continue;
        case '@': {
          auto id = lark::special_token(src_, pos_);
          if (!id) return std::unexpected(id.error());
          out.push_back({TokenKind::SpecialToken, {}, static_cast<uint32_t>(*id)});
          continue;
        }
        case '(': out.push_back({TokenKind::LParen, {}}); ++pos_; continue;
        case ')': out.push_back({TokenKind::RParen, {}}); ++pos_; continue;
        case '*': out.push_back({TokenKind::Star, {}}); ++pos_; continue;
        case '+': out.push_back({TokenKind::Plus, {}}); ++pos_; continue;
        case '.': out.push_back({TokenKind::Dot, {}}); ++pos_; continue;
        case '?': out.push_back({TokenKind::Question, {}}); ++pos_; continue;
        case '|': out.push_back({TokenKind::Pipe, {}}); ++pos_; continue;
        default: break;
      }
      if (is_name_start(c)) {
        const size_t start = pos_;
        while (pos_ < src_.size() && is_name_char(static_cast<uint8_t>(src_[pos_]))) ++pos_;
        out.push_back({TokenKind::Ident, std::string(src_.substr(start, pos_ - start))});
        continue;
      }
      return fail(fmt::format("unexpected character '{}'", char_of_byte(c)));
    }
    return out;
  }

 private:
  uint8_t peek(size_t k) const {
    return pos_ + k < src_.size() ? static_cast<uint8_t>(src_[pos_ + k]) : 0;
  }
  size_t char_len(size_t at) const {
    const size_t n = util::utf8_char_len(src_, at);
    return n == 0 ? 1 : n;
  }

  Result<std::string> string_literal(char quote) {
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= src_.size()) return fail("unterminated string literal");
      const char c = src_[pos_];
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c != '\\') {
        const size_t n = char_len(pos_);
        out.append(src_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      if (auto dec = lexer::decode_unicode_escape(src_, pos_)) {
        append_utf8(out, dec->first);
        pos_ = dec->second;
        continue;
      }
      if (pos_ + 1 >= src_.size()) return fail("unexpected end of input in string escape");
      const char e = src_[pos_ + 1];
      switch (e) {
        case '"': case '\'': case '\\': out += e; pos_ += 2; continue;
        case 'n': out += '\n'; pos_ += 2; continue;
        case 'r': out += '\r'; pos_ += 2; continue;
        case 't': out += '\t'; pos_ += 2; continue;
        case 'x': {
          const size_t p = pos_ + 2;
          if (p + 2 > src_.size()) return fail("incomplete hex escape");
          for (size_t k = p; k < p + 2; ++k) {
            if (hex_digit(src_[k]) < 0) {
              return fail(fmt::format("invalid hex digit '{}'", util::utf8_lossy(src_.substr(k, char_len(k)))));
            }
          }
          append_hex_byte(out, static_cast<uint8_t>(hex_digit(src_[p]) * 16 + hex_digit(src_[p + 1])));
          pos_ = p + 2;
          continue;
        }
        default: {
          const size_t n = char_len(pos_ + 1);
          out.append(src_.substr(pos_, 1 + n));
          pos_ += 1 + n;
          continue;
        }
      }
    }
  }

  Result<Token> char_class() {
    ++pos_;
    Token t{TokenKind::CharClass, {}};
    if (peek(0) == '^' && pos_ < src_.size()) {
      t.negate = true;
      ++pos_;
    }
    while (true) {
      if (pos_ >= src_.size()) return fail("unterminated char class");
      const char c = src_[pos_];
      if (c == ']') {
        ++pos_;
        return t;
      }
      if (c == '\\') {
        if (pos_ + 1 >= src_.size()) return fail("unterminated char class escape");
        const size_t n = char_len(pos_ + 1);
        t.text.append(src_.substr(pos_, 1 + n));
        pos_ += 1 + n;
        continue;
      }
      const size_t n = char_len(pos_);
      t.text.append(src_.substr(pos_, n));
      pos_ += n;
    }
  }

  std::string_view src_;
  size_t pos_ = 0;
};

bool is_terminal_name(std::string_view s) {
  for (char ch : s) {
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

  Result<NamedGrammar> run() {
    skip_newlines();
    if (pos_ >= toks_.size()) return fail("empty grammar");
    NamedGrammar g;
    while (true) {
      auto name = advance();
      if (!name) return fail("expected rule name, found end of input");
      if (name->kind != TokenKind::Ident) return fail(fmt::format("expected rule name, found {}", name->debug()));
      if (auto r = expect(Token{TokenKind::Separator, {}}); !r) return std::unexpected(r.error());
      auto e = parse_alternatives();
      if (!e) return std::unexpected(e.error());
      const bool terminal = is_terminal_name(name->text);
      g.rules.push_back(NamedRule{std::move(name->text), std::move(*e), terminal, false});
      skip_newlines();
      if (pos_ >= toks_.size()) break;
    }
    g.start = g.rules.front().name;
    return g;
  }

 private:
  bool at(TokenKind k) const { return pos_ < toks_.size() && toks_[pos_].kind == k; }
  void skip_newlines() {
    while (at(TokenKind::Newline)) ++pos_;
  }
  std::optional<Token> advance() {
    if (pos_ >= toks_.size()) return std::nullopt;
    return toks_[pos_++];
  }
  Result<void> expect(const Token& expected) {
    auto t = advance();
    if (!t) return fail("unexpected end of input");
    if (!(*t == expected)) return fail(fmt::format("expected {}, found {}", expected.debug(), t->debug()));
    return {};
  }

  Result<GrammarExpr> parse_alternatives() {
    // Hostile nesting must end in an error, not a stack overflow.
    if (++depth_ > kMaxEbnfNestingDepth) {
      return fail(fmt::format("EBNF grammar nests deeper than {} levels", kMaxEbnfNestingDepth));
    }
    std::vector<GrammarExpr> alts;
    while (true) {
      auto s = parse_sequence();
      if (!s) return s;
      alts.push_back(std::move(*s));
      if (!at(TokenKind::Pipe)) break;
      ++pos_;
    }
    --depth_;
    if (alts.size() == 1) return std::move(alts.front());
    return GrammarExpr::choice(std::move(alts));
  }

  Result<GrammarExpr> parse_sequence() {
    std::vector<GrammarExpr> items;
    while (pos_ < toks_.size()) {
      const Token& t = toks_[pos_];
      GrammarExpr item;
      switch (t.kind) {
        case TokenKind::Ident: item = GrammarExpr::ref(t.text); ++pos_; break;
        case TokenKind::Literal: item = GrammarExpr::literal(std::string_view(t.text)); ++pos_; break;
        case TokenKind::SpecialToken: item = GrammarExpr::special_token(t.id); ++pos_; break;
        case TokenKind::CharClass: {
          // The class reader never fails; a reversed range or an unknown
          // escape would silently change the class's members.
          const std::string written = fmt::format("[{}{}]", t.negate ? "^" : "", t.text);
          if (auto v = lexer::validate_regex_class(written, true); !v) {
            return fail(fmt::format("invalid character class {}: {}", written, v.error()));
          }
          item = GrammarExpr::char_class(t.text, t.negate, true);
          ++pos_;
          break;
        }
        case TokenKind::Dot: item = GrammarExpr::any_byte(); ++pos_; break;
        case TokenKind::LParen: {
          ++pos_;
          auto inner = parse_alternatives();
          if (!inner) return inner;
          if (auto r = expect(Token{TokenKind::RParen, {}}); !r) return std::unexpected(r.error());
          item = std::move(*inner);
          break;
        }
        default: goto done;
      }
      if (at(TokenKind::Star)) {
        ++pos_;
        item = GrammarExpr::repeat(std::move(item), Quantifier::zero_or_more());
      } else if (at(TokenKind::Plus)) {
        ++pos_;
        item = GrammarExpr::repeat(std::move(item), Quantifier::one_or_more());
      } else if (at(TokenKind::Question)) {
        ++pos_;
        item = GrammarExpr::repeat(std::move(item), Quantifier::optional());
      }
      items.push_back(std::move(item));
    }
  done:
    if (items.size() == 1) return std::move(items.front());
    return GrammarExpr::sequence(std::move(items));
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
  size_t depth_ = 0;
};

}  // namespace

std::string Token::debug() const {
  static constexpr const char* kNames[] = {"Ident", "Literal", "SpecialToken", "CharClass", "LParen",
                                           "RParen", "Pipe", "Star", "Plus", "Question", "Separator",
                                           "Newline", "Dot"};
  const char* name = kNames[static_cast<size_t>(kind)];
  switch (kind) {
    case TokenKind::Ident:
    case TokenKind::Literal: return fmt::format("{}({})", name, error::debug_quote(text));
    case TokenKind::SpecialToken: return fmt::format("{}({})", name, id);
    case TokenKind::CharClass:
      return fmt::format("CharClass {{ def: {}, negate: {} }}", error::debug_quote(text), negate ? "true" : "false");
    default: return name;
  }
}

Result<std::vector<Token>> tokenize(std::string_view source) { return Lexer(source).run(); }

Result<NamedGrammar> parse_ebnf_to_named(std::string_view source) {
  auto toks = tokenize(source);
  if (!toks) return std::unexpected(toks.error());
  return Parser(std::move(*toks)).run();
}

}  // namespace zorvane::grammar::ebnf
