#include "zorvane/json_schema/json_value.hpp"

#include <fmt/format.h>

namespace zorvane::json_schema {

SchemaImportError SchemaImportError::at(std::string_view location, std::string_view message) {
  return {fmt::format("{}: {}", location, message)};
}

bool json_equal(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::Null:
      return true;
    case JsonKind::Bool:
      return a.bool_value() == b.bool_value();
    case JsonKind::UInt:
      return a.uint_value() == b.uint_value();
    case JsonKind::NegInt:
      return a.int_value() == b.int_value();
    case JsonKind::Float:
      return a.float_value() == b.float_value();
    case JsonKind::String:
      return a.string_value() == b.string_value();
    case JsonKind::Array: {
      const auto& x = a.items();
      const auto& y = b.items();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case JsonKind::Object: {
      if (a.members().size() != b.members().size()) return false;
      // Both directions: the reader keeps duplicate keys, and with them a
      // one-way check would call {"a":1,"a":1} equal to {"a":1,"b":2} but
      // not the reverse.
      auto covered = [](const JsonValue& x, const JsonValue& y) {
        for (const auto& m : x.members()) {
          const JsonValue* other = y.find(m.key);
          if (other == nullptr || !json_equal(m.value, *other)) return false;
        }
        return true;
      };
      return covered(a, b) && covered(b, a);
    }
  }
  return false;
}

std::string escape_pointer_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

std::string unescape_token(std::string_view token) {
  std::string out;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

bool parse_index(std::string_view token, size_t& out) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return false;
  size_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    if (v > (SIZE_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  out = v;
  return true;
}

}  // namespace

const JsonValue* resolve_json_pointer(const JsonValue& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer[0] != '/') return nullptr;
  const JsonValue* cur = &root;
  size_t pos = 1;
  while (true) {
    size_t end = pointer.find('/', pos);
    std::string_view raw =
        pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string token = unescape_token(raw);
    if (cur->is_object()) {
      cur = cur->find(token);
    } else if (cur->is_array()) {
      size_t index = 0;
      if (!parse_index(token, index) || index >= cur->items().size()) return nullptr;
      cur = &cur->items()[index];
    } else {
      return nullptr;
    }
    if (cur == nullptr) return nullptr;
    if (end == std::string_view::npos) return cur;
    pos = end + 1;
  }
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::expected<JsonValue, SchemaImportError> parse_schema_json(std::string_view text) {
  auto parsed = util::parse_json(text);
  if (!parsed) {
    return std::unexpected(SchemaImportError::at("#", "invalid JSON: " + parsed.error().display()));
  }
  return std::move(*parsed);
}

}  // namespace zorvane::json_schema
