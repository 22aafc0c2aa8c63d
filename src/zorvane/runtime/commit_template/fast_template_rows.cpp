#include "zorvane/runtime/commit_template/fast_template_rows.hpp"

#include <algorithm>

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

}  // namespace zorvane::runtime::parser_backend
