// Token bytes lookup and the printed form of byte strings.
//
// A constraint keeps token bytes in up to three tables, asked in this order:
// the dense per-id vector, the packed table, the ordered map. The first that
// knows the id answers, an empty byte string included. The answer is a view
// into the constraint and lives as long as it.
// Threads: read-only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zorvane::runtime {
class Constraint;
}

namespace zorvane::runtime::commit {

using ByteSpan = std::span<const uint8_t>;

// The bytes of a vocabulary token; none when no table knows the id.
std::optional<ByteSpan> token_bytes_for_id(const Constraint& constraint, uint32_t token);
// b"..." with \t \n \r \" \' \\ escapes and \xNN for other bytes outside
// 32..126.
std::string format_token_bytes(ByteSpan bytes);
// The form above, or "<no vocabulary bytes>".
std::string format_optional_token_bytes(std::optional<ByteSpan> bytes);

}  // namespace zorvane::runtime::commit
