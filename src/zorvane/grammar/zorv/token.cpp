#include "zorvane/grammar/zorv/token.hpp"

#include <fmt/format.h>

#include "zorvane/error/error.hpp"

namespace zorvane::grammar::zorv {

const char* tok_kind_name(TokKind kind) {
  switch (kind) {
    case TokKind::Ident: return "Ident";
    case TokKind::StringLit: return "StringLit";
    case TokKind::RegexLit: return "RegexLit";
    case TokKind::CharClass: return "CharClass";
    case TokKind::Int: return "Int";
    case TokKind::DeclEq: return "DeclEq";
    case TokKind::Equals: return "Equals";
    case TokKind::Colon: return "Colon";
    case TokKind::Semi: return "Semi";
    case TokKind::LParen: return "LParen";
    case TokKind::RParen: return "RParen";
    case TokKind::LBrace: return "LBrace";
    case TokKind::RBrace: return "RBrace";
    case TokKind::Pipe: return "Pipe";
    case TokKind::Amp: return "Amp";
    case TokKind::Minus: return "Minus";
    case TokKind::Dashes: return "Dashes";
    case TokKind::Arrow: return "Arrow";
    case TokKind::ThinArrow: return "ThinArrow";
    case TokKind::Tilde: return "Tilde";
    case TokKind::Star: return "Star";
    case TokKind::At: return "At";
    case TokKind::Plus: return "Plus";
    case TokKind::Quest: return "Quest";
    case TokKind::Comma: return "Comma";
    case TokKind::Dot: return "Dot";
    case TokKind::Eof: return "Eof";
  }
  return "?";
}

std::string debug_bytes(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += "]";
  return out;
}

bool Tok::can_start_expr() const {
  switch (kind) {
    case TokKind::Ident:
    case TokKind::StringLit:
    case TokKind::RegexLit:
    case TokKind::CharClass:
    case TokKind::LParen:
    case TokKind::At:
    case TokKind::Dot:
      return true;
    default:
      return false;
  }
}

std::string Tok::debug() const {
  const char* name = tok_kind_name(kind);
  switch (kind) {
    case TokKind::Ident:
    case TokKind::RegexLit:
      return fmt::format("{}({})", name, error::debug_quote(text));
    case TokKind::StringLit:
      return fmt::format("{}({})", name, debug_bytes(text));
    case TokKind::CharClass:
      return fmt::format("{}({}, {})", name, error::debug_quote(text), utf8 ? "true" : "false");
    case TokKind::Int:
      return fmt::format("{}({})", name, value);
    default:
      return name;
  }
}

}  // namespace zorvane::grammar::zorv
