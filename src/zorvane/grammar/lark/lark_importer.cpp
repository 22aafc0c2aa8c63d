// Lark lexer and recursive-descent parser.

#include "zorvane/grammar/lark/lark_importer.hpp"

#include <fmt/format.h>

#include <optional>

#include "zorvane/grammar/lark/lark_normalize.hpp"
#include "zorvane/grammar/lark/text_escapes.hpp"
#include "zorvane/grammar/rewrite/right_linear.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::grammar::lark {

namespace {

const char* kind_name(TokenKind k) {
  static constexpr const char* kNames[] = {
      "Ident", "Terminal", "Literal", "SpecialToken", "Regex",  "LParen", "RParen", "LBracket",
      "RBracket", "Pipe", "Star", "Plus", "Question", "Colon", "Newline", "Dot", "Tilde", "Number",
      "Comma", "Arrow", "Bang", "PercentIgnore"};
  return kNames[static_cast<size_t>(k)];
}

bool is_name_start(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(uint8_t c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_terminal_name(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  Result<std::vector<Token>> run() {
    std::vector<Token> out;
    while (pos_ < src_.size()) {
      const auto c = static_cast<uint8_t>(src_[pos_]);
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        out.push_back({TokenKind::Newline, {}});
        ++pos_;
      } else if (c == '#' || (c == '/' && peek(1) == '/')) {
        skip_line();
      } else if (c == '%') {
        if (src_.substr(pos_ + 1, 6) == "ignore" && (pos_ + 7 >= src_.size() || !is_name_char(peek(7)))) {
          out.push_back({TokenKind::PercentIgnore, {}});
          pos_ += 7;
        } else {
          skip_line();  // %import, %declare and the like are not supported
        }
      } else if (c == '"' || c == '\'') {
        const size_t start = pos_;
        auto s = string_literal(static_cast<char>(c));
        if (!s) return std::unexpected(s.error());
        // Lark reads an "i" right after the closing quote as the
        // case-insensitive flag; taken as a reference to a rule named i it
        // would silently change the grammar.
        if (peek(0) == 'i') return unsupported_flag("string", start, pos_ + 1);
        out.push_back({TokenKind::Literal, std::move(*s)});
      } else if (c == '/') {
        const size_t start = pos_;
        auto r = regex();
        if (!r) return std::unexpected(r.error());
        // Lark's regex flags (Python's imslux) right after the closing "/".
        size_t end = pos_;
        while (end < src_.size() && std::string_view("imslux").find(src_[end]) != std::string_view::npos) ++end;
        if (end > pos_) return unsupported_flag("regex", start, end);
        out.push_back({TokenKind::Regex, std::move(*r)});
      } else if (c == '-') {
        if (peek(1) != '>') return fail("unexpected '-'");
        out.push_back({TokenKind::Arrow, {}});
        pos_ += 2;
      } else if (c == '@') {
        auto id = special_token(src_, pos_);
        if (!id) return std::unexpected(id.error());
        out.push_back({TokenKind::SpecialToken, {}, *id});
      } else if (auto k = punct(c)) {
        out.push_back({*k, {}});
        ++pos_;
      } else if (is_name_start(c)) {
        const size_t start = pos_;
        while (pos_ < src_.size() && is_name_char(static_cast<uint8_t>(src_[pos_]))) ++pos_;
        std::string name(src_.substr(start, pos_ - start));
        const TokenKind kind = is_terminal_name(name) ? TokenKind::Terminal : TokenKind::Ident;
        out.push_back({kind, std::move(name)});
      } else if (c >= '0' && c <= '9') {
        const size_t start = pos_;
        uint64_t v = 0;
        bool overflow = false;
        while (pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '9') {
          const auto d = static_cast<uint64_t>(src_[pos_] - '0');
          if (v > (UINT64_MAX - d) / 10) overflow = true;
          v = v * 10 + d;
          ++pos_;
        }
        // A wrapped number would silently change a repetition bound.
        if (overflow) {
          return fail(fmt::format("Lark number {} does not fit in 64 bits", src_.substr(start, pos_ - start)));
        }
        out.push_back({TokenKind::Number, {}, v});
      } else {
        return fail(fmt::format("unexpected character '{}' at position {}", char_of_byte(c), pos_));
      }
    }
    return out;
  }

 private:
  static std::optional<TokenKind> punct(uint8_t c) {
    switch (c) {
      case '!': return TokenKind::Bang;
      case '(': return TokenKind::LParen;
      case ')': return TokenKind::RParen;
      case '*': return TokenKind::Star;
      case '+': return TokenKind::Plus;
      case ',': return TokenKind::Comma;
      case '.': return TokenKind::Dot;
      case ':': return TokenKind::Colon;
      case '?': return TokenKind::Question;
      case '[': return TokenKind::LBracket;
      case ']': return TokenKind::RBracket;
      case '|': return TokenKind::Pipe;
      case '~': return TokenKind::Tilde;
      default: return std::nullopt;
    }
  }

  uint8_t peek(size_t k) const {
    return pos_ + k < src_.size() ? static_cast<uint8_t>(src_[pos_ + k]) : 0;
  }
  void skip_line() {
    while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
  }
  static std::unexpected<Error> fail(std::string m) { return std::unexpected(Error::grammar_parse(std::move(m))); }

  // No flag is supported; the first one is named. `pos_` is just past the
  // closing delimiter and [start, end) spans the literal and its flags.
  std::unexpected<Error> unsupported_flag(std::string_view what, size_t start, size_t end) const {
    return fail(fmt::format("unsupported Lark {} flag '{}' in {}", what, src_[pos_],
                            util::utf8_lossy(src_.substr(start, end - start))));
  }

  // One source character (a whole UTF-8 sequence when valid, else one byte).
  size_t char_len(size_t at) const {
    const size_t n = util::utf8_char_len(src_, at);
    return n == 0 ? 1 : n;
  }

  Result<std::string> string_literal(char quote) {
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= src_.size()) return fail("unterminated string");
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
      if (pos_ + 1 >= src_.size()) return fail("unterminated escape");
      const char e = src_[pos_ + 1];
      switch (e) {
        case '\\': case '"': case '\'': out += e; pos_ += 2; continue;
        case 'n': out += '\n'; pos_ += 2; continue;
        case 'r': out += '\r'; pos_ += 2; continue;
        case 't': out += '\t'; pos_ += 2; continue;
        case 'x': {
          size_t p = pos_ + 2;
          if (p >= src_.size()) return fail("unterminated \\x escape");
          const size_t n1 = char_len(p);
          if (p + n1 >= src_.size()) return fail("unterminated \\x escape");
          const size_t n2 = char_len(p + n1);
          const std::string_view two = src_.substr(p, n1 + n2);
          const int h = hex_digit(two[0]);
          const int l = two.size() == 2 ? hex_digit(two[1]) : -1;
          if (h < 0 || l < 0) return fail(fmt::format("invalid \\x escape: \\x{}", util::utf8_lossy(two)));
          append_hex_byte(out, static_cast<uint8_t>(h * 16 + l));
          pos_ = p + n1 + n2;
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

  Result<std::string> regex() {
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= src_.size()) return fail("unterminated regex");
      const char c = src_[pos_];
      if (c == '/') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        if (pos_ + 1 >= src_.size()) return fail("unterminated regex");
        const size_t n = char_len(pos_ + 1);
        out.append(src_.substr(pos_, 1 + n));
        pos_ += 1 + n;
        continue;
      }
      const size_t n = char_len(pos_);
      out.append(src_.substr(pos_, n));
      pos_ += n;
    }
  }

  std::string_view src_;
  size_t pos_ = 0;
};

// Lark regexes follow Python, where "\f" is a form feed, but the regex
// reader knows only "\n", "\r" and "\t" and reads any other escaped
// letter as itself, so /[ \t\f\r\n]+/ would match the letter f. Spell it
// as a hexadecimal escape, which the reader decodes alike inside and
// outside classes. (The validator already refuses "\v".)
std::string python_control_escapes(std::string_view regex) {
  std::string out;
  for (size_t i = 0; i < regex.size(); ++i) {
    if (regex[i] != '\\' || i + 1 >= regex.size()) {
      out += regex[i];
      continue;
    }
    const char next = regex[++i];
    if (next == 'f') {
      out += "\\x0c";
    } else {
      out += '\\';
      out += next;
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  Result<NamedGrammar> run() {
    skip_newlines();
    if (pos_ >= toks_.size()) return fail("empty grammar");
    std::vector<NamedRule> rules;
    std::vector<GrammarExpr> ignored;
    while (pos_ < toks_.size()) {
      if (at(TokenKind::PercentIgnore)) {
        ++pos_;
        current_ = "%ignore";
        auto atom = parse_atom();
        if (!atom) return std::unexpected(atom.error());
        ignored.push_back(std::move(*atom));
      } else {
        while (at(TokenKind::Question) || at(TokenKind::Bang)) ++pos_;
        if (pos_ >= toks_.size()) return fail("expected rule name, got end of input");
        const Token& name = toks_[pos_];
        if (name.kind != TokenKind::Ident && name.kind != TokenKind::Terminal) {
          return fail(fmt::format("expected rule name, got {}", name.debug()));
        }
        ++pos_;
        current_ = name.text;
        if (at(TokenKind::Dot) && pos_ + 1 < toks_.size() && toks_[pos_ + 1].kind == TokenKind::Number) pos_ += 2;
        if (auto r = expect_token(Token{TokenKind::Colon, {}}); !r) return std::unexpected(r.error());
        auto expr = parse_alternatives();
        if (!expr) return std::unexpected(expr.error());
        rules.push_back(NamedRule{current_, std::move(*expr), is_terminal_name(current_), false});
      }
      skip_newlines();
    }
    if (rules.empty()) return fail("empty grammar");
    NamedGrammar g;
    g.start = rules.front().name;
    for (const auto& r : rules) {
      if (r.name == "start") {
        g.start = "start";
        break;
      }
    }
    g.rules = std::move(rules);
    if (!ignored.empty()) {
      GrammarExpr body = ignored.size() == 1 ? std::move(ignored.front()) : GrammarExpr::choice(std::move(ignored));
      g.rules.push_back(NamedRule{"__IGNORE", std::move(body), true, false});
      g.ignore_terminal = "__IGNORE";
    }
    return g;
  }

 private:
  static std::unexpected<Error> fail(std::string m) { return std::unexpected(Error::grammar_parse(std::move(m))); }
  bool at(TokenKind k, size_t ahead = 0) const {
    return pos_ + ahead < toks_.size() && toks_[pos_ + ahead].kind == k;
  }
  void skip_newlines() {
    while (at(TokenKind::Newline)) ++pos_;
  }
  std::optional<Token> advance() {
    if (pos_ >= toks_.size()) return std::nullopt;
    return toks_[pos_++];
  }
  Result<void> expect_token(const Token& expected) {
    auto t = advance();
    if (!t) return fail(fmt::format("expected {}, got end of input", expected.debug()));
    if (!(*t == expected)) return fail(fmt::format("expected {}, got {}", expected.debug(), t->debug()));
    return {};
  }

  Result<void> consume_alias_if_present() {
    if (!at(TokenKind::Arrow)) return {};
    ++pos_;
    auto t = advance();
    if (!t) return fail("expected alias name after ->, got end of input");
    if (t->kind != TokenKind::Ident && t->kind != TokenKind::Terminal) {
      return fail(fmt::format("expected alias name after ->, got {}", t->debug()));
    }
    return {};
  }

  Result<GrammarExpr> parse_alternatives() {
    // Hostile nesting must end in an error, not a stack overflow.
    if (++depth_ > kMaxLarkNestingDepth) {
      return fail(fmt::format("Lark grammar nests deeper than {} levels", kMaxLarkNestingDepth));
    }
    std::vector<GrammarExpr> alts;
    while (true) {
      auto s = parse_sequence();
      if (!s) return s;
      alts.push_back(std::move(*s));
      if (auto a = consume_alias_if_present(); !a) return std::unexpected(a.error());
      size_t k = 0;
      while (at(TokenKind::Newline, k)) ++k;
      if (!at(TokenKind::Pipe, k)) break;
      pos_ += k + 1;
    }
    --depth_;
    if (alts.size() == 1) return std::move(alts.front());
    return GrammarExpr::choice(std::move(alts));
  }

  static bool starts_atom(TokenKind k) {
    switch (k) {
      case TokenKind::Ident: case TokenKind::Terminal: case TokenKind::Literal: case TokenKind::SpecialToken:
      case TokenKind::Regex: case TokenKind::LParen: case TokenKind::LBracket: case TokenKind::Dot:
        return true;
      default: return false;
    }
  }

  Result<GrammarExpr> parse_sequence() {
    std::vector<GrammarExpr> items;
    while (pos_ < toks_.size() && starts_atom(toks_[pos_].kind)) {
      auto atom = parse_atom();
      if (!atom) return atom;
      GrammarExpr item = std::move(*atom);
      if (at(TokenKind::Star)) {
        ++pos_;
        item = GrammarExpr::repeat(std::move(item), Quantifier::zero_or_more());
      } else if (at(TokenKind::Plus)) {
        ++pos_;
        item = GrammarExpr::repeat(std::move(item), Quantifier::one_or_more());
      } else if (at(TokenKind::Question)) {
        ++pos_;
        item = GrammarExpr::repeat(std::move(item), Quantifier::optional());
      } else if (at(TokenKind::Tilde)) {
        ++pos_;
        if (!at(TokenKind::Number)) return fail("expected number after ~");
        const uint64_t lo = toks_[pos_++].number;
        uint64_t hi = lo;
        if (at(TokenKind::Dot) && at(TokenKind::Dot, 1)) {
          pos_ += 2;
          if (!at(TokenKind::Number)) return fail("expected number after ..");
          hi = toks_[pos_++].number;
          if (hi < lo) return fail("tilde max must be >= min");
        }
        item = GrammarExpr::repeat(std::move(item), Quantifier::range(lo, hi));
      }
      items.push_back(std::move(item));
    }
    if (items.size() == 1) return std::move(items.front());
    return GrammarExpr::sequence(std::move(items));
  }

  Result<GrammarExpr> parse_atom() {
    auto t = advance();
    if (!t) return fail("expected atom, got None");
    switch (t->kind) {
      case TokenKind::Ident:
      case TokenKind::Terminal: return GrammarExpr::ref(t->text);
      case TokenKind::Literal: {
        if (at(TokenKind::Dot) && at(TokenKind::Dot, 1)) {
          pos_ += 2;
          auto hi = advance();
          if (!hi) return fail("expected literal after .. in Lark literal range, got end of input");
          if (hi->kind != TokenKind::Literal) {
            return fail(fmt::format("expected literal after .. in Lark literal range, got {}", hi->debug()));
          }
          if (t->text.size() != 1 || hi->text.size() != 1) {
            return fail("Lark literal ranges currently require single-byte endpoints");
          }
          const auto a = static_cast<uint8_t>(t->text[0]);
          const auto b = static_cast<uint8_t>(hi->text[0]);
          if (b < a) {
            return fail(fmt::format("invalid Lark literal range {}..{}", error::debug_quote(t->text),
                                    error::debug_quote(hi->text)));
          }
          return GrammarExpr::char_class(escape_char_class_byte(a) + "-" + escape_char_class_byte(b), false, true);
        }
        if (t->text.empty()) return GrammarExpr::sequence({});
        return GrammarExpr::literal(std::string_view(t->text));
      }
      case TokenKind::SpecialToken: return GrammarExpr::special_token(static_cast<uint32_t>(t->number));
      case TokenKind::Regex: {
        // The regex reader takes what it cannot read as literal bytes; a
        // look-around or anchor must not silently become text to match.
        std::string pattern = python_control_escapes(t->text);
        if (auto v = lexer::validate_regular_regex(pattern); !v) {
          return fail(fmt::format("invalid regex /{}/ in Lark rule {}: {}", t->text, current_, v.error()));
        }
        return GrammarExpr::regex(std::move(pattern));
      }
      case TokenKind::LParen: {
        auto inner = parse_alternatives();
        if (!inner) return inner;
        if (auto r = expect_token(Token{TokenKind::RParen, {}}); !r) return std::unexpected(r.error());
        return inner;
      }
      case TokenKind::LBracket: {
        auto inner = parse_alternatives();
        if (!inner) return inner;
        if (auto r = expect_token(Token{TokenKind::RBracket, {}}); !r) return std::unexpected(r.error());
        return GrammarExpr::repeat(std::move(*inner), Quantifier::optional());
      }
      case TokenKind::Dot: return GrammarExpr::any_byte();
      default: return fail(fmt::format("expected atom, got Some({})", t->debug()));
    }
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  std::string current_;
};

bool compression_enabled() {
  auto v = util::switches::enable_right_linear_compression();
  if (!v || !util::is_valid_utf8(*v)) return true;
  std::string s(util::trim_ascii(*v));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(s.empty() || s == "0" || s == "no" || s == "off" || s == "false");
}

}  // namespace

std::string Token::debug() const {
  const char* name = kind_name(kind);
  switch (kind) {
    case TokenKind::Ident:
    case TokenKind::Terminal:
    case TokenKind::Literal:
    case TokenKind::Regex: return fmt::format("{}({})", name, error::debug_quote(text));
    case TokenKind::SpecialToken:
    case TokenKind::Number: return fmt::format("{}({})", name, number);
    default: return name;
  }
}

Result<std::vector<Token>> tokenize(std::string_view source) { return Lexer(source).run(); }

Result<NamedGrammar> parse_lark_to_named_uncompressed(std::string_view source) {
  auto toks = tokenize(source);
  if (!toks) return std::unexpected(toks.error());
  auto g = Parser(std::move(*toks)).run();
  if (!g) return g;
  return normalize_lark_named(std::move(*g));
}

Result<NamedGrammar> parse_lark_to_named(std::string_view source) {
  auto g = parse_lark_to_named_uncompressed(source);
  if (!g) return g;
  if (compression_enabled()) (void)right_linear::compress_large_right_linear_grammar(*g);
  return g;
}

std::string escape_char_class_byte(uint8_t b) {
  switch (b) {
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '-': case '\\': case ']': case '^': return std::string("\\") + static_cast<char>(b);
    default: break;
  }
  if (b < 0x20 || b > 0x7E) return fmt::format("\\x{:02x}", b);
  return std::string(1, static_cast<char>(b));
}

}  // namespace zorvane::grammar::lark
