#include "zorvane/runtime/commit_template/fast_template_dfas.hpp"

#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "zorvane/invariant/check.hpp"

namespace zorvane::runtime::parser_backend {

FastCommitTemplateDfas FastCommitTemplateDfas::from_preparation(
    const artifact::CommitTemplateDfas& templ,
    const parser_dwa::templates::admissibility::ValidatedTemplate* validated) {
  ZORVANE_ASSERT(validated == nullptr || validated->template_ == &templ,
                 "prepared fast view must describe its exact immutable source");
  FastCommitTemplateDfas out;
  namespace programs = runtime::commit::template_programs;
  if (validated != nullptr) {
    static_cast<programs::TemplatePrograms&>(out) = programs::TemplatePrograms::from_orders(
        templ, {validated->pop_order, validated->read_order, validated->push_order});
  } else {
    static_cast<programs::TemplatePrograms&>(out) = programs::TemplatePrograms::prepare(templ);
  }
  out.pop = FastTemplateDfa::from_dfa(templ.pop);
  out.read = FastTemplateDfa::from_dfa(templ.read);
  out.push = FastTemplateDfa::from_dfa(templ.push);
  out.pop_to_read = templ.pop_to_read;
  out.pop_to_push = templ.pop_to_push;
  out.read_to_push = templ.read_to_push;
  return out;
}

FastCommitTemplateDfas FastCommitTemplateDfas::from_template(const artifact::CommitTemplateDfas& templ) {
  auto validated = parser_dwa::templates::admissibility::ValidatedTemplate::create(templ);
  return from_preparation(templ, validated ? &*validated : nullptr);
}

FastCommitTemplateDfas FastCommitTemplateDfas::from_shared_preparation(
    const artifact::SharedCommitTemplateDfas& templ,
    const parser_dwa::templates::admissibility::ValidatedTemplate& validated) {
  ZORVANE_ASSERT(templ && validated.template_ == templ.get(),
                 "prepared fast view must describe its exact immutable source");
  FastCommitTemplateDfas out = from_preparation(*templ, &validated);
  out.source_template = templ;
  return out;
}

std::vector<SharedFastCommitTemplateDfas> compute_fast_template_dfas(
    std::span<const artifact::SharedCommitTemplateDfas> templates,
    std::span<const SharedFastCommitTemplateDfas> previous) {
  // Keyed by the template's address; every key is held alive by `templates`
  // for the whole pass, so an address cannot be reused for a false hit.
  absl::flat_hash_map<const artifact::CommitTemplateDfas*, SharedFastCommitTemplateDfas> by_source;
  const size_t common = std::min(templates.size(), previous.size());
  for (size_t t = 0; t < common; ++t) {
    if (templates[t] && previous[t] && previous[t]->source_template == templates[t]) {
      by_source.emplace(templates[t].get(), previous[t]);
    }
  }
  std::vector<SharedFastCommitTemplateDfas> out;
  out.reserve(templates.size());
  for (const auto& templ : templates) {
    if (!templ) {
      out.emplace_back();
      continue;
    }
    auto [it, fresh] = by_source.try_emplace(templ.get());
    if (fresh) {
      auto fast = std::make_shared<FastCommitTemplateDfas>(FastCommitTemplateDfas::from_template(*templ));
      fast->source_template = templ;
      it->second = std::move(fast);
    }
    out.push_back(it->second);
  }
  return out;
}

}  // namespace zorvane::runtime::parser_backend
