// The record encoding of the schema tree, used as a lookup key for lowered
// nodes: every field in declaration order in the system's record form (u64
// lengths, u32 variant indices, a presence byte for optional fields, sets and
// maps in ascending key order). JSON values inside the tree ("const",
// "enum") are written without a mark of their kind: null writes nothing, a
// boolean one byte, a number its 8 bytes, a string as a text, an array as a
// list, an object as a map in member order.
//
// The encoding is a key, never a replacement for structural equality: two
// different nodes may share bytes (a "const" of "" and of [] at the same
// location), and two equal nodes may differ (object members in another order).
// `encoded_schema_size` returns exactly the number of bytes `encode_schema`
// appends, without writing them.
// Cost: linear in the subtree. Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "zorvane/json_schema/ast.hpp"

namespace zorvane::json_schema {

void encode_schema(const Schema& schema, std::vector<uint8_t>& out);
[[nodiscard]] uint64_t encoded_schema_size(const Schema& schema);

}  // namespace zorvane::json_schema
