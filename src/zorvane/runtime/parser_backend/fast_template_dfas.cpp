#include "zorvane/runtime/parser_backend/fast_template_dfas.hpp"

#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_labels.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

using parser_dwa::templates::compile_dfa::kDefaultLabel;
using Entry = std::pair<TemplateLabel, uint32_t>;

FastTemplateTransitionRow::Hash hash_of(std::span<const Entry> entries, size_t capacity) {
  FastTemplateTransitionRow::Hash map;
  map.reserve(std::max(capacity, entries.size()));
  for (const auto& [label, target] : entries) map.emplace(label, target);
  return map;
}

}  // namespace

FastTemplateTransitionRow FastTemplateTransitionRow::from_entries(std::span<const Entry> entries,
                                                                  size_t expected_count) {
  if (expected_count > kMaxInline || entries.size() > kMaxInline) {
    return {hash_of(entries, expected_count)};
  }
  if (entries.empty()) return {Empty{}};
  return {Inline(entries.begin(), entries.end())};
}

std::optional<uint32_t> FastTemplateTransitionRow::find(TemplateLabel label) const {
  if (const auto* inl = std::get_if<Inline>(&row)) {
    for (const auto& [l, target] : *inl) {
      if (l == label) return target;
    }
    return std::nullopt;
  }
  if (const auto* hash = std::get_if<Hash>(&row)) {
    auto it = hash->find(label);
    if (it != hash->end()) return it->second;
  }
  return std::nullopt;
}

FastTemplateDfa FastTemplateDfa::from_dfa(const artifact::LabelDfa& dfa) {
  FastTemplateDfa out;
  out.start_state = dfa.start_state;
  out.states.reserve(dfa.states.size());
  std::vector<Entry> entries;
  for (const auto& state : dfa.states) {
    FastTemplateDfaState fast;
    fast.is_accepting = state.is_accepting;
    entries.clear();
    for (const auto& [label, target] : state.transitions) {
      if (label == kDefaultLabel) {
        fast.default_target = target;
      } else {
        entries.emplace_back(label, target);
      }
    }
    fast.transitions = FastTemplateTransitionRow::from_entries(entries, entries.size());
    out.states.push_back(std::move(fast));
  }
  return out;
}

std::optional<uint32_t> FastTemplateDfa::step(uint32_t state, TemplateLabel label) const {
  if (state >= states.size()) return std::nullopt;
  const auto& s = states[state];
  if (auto target = s.transitions.find(label)) return target;
  return s.default_target;
}

FastCommitTemplateDfas FastCommitTemplateDfas::from_preparation(
    const artifact::CommitTemplateDfas& templ,
    const parser_dwa::templates::admissibility::ValidatedTemplate* validated) {
  ZORVANE_ASSERT(validated == nullptr || validated->template_ == &templ,
                 "prepared fast view must describe its exact immutable source");
  FastCommitTemplateDfas out;
  out.pop = FastTemplateDfa::from_dfa(templ.pop);
  out.read = FastTemplateDfa::from_dfa(templ.read);
  out.push = FastTemplateDfa::from_dfa(templ.push);
  out.pop_to_read = templ.pop_to_read;
  out.pop_to_push = templ.pop_to_push;
  out.read_to_push = templ.read_to_push;
  return out;
}

FastCommitTemplateDfas FastCommitTemplateDfas::from_template(const artifact::CommitTemplateDfas& templ) {
  return from_preparation(templ, nullptr);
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
