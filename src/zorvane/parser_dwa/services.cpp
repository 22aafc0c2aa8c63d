#include "zorvane/parser_dwa/services.hpp"

#include <cstdio>
#include <string>

#include "zorvane/util/switches.hpp"

namespace zorvane::parser_dwa {

bool compile_profile_enabled() {
  return util::switches::profile_compile() || util::switches::profile_compile_summary();
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool should_skip_parser_dwa_minimization() { return util::switches::skip_parser_dwa_minimize(); }

bool ParserDwaDeterminizeDetail::enabled() { return util::switches::profile_parser_dwa_determinize_detail(); }

void ParserDwaDeterminizeDetail::emit(std::string_view name) const {
  const std::string n(name);
  const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  std::fprintf(stderr,
               "[zorvane/profile][parser_dwa_determinize_detail] name=%s states_processed=%llu "
               "outgoing_transitions_scanned=%llu intersection_calls=%llu nonempty_intersections=%llu "
               "target_contribution_pushes=%llu target_contribution_merges=%llu target_contrib_len_before_sum=%llu "
               "target_contrib_len_after_sum=%llu target_contrib_len_before_max=%llu "
               "target_contrib_len_after_max=%llu subset_key_constructions=%llu subset_intern_hits=%llu "
               "subset_intern_misses=%llu closure_cache_hits=%llu closure_cache_misses=%llu "
               "intersection_scan_ms=%.3f label_processing_ms=%.3f final_weight_states=%llu "
               "final_weight_entries=%llu final_weight_entries_max=%llu final_weight_signature_distinct=%llu "
               "final_weight_signature_hit_potential=%llu fallback_labels_expanded=%llu "
               "fallback_contrib_entries_duplicated=%llu\n",
               n.c_str(), u(states_processed), u(outgoing_transitions_scanned), u(intersection_calls),
               u(nonempty_intersections), u(target_contribution_pushes), u(target_contribution_merges),
               u(target_contrib_len_before_sum), u(target_contrib_len_after_sum), u(target_contrib_len_before_max),
               u(target_contrib_len_after_max), u(subset_key_constructions), u(subset_intern_hits),
               u(subset_intern_misses), u(closure_cache_hits), u(closure_cache_misses), intersection_scan_ms,
               label_processing_ms, u(final_weight_states), u(final_weight_entries), u(final_weight_entries_max),
               u(final_weight_signature_distinct), u(final_weight_signature_hit_potential),
               u(fallback_labels_expanded), u(fallback_contrib_entries_duplicated));
  std::fprintf(stderr,
               "[zorvane/profile][parser_dwa_determinize_fine] name=%s labels_processed=%llu label_contribs_sum=%llu "
               "label_contribs_max=%llu contribution_sort_ms=%.3f edge_weight_union_ms=%.3f closure_key_ms=%.3f "
               "closure_lookup_ms=%.3f local_epsilon_closure_miss_ms=%.3f post_closure_subset_key_ms=%.3f "
               "subset_map_lookup_ms=%.3f add_transition_ms=%.3f final_grouping_ms=%.3f final_path_union_ms=%.3f "
               "final_intersection_ms=%.3f final_output_union_ms=%.3f union_cache_hits=%llu union_cache_misses=%llu "
               "union_cache_key_len_sum=%llu union_cache_key_len_max=%llu union_cache_ms=%.3f\n",
               n.c_str(), u(labels_processed), u(label_contribs_sum), u(label_contribs_max), contribution_sort_ms,
               edge_weight_union_ms, closure_key_ms, closure_lookup_ms, local_epsilon_closure_miss_ms,
               post_closure_subset_key_ms, subset_map_lookup_ms, add_transition_ms, final_grouping_ms,
               final_path_union_ms, final_intersection_ms, final_output_union_ms, u(union_cache_hits),
               u(union_cache_misses), u(union_cache_key_len_sum), u(union_cache_key_len_max), union_cache_ms);
}

}  // namespace zorvane::parser_dwa
