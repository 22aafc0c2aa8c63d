#include "zorvane/grammar/zorv/lexer.hpp"

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::grammar::zorv {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string byte_as_char(uint8_t byte) {
  std::string out;
  if (byte < 0x80) {
    out += static_cast<char>(byte);
  } else {
    out += static_cast<char>(0xC0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3F));
  }
  return out;
}

std::expected<uint8_t, std::string> hex_digit(uint8_t byte) {
  if (byte >= '0' && byte <= '9') return static_cast<uint8_t>(byte - '0');
  if (byte >= 'a' && byte <= 'f') return static_cast<uint8_t>(byte - 'a' + 10);
  if (byte >= 'A' && byte <= 'F') return static_cast<uint8_t>(byte - 'A' + 10);
  return err(fmt::format("invalid hex digit '{}'", byte_as_char(byte)));
}

bool Lexer::skip_trivia() {
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (is_blank(c)) {
      ++pos_;
    } else if (c == '/' && at(pos_ + 1, '/')) {
      size_t nl = src_.find('\n', pos_ + 2);
      if (nl == std::string_view::npos) {
        pos_ = src_.size();
        return false;
      }
      pos_ = nl;
    } else if (c == '/' && at(pos_ + 1, '*')) {
      // The search starts right after "/*", so "/*/" does not close itself.
      size_t close = src_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) {
        pos_ = src_.size();
        return false;
      }
      pos_ = close + 2;
    } else {
      break;
    }
  }
  return true;
}

void Lexer::push_utf8_char_from(size_t pos, std::string& out) {
  size_t n = util::utf8_char_len(src_, pos);
  // tokenize() refuses text that is not valid UTF-8, so n is never 0 here.
  ZORVANE_ASSERT(n != 0, "ZORV source originated from valid UTF-8");
  out.append(src_.substr(pos, n));
  pos_ = pos + n;
}

std::expected<Tok, std::string> Lexer::string_lit(char quote) {
  ++pos_;
  std::string bytes;
  while (true) {
    if (pos_ >= src_.size()) return err("unterminated string literal");
    char c = src_[pos_];
    if (c == quote) {
      ++pos_;
      return Tok::string_lit(std::move(bytes));
    }
    if (c != '\\') {
      bytes += c;
      ++pos_;
      continue;
    }
    if (pos_ + 1 >= src_.size()) return err("unexpected EOF in string escape");
    char e = src_[pos_ + 1];
    if (e == quote || e == '\\') {
      bytes += e;
      pos_ += 2;
    } else if (e == 'n') {
      bytes += '\n';
      pos_ += 2;
    } else if (e == 'r') {
      bytes += '\r';
      pos_ += 2;
    } else if (e == 't') {
      bytes += '\t';
      pos_ += 2;
    } else if (e == 'x') {
      if (pos_ + 3 >= src_.size()) return err("incomplete hex escape in string");
      auto hi = hex_digit(static_cast<uint8_t>(src_[pos_ + 2]));
      if (!hi) return std::unexpected(hi.error());
      auto lo = hex_digit(static_cast<uint8_t>(src_[pos_ + 3]));
      if (!lo) return std::unexpected(lo.error());
      bytes += static_cast<char>((*hi << 4) | *lo);
      pos_ += 4;
    } else {
      bytes += '\\';
      bytes += e;
      pos_ += 2;
    }
  }
}

std::expected<Tok, std::string> Lexer::regex_lit() {
  ++pos_;
  std::string text;
  while (true) {
    if (pos_ >= src_.size()) return err("unterminated regex literal");
    char c = src_[pos_];
    if (c == '/') {
      ++pos_;
      return Tok::regex_lit(std::move(text));
    }
    if (c == '\\') {
      if (pos_ + 1 >= src_.size()) return err("unexpected EOF in regex escape");
      if (src_[pos_ + 1] == '/') {
        text += '/';
        pos_ += 2;
      } else {
        text += '\\';
        push_utf8_char_from(pos_ + 1, text);
      }
      continue;
    }
    push_utf8_char_from(pos_, text);
  }
}

