#include "zorvane/json_schema/string/char_expr.hpp"

#include <string>
#include <vector>

#include "zorvane/invariant/check.hpp"
#include "zorvane/json_schema/string/escape_regex.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"
#include "zorvane/regex/hir.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::json_schema {

using grammar::GrammarExpr;

namespace {

// A choice of one item is that item.
GrammarExpr choice_of(std::vector<GrammarExpr> items) {
  if (items.size() == 1) return std::move(items.front());
  return GrammarExpr::choice(std::move(items));
}

// Invalid UTF-8 replaced by U+FFFD, then meta characters escaped.
std::string escaped_prefix_text(std::string_view prefix) {
  std::string text;
  for (size_t i = 0; i < prefix.size();) {
    const size_t n = util::utf8_char_len(prefix, i);
    if (n == 0) {
      text += "\xEF\xBF\xBD";
      ++i;
    } else {
      text.append(prefix.substr(i, n));
      i += n;
    }
  }
  return regex::escape(text);
}

}  // namespace

GrammarExpr exact_hex_digit_expr(uint32_t nibble) {
  ZORVANE_ASSERT(nibble <= 15, "internal error: entered unreachable code: hex digit out of range");
  if (nibble < 10) return GrammarExpr::literal(std::string(1, static_cast<char>('0' + nibble)));
  return GrammarExpr::choice({GrammarExpr::literal(std::string(1, static_cast<char>('A' + nibble - 10))),
                              GrammarExpr::literal(std::string(1, static_cast<char>('a' + nibble - 10)))});
}

GrammarExpr json_body_char_expr_for_pattern_literal_in_mode(uint32_t cp, bool compat) {
  GrammarExpr t = GrammarExpr::regex(json_body_char_regex_for_decoded_char_in_mode(cp, compat));
  if (compat || cp >= 0x10000 || cp < 0x20 || cp == '"' || cp == '\\' || cp == 0x7F) return t;
  std::vector<GrammarExpr> escape{GrammarExpr::literal("\\u")};
  for (int shift = 12; shift >= 0; shift -= 4) {
    escape.push_back(GrammarExpr::regex(hex_digit_exact_regex((cp >> shift) & 0xF)));
  }
  return choice_of({std::move(t), GrammarExpr::sequence(std::move(escape))});
}

GrammarExpr plain_ascii_pattern_char_expr(uint8_t byte, bool compat, bool first) {
  GrammarExpr base = (byte == '/' && !compat)
                         ? choice_of({GrammarExpr::literal("/"), GrammarExpr::literal("\\/")})
                         : GrammarExpr::literal(std::string(1, static_cast<char>(byte)));
  if (compat && !first) return base;
  return choice_of({std::move(base),
                    GrammarExpr::sequence({GrammarExpr::literal("\\u00"), exact_hex_digit_expr(byte >> 4),
                                           exact_hex_digit_expr(byte & 0xF)})});
}

GrammarExpr prepend_literal_prefix_to_expr(std::string_view prefix, GrammarExpr expr) {
  if (prefix.empty()) return expr;
  if (auto* lit = expr.as_mut<GrammarExpr::LiteralNode>()) {
    lit->bytes.insert(lit->bytes.begin(), prefix.begin(), prefix.end());
    return expr;
  }
  if (const auto* re = expr.as<GrammarExpr::RegexNode>()) {
    return GrammarExpr::regex("(?:" + escaped_prefix_text(prefix) + ")(?:" + re->pattern + ")");
  }
  if (auto* seq = expr.as_mut<GrammarExpr::SequenceNode>()) {
    if (!seq->items.empty()) {
      if (auto* first = seq->items.front().as_mut<GrammarExpr::LiteralNode>()) {
        first->bytes.insert(first->bytes.begin(), prefix.begin(), prefix.end());
        if (seq->items.size() == 1) return std::move(seq->items.front());
        return expr;
      }
    }
    seq->items.insert(seq->items.begin(), GrammarExpr::literal(prefix));
    return expr;
  }
  if (auto* in = expr.as_mut<GrammarExpr::IntersectNode>()) {
    return GrammarExpr::intersect(prepend_literal_prefix_to_expr(prefix, std::move(*in->left)),
                                  prepend_literal_prefix_to_expr(prefix, std::move(*in->right)));
  }
  return GrammarExpr::sequence({GrammarExpr::literal(prefix), std::move(expr)});
}

}  // namespace zorvane::json_schema
