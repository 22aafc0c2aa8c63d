// Installing a template parser read from a saved constraint's table section
// (the seed of the compact template wire), and the record forms of the
// constraint's two parser fields.
//
// Record forms:
//   table                     with the external-table switch on: one byte 0
//                             (read back as the template-only marker; any
//                             other byte is refused); off: the GLR table's
//                             record, a template-only marker being refused.
//   template_dfas_by_terminal a sequence of optional programs, or an empty
//                             sequence while `external_core_programs` is on
//                             (the programs then travel in the wire).
#pragma once

#include <expected>
#include <span>
#include <string>

#include "zorvane/runtime/constraint/constraint_parts.hpp"
#include "zorvane/runtime/parser_backend/wire/wire.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::runtime {
class Constraint;
}

namespace zorvane::runtime::parser_backend {

// Rebuilds the parser from `seed`, checks it against the constraint, and
// makes it the constraint's parser (the table becomes the template-only
// marker). Failures are fixed texts or the display text of the failing
// builder; programs moved in before a failure stay moved.
[[nodiscard]] std::expected<void, std::string> install_parser_seed(ParserSeed seed, Constraint& constraint);

namespace table_serde {
void serialize(const ParserTableStorage& storage, util::RecordWriter& w);
// Throws util::DecodeError (use inside util::read_record).
ParserTableStorage deserialize(util::RecordReader& r);
}  // namespace table_serde

namespace core_programs {
// Per thread; off on every new thread.
bool set_external(bool on);
bool external();
void serialize(std::span<const artifact::SharedCommitTemplateDfas> programs, util::RecordWriter& w);
}  // namespace core_programs

}  // namespace zorvane::runtime::parser_backend
