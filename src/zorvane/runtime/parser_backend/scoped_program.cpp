#include "zorvane/runtime/parser_backend/scoped_program.hpp"

#include <utility>

#include "zorvane/parser_dwa/templates/admissibility/validated_template.hpp"
#include "zorvane/runtime/commit_template/fast_template_dfas.hpp"

namespace zorvane::runtime::parser_backend {

using parser_dwa::templates::admissibility::TemplateDomain;
using parser_dwa::templates::admissibility::ValidatedTemplate;

Result<ScopedProgram> ScopedProgram::prepare(artifact::SharedCommitTemplateDfas source, uint32_t symbols) {
  if (!source) return std::unexpected(Error::compilation("missing composition program"));
  auto validated = ValidatedTemplate::create(*source);
  if (!validated) return std::unexpected(Error::compilation(std::move(validated.error())));
  if (auto ok = validated->validate_alphabet(symbols); !ok) {
    return std::unexpected(Error::compilation(std::move(ok.error())));
  }
  auto domain = TemplateDomain::from_validated(*validated);
  if (!domain) return std::unexpected(Error::compilation(std::move(domain.error())));
  ScopedProgram out;
  out.fast = std::make_shared<const FastCommitTemplateDfas>(
      FastCommitTemplateDfas::from_shared_preparation(source, *validated));
  out.source = std::move(source);
  out.domain = std::make_shared<const TemplateDomain>(std::move(*domain));
  out.symbols = symbols;
  return out;
}

}  // namespace zorvane::runtime::parser_backend
