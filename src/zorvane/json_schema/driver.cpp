#include "zorvane/json_schema/driver.hpp"

#include <chrono>

#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/number/number_lowering.hpp"
#include "zorvane/json_schema/prewalk.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::json_schema {

bool structural_memo_disabled() {
  return util::switches::disable_json_schema_structural_memo();
}

SchemaResult<JsonSchemaNamedGrammar> lower_document_with_runtime_pruning(
    const SchemaDocument& document, const JsonSchemaConfig& config, bool with_name_provenance,
    bool early_rule_pruning) {
  const bool timing =
      util::switches::profile_compile() || util::switches::profile_dynamic_top();
  const auto start = std::chrono::steady_clock::now();

  Lowerer lowerer(document, config);

  std::set<std::string> excluded_patterns;
  collect_shared_ap_exclusions_from_schema(document.root, lowerer.shared_additional_excluded_keys,
                                           excluded_patterns);
  for (const auto& d : document.definitions) {
    collect_shared_ap_exclusions_from_schema(d.schema, lowerer.shared_additional_excluded_keys,
                                             excluded_patterns);
  }
  for (const auto& d : document.ref_targets) {
    collect_shared_ap_exclusions_from_schema(d.schema, lowerer.shared_additional_excluded_keys,
                                             excluded_patterns);
  }
  lowerer.shared_additional_excluded_patterns.assign(excluded_patterns.begin(),
                                                     excluded_patterns.end());

  for (const auto& d : document.definitions) lowerer.ref_target_index[d.pointer] = &d.schema;
  for (const auto& d : document.ref_targets) lowerer.ref_target_index[d.pointer] = &d.schema;
  lowerer.ref_target_index["#"] = &document.root;

  std::map<JsonPatternPartitionKey, uint64_t> counts;
  collect_pattern_property_key_counts(document.root, counts);
  for (const auto& d : document.definitions) collect_pattern_property_key_counts(d.schema, counts);
  for (const auto& [key, count] : counts) {
    if (count > 1) lowerer.shared_pattern_partition_keys.insert(key);
  }

  lowerer.shared_integer_atoms = number::collect_shared_integer_atoms(document);

  if (with_name_provenance) lowerer.name_provenance = std::make_shared<JsonNameProvenanceBuilder>();
  lowerer.structural_memo_enabled = !structural_memo_disabled();
  lowerer.current_terminal_class = JsonTerminalPartitionClass::Other;
  lowerer.install_json_builtins();

  const double setup_ms = timing ? util::elapsed_ms(start) : 0.0;
  auto result = Lowerer::finish_with_early_rule_pruning(std::move(lowerer), early_rule_pruning);
  if (!result) return result;
  if (timing) {
    const double elapsed = util::elapsed_ms(start);
    const double total = util::elapsed_ms(start);
    util::ProfileLine("json_schema_lower_document")
        .ms("setup_ms", setup_ms)
        .ms("finish_ms", elapsed - setup_ms)
        .ms("total_ms", total)
        .emit();
  }
  return result;
}

}  // namespace zorvane::json_schema
