// Isolated fragments: independent pieces of one document lowered on the
// data-parallel pool, each in a `Lowerer` of its own, whose rules are then
// merged back into the document `Lowerer` (see lowerer.hpp).
//
// Determinism: a fragment's rule names come from its own counter range
// (fixed by its index), fragments are merged in index order, and each
// fragment interns name predicates into a builder of its own that is folded
// into the document's builder at merge time, in fragment order; so neither
// the rules nor the provenance sidecar depend on how the pool schedules the
// fragments or on its thread count.
#include <oneapi/tbb/parallel_for.h>

#include <unordered_map>

#include "zorvane/error/error.hpp"
#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {

Lowerer Lowerer::isolated_fragment_lowerer(uint64_t counter_start) const {
  Lowerer fragment(*document, config);
  fragment.ref_target_index = ref_target_index;
  fragment.shared_additional_excluded_keys = shared_additional_excluded_keys;
  fragment.shared_additional_excluded_patterns = shared_additional_excluded_patterns;
  fragment.shared_integer_atoms = shared_integer_atoms;
  fragment.shared_pattern_partition_keys = shared_pattern_partition_keys;
  fragment.structural_memo_enabled = structural_memo_enabled;
  // The compiled-pattern caches are pure functions of their keys: sharing
  // them changes nothing but the work done.
  fragment.key_pattern_caches = key_pattern_caches;
  // A builder of its own (see the file comment), folded back by
  // `append_isolated_rules`.
  if (name_provenance) fragment.name_provenance = std::make_shared<JsonNameProvenanceBuilder>();
  fragment.current_terminal_class = JsonTerminalPartitionClass::Other;
  // The nesting bound counts from where the piece stands in the document, so
  // a piece fails at the same depth whether it is lowered in a fragment or
  // in place (and a pool task run on the caller's thread stays within the
  // caller's stack budget).
  fragment.depth_ = depth_;
  fragment.next_rule_id = counter_start;
  fragment.install_json_builtins();
  fragment.next_rule_id = counter_start;
  return fragment;
}

Lowerer::IsolatedFragmentParts Lowerer::take_isolated_parts() && {
  IsolatedFragmentParts parts;
  parts.rules = std::move(rules);
  parts.terminal_classes = std::move(terminal_classes);
  parts.pattern_partition_keys = std::move(pattern_partition_keys);
  if (name_provenance) parts.name_provenance = name_provenance->snapshot();
  return parts;
}

std::expected<void, std::string> Lowerer::append_isolated_rules(
    std::vector<NamedRule> incoming, std::map<std::string, JsonTerminalPartitionClass> classes,
    std::map<std::string, JsonPatternPartitionKey> keys,
    const std::optional<JsonNameProvenanceSidecar>& provenance) {
  std::unordered_map<std::string, size_t> position;
  position.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) position[rules[i].name] = i;  // later wins
  for (NamedRule& rule : incoming) {
    if (auto it = position.find(rule.name); it != position.end()) {
      if (rules[it->second] == rule) continue;
      return std::unexpected("isolated JSON Schema lowering produced conflicting rule " +
                             error::debug_quote(rule.name));
    }
    used_rule_names.insert(rule.name);
    position[rule.name] = rules.size();
    rules.push_back(std::move(rule));
  }
  for (auto& [name, cls] : classes) {
    auto [it, inserted] = terminal_classes.emplace(name, cls);
    if (!inserted) it->second = merge_partition_class(it->second, cls);
  }
  for (auto& [name, key] : keys) {
    auto [it, inserted] = pattern_partition_keys.emplace(name, key);
    if (!inserted && !(it->second == key)) {
      return std::unexpected(
          "isolated JSON Schema lowering produced conflicting pattern partition key for terminal " +
          error::debug_quote(name));
    }
  }
  if (provenance && name_provenance) {
    // Fragment predicate ids become document ids, interned in the
    // fragment's order.
    std::vector<uint32_t> ids;
    ids.reserve(provenance->predicates.size());
    for (const auto& p : provenance->predicates) ids.push_back(name_provenance->intern_json_name_predicate(p));
    auto remap = [&](uint32_t id) -> std::optional<uint32_t> {
      if (id >= ids.size()) return std::nullopt;
      return ids[id];
    };
    for (const auto& [rule, entry] : provenance->rules) {
      JsonNameRuleProvenance mapped = entry;
      bool ok = true;
      if (auto* single = std::get_if<JsonNameRuleSingle>(&mapped)) {
        auto id = remap(single->id);
        ok = id.has_value();
        if (ok) single->id = *id;
      } else {
        for (uint32_t& id : std::get<JsonNameRuleList>(mapped).ids) {
          auto m = remap(id);
          ok = ok && m.has_value();
          if (m) id = *m;
        }
      }
      if (!ok) {
        return std::unexpected("isolated JSON Schema lowering produced a name provenance entry "
                               "with an unknown predicate for rule " +
                               error::debug_quote(rule));
      }
      if (auto recorded = name_provenance->record_json_name_rule(rule, mapped); !recorded) {
        return recorded;
      }
    }
  }
  return {};
}

SchemaResult<std::vector<GrammarExpr>> Lowerer::lower_in_isolated_fragments(
    size_t count, const std::function<SchemaResult<GrammarExpr>(Lowerer&, size_t)>& task) {
  struct Done {
    std::optional<SchemaResult<GrammarExpr>> expr;
    IsolatedFragmentParts parts;
  };
  std::vector<Done> done(count);
  // Pool threads start in their own default mode and literal-splitting
  // setting; each task takes the caller's, or its builtins and string forms
  // would differ from the document's and the merge would report a
  // spurious conflicting rule.
  const JsonStringCompatMode mode = thread_compat_mode();
  const std::optional<bool> split = split_literal_terminals_override();
  const Lowerer& self = *this;
  tbb::parallel_for(size_t{0}, count, [&](size_t i) {
    CompatModeScope scope(mode);
    const std::optional<bool> saved_split = split_literal_terminals_override();
    set_split_literal_terminals_override(split);
    Lowerer fragment = self.isolated_fragment_lowerer(kIsolatedFragmentCounterBase +
                                                      i * kIsolatedFragmentCounterStride);
    done[i].expr.emplace(task(fragment, i));
    done[i].parts = std::move(fragment).take_isolated_parts();
    set_split_literal_terminals_override(saved_split);
  });
  std::vector<GrammarExpr> out;
  out.reserve(count);
  // The lowest failing index wins, whatever order the pool ran in.
  for (Done& d : done) {
    if (!*d.expr) return std::unexpected(std::move(d.expr->error()));
    out.push_back(std::move(**d.expr));
  }
  for (Done& d : done) {
    auto merged = append_isolated_rules(std::move(d.parts.rules), std::move(d.parts.terminal_classes),
                                        std::move(d.parts.pattern_partition_keys),
                                        d.parts.name_provenance);
    if (!merged) return std::unexpected(SchemaImportError::plain(std::move(merged.error())));
  }
  return out;
}

}  // namespace zorvane::json_schema
