// The template-parser fields of the constraint record: the installed
// template parser and the commit programs (template automata, per terminal,
// and their fast forms). All are shared, immutable objects; installing a
// parser replaces them (state/template_parser_install.hpp).
#pragma once

#include <memory>
#include <vector>

#include "zorvane/runtime/constraint/constraint_parts.hpp"

namespace zorvane::runtime {

struct ConstraintTemplateParserFields {
  std::vector<std::shared_ptr<const CommitTemplateDfas>> template_dfas_by_terminal;          // 49
  std::vector<std::shared_ptr<const FastCommitTemplateDfas>> fast_template_dfas_by_terminal; // 50
  std::shared_ptr<const TemplateParser> template_parser;                                     // 51
};

}  // namespace zorvane::runtime