std::expected<Tok, std::string> Lexer::char_class() {
  ++pos_;
  std::string text;
  if (at(pos_, '^')) {
    text += '^';
    ++pos_;
  }
  while (true) {
    if (pos_ >= src_.size()) return err("unterminated char class");
    char c = src_[pos_];
    if (c == ']') {
      ++pos_;
      break;
    }
    if (c == '\\') {
      if (pos_ + 1 >= src_.size()) return err("unterminated char class escape");
      text += '\\';
      push_utf8_char_from(pos_ + 1, text);
      continue;
    }
    push_utf8_char_from(pos_, text);
  }
  // Look ahead past trivia for "/utf8"; anything else leaves the position
  // right behind the bracket.
  size_t after = pos_;
  bool utf8 = false;
  if (skip_trivia() && at(pos_, '/')) {
    size_t end = pos_ + 1;
    while (end < src_.size() && is_word(src_[end])) ++end;
    if (src_.substr(pos_ + 1, end - pos_ - 1) == "utf8") {
      utf8 = true;
      after = end;
    }
  }
  pos_ = after;
  return Tok::char_class(std::move(text), utf8);
}

std::expected<Tok, std::string> Lexer::integer() {
  size_t start = pos_;
  uint64_t v = 0;
  bool overflow = false;
  while (pos_ < src_.size() && is_digit(src_[pos_])) {
    uint64_t d = static_cast<uint64_t>(src_[pos_] - '0');
    // Why: a wrapped count would silently change the grammar's meaning.
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    v = v * 10 + d;
    ++pos_;
  }
  if (overflow) {
    return err(fmt::format("integer literal {} does not fit in an unsigned 64-bit value",
                           src_.substr(start, pos_ - start)));
  }
  return Tok::integer(v);
}

std::expected<std::vector<Tok>, std::string> Lexer::tokenize() {
  if (!util::is_valid_utf8(src_)) return err("ZORV source is not valid UTF-8");
  std::vector<Tok> toks;
  while (true) {
    skip_trivia();
    if (pos_ >= src_.size()) break;
    char c = src_[pos_];
    std::expected<Tok, std::string> tok;
    if (c == '"' || c == '\'') {
      tok = string_lit(c);
    } else if (c == '/') {
      tok = regex_lit();
    } else if (c == '[') {
      tok = char_class();
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      size_t start = pos_;
      while (pos_ < src_.size() && is_word(src_[pos_])) ++pos_;
      tok = Tok::ident(std::string(src_.substr(start, pos_ - start)));
    } else if (is_digit(c)) {
      tok = integer();
    } else if (c == ':') {
      if (at(pos_ + 1, ':') && at(pos_ + 2, '=')) {
        pos_ += 3;
        tok = Tok::punct(TokKind::DeclEq);
      } else {
        ++pos_;
        tok = Tok::punct(TokKind::Colon);
      }
    } else if (c == '-') {
      if (at(pos_ + 1, '-') && at(pos_ + 2, '>')) {
        pos_ += 3;
        tok = Tok::punct(TokKind::Arrow);
      } else if (at(pos_ + 1, '-')) {
        pos_ += 2;
        tok = Tok::punct(TokKind::Dashes);
      } else if (at(pos_ + 1, '>')) {
        pos_ += 2;
        tok = Tok::punct(TokKind::ThinArrow);
      } else {
        ++pos_;
        tok = Tok::punct(TokKind::Minus);
      }
    } else {
      TokKind k;
      switch (c) {
        case '=': k = TokKind::Equals; break;
        case ';': k = TokKind::Semi; break;
        case '(': k = TokKind::LParen; break;
        case ')': k = TokKind::RParen; break;
        case '{': k = TokKind::LBrace; break;
        case '}': k = TokKind::RBrace; break;
        case '|': k = TokKind::Pipe; break;
        case '&': k = TokKind::Amp; break;
        case '~': k = TokKind::Tilde; break;
        case '*': k = TokKind::Star; break;
        case '@': k = TokKind::At; break;
        case '+': k = TokKind::Plus; break;
        case '?': k = TokKind::Quest; break;
        case ',': k = TokKind::Comma; break;
        case '.': k = TokKind::Dot; break;
        default: {
          uint8_t b = static_cast<uint8_t>(c);
          return err(fmt::format("unexpected character '{}' (0x{:02X})", byte_as_char(b), b));
        }
      }
      ++pos_;
      tok = Tok::punct(k);
    }
    if (!tok) return std::unexpected(tok.error());
    toks.push_back(std::move(*tok));
  }
  toks.push_back(Tok::punct(TokKind::Eof));
  return toks;
}

}  // namespace zorvane::grammar::zorv
