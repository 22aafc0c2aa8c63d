#include "zorvane/runtime/commit/token_bytes.hpp"

#include <fmt/format.h>

#include "zorvane/runtime/constraint/constraint.hpp"

namespace zorvane::runtime::commit {

std::optional<ByteSpan> token_bytes_for_id(const Constraint& constraint, uint32_t token) {
  if (token < constraint.token_bytes_dense.size() && constraint.token_bytes_dense[token]) {
    const std::vector<uint8_t>& b = *constraint.token_bytes_dense[token];
    return ByteSpan(b.data(), b.size());
  }
  if (constraint.packed_token_bytes) {
    if (auto b = constraint.packed_token_bytes->get(token)) return *b;
  }
  if (constraint.token_bytes) {
    if (auto b = constraint.token_bytes->get(token)) return *b;
  }
  return std::nullopt;
}

std::string format_token_bytes(ByteSpan bytes) {
  std::string out = "b\"";
  for (uint8_t c : bytes) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 32 && c <= 126) {
          out += static_cast<char>(c);
        } else {
          out += fmt::format("\\x{:02x}", c);
        }
    }
  }
  out += '"';
  return out;
}

std::string format_optional_token_bytes(std::optional<ByteSpan> bytes) {
  return bytes ? format_token_bytes(*bytes) : std::string("<no vocabulary bytes>");
}

}  // namespace zorvane::runtime::commit
