// Literal key-colon terminals: one terminal matches a fixed property key,
// its colon and the space after it (and, for later members, the ", " before
// it), optionally fused with the start of the value: its first byte, a
// literal value, any JSON string, or a string a schema constrains. The text
// is the canonical one: no white space before the colon, one space after it.
#include <fmt/format.h>

#include "zorvane/json_schema/json_writer.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/string/key_colon.hpp"
#include "zorvane/json_schema/string/length_bounded.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"
#include "zorvane/json_schema/string/string_schema.hpp"

namespace zorvane::json_schema {

namespace {

constexpr std::string_view kItemSeparatorPrefix = ", ";

// Appends `cp` as UTF-8.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at `i`, or 0.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = b(i);
  if (b0 < 0x80) return 1;
  auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (b0 == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (b0 == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b0 == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

}  // namespace

std::string escape_regex_literal_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      // Bytes that are not UTF-8 stand for U+FFFD, as the text reader would.
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    if (n == 1) {
      const char c = bytes[i];
      if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) out += '\\';
      out += c;
    } else {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// The key as the JSON writer writes it (quotes included).
std::string encoded_key(std::string_view key) { return json_string_text(key); }

// The key-colon regex with `value` after the colon and space (empty or ", "
// prefix only).
std::string key_colon_regex_text(std::string_view prefix, std::string_view key, std::string_view value) {
  std::string out;
  if (prefix == kItemSeparatorPrefix) out = ", ";
  out += escape_regex_literal_text(encoded_key(key));
  out += ": ";
  out += value;
  return out;
}

}  // namespace

GrammarExpr Lowerer::lower_literal_key_colon_exact_with_prefix(std::string_view prefix,
                                                               std::string_view key) const {
  const std::string encoded = encoded_key(key);
  if (split_literal_terminals()) {
    const bool open = config.literal_key_merge_open;
    const bool close = config.literal_key_merge_close;
    std::vector<GrammarExpr> items;
    if (!prefix.empty()) {
      items.push_back(prefix == kItemSeparatorPrefix ? r("JSON_ITEM_SEPARATOR") : lit(prefix));
    }
    if (!open) items.push_back(r("JSON_QUOTE"));
    const size_t begin = open ? 0 : 1;
    const size_t end = encoded.size() - (close ? 0 : 1);
    if (begin < end) items.push_back(lit(std::string_view(encoded).substr(begin, end - begin)));
    items.push_back(r(close ? "JSON_KEY_SEPARATOR" : "JSON_KEY_SUFFIX"));
    return seq(std::move(items));
  }
  if (json_string_compat_mode()) return lit(fmt::format("{}{}: ", prefix, encoded));
  if (prefix.empty() || prefix == kItemSeparatorPrefix) {
    return GrammarExpr::regex(key_colon_regex_text(prefix, key, ""));
  }
  return GrammarExpr::regex(escape_regex_literal_text(prefix) + key_colon_regex_text("", key, ""));
}

GrammarExpr Lowerer::lower_literal_key_colon_with_prefix(std::string_view prefix,
                                                         std::string_view key) const {
  return lower_literal_key_colon_exact_with_prefix(prefix, key);
}

namespace {

// The three fused forms: with splitting on, the key-colon and the value item
// in sequence; otherwise one regex of key, colon, space and value text (a
// literal prefix other than ", " stays a literal in front of it).
GrammarExpr fused_key_colon(const Lowerer& l, std::string_view prefix, std::string_view key,
                            GrammarExpr split_value, const std::string& value_regex) {
  if (split_literal_terminals()) {
    return seq({l.lower_literal_key_colon_with_prefix(prefix, key), std::move(split_value)});
  }
  if (prefix.empty() || prefix == kItemSeparatorPrefix) {
    return GrammarExpr::regex(key_colon_regex_text(prefix, key, value_regex));
  }
  return seq({lit(prefix), GrammarExpr::regex(key_colon_regex_text("", key, value_regex))});
}

}  // namespace

GrammarExpr Lowerer::lower_literal_key_colon_with_prefix_and_suffix(std::string_view prefix,
                                                                    std::string_view key,
                                                                    uint8_t suffix) const {
  const std::string byte(1, static_cast<char>(suffix));
  return fused_key_colon(*this, prefix, key, lit(byte), escape_regex_literal_text(byte));
}

GrammarExpr Lowerer::lower_literal_key_colon_with_prefix_and_literal_value(
    std::string_view prefix, std::string_view key, std::string_view value) const {
  return fused_key_colon(*this, prefix, key, lit(value), escape_regex_literal_text(value));
}

GrammarExpr Lowerer::lower_literal_key_colon_with_prefix_and_json_string(std::string_view prefix,
                                                                         std::string_view key) const {
  const std::string any_string = fmt::format("\"(?:{})*\"", json_string_char_regex());
  return fused_key_colon(*this, prefix, key, r("JSON_STRING"), any_string);
}

SchemaResult<GrammarExpr> Lowerer::lower_literal_key_colon_with_prefix_and_string_schema(
    std::string_view prefix, std::string_view key, const StringSchema& schema) {
  // A value that the multi-terminal roads take keeps the key apart.
  auto roads = takes_multi_terminal_road(*this, schema);
  if (!roads) return std::unexpected(std::move(roads.error()));
  if (*roads) {
    auto value = lower_string(schema);
    if (!value) return value;
    return seq({lower_literal_key_colon_with_prefix(prefix, key), std::move(*value)});
  }
  bool fuse = schema.pattern ? true
                             : recognized_string_format_body_regex_for_lowering(schema.format).has_value();
  if (schema.pattern && config.runtime_dynamic &&
      shared_pattern_partition_keys.contains(JsonPatternPartitionKey::from(schema))) {
    fuse = false;
  }
  if (split_literal_terminals()) fuse = false;
  if (!fuse) {
    auto value = lower_string_property_value_expr(schema);
    if (!value) return value;
    return seq({lower_literal_key_colon_with_prefix(prefix, key), std::move(*value)});
  }
  auto value = lower_string_property_value_expr(schema);
  if (!value) return value;
  const std::string head = fmt::format("{}{}: ", prefix, encoded_key(key));
  GrammarExpr expr = prepend_literal_prefix_to_expr(head, std::move(*value));
  std::string name = fresh_rule_name(schema.max_length ? "json_property_string_value_bounded"
                                                       : "json_property_string_value");
  add_pattern_terminal_rule_with_partition_key(name, std::move(expr), JsonPatternPartitionKey::from(schema));
  return r(std::move(name));
}

}  // namespace zorvane::json_schema
