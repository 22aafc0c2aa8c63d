// Placeholder bodies for entry points whose implementation lands next; each
// answers "not built yet" (an error, none, or a refusal) so callers decline.
#include "zorvane/json_schema/string/pattern_body.hpp"

namespace zorvane::json_schema {
namespace {
SchemaImportError not_built() { return SchemaImportError::plain("string pattern lowering not built yet"); }
}  // namespace

std::optional<uint64_t> fixed_decoded_pattern_length(const regex::Hir&) { return std::nullopt; }
std::optional<PatternLengthBounds> decoded_pattern_length_bounds(const regex::Hir&) { return std::nullopt; }
PatternLengthEnvelopeRelation pattern_length_envelope_relation(std::string_view, uint64_t, uint64_t) {
  return PatternLengthEnvelopeRelation::Unanalysable;
}
std::optional<std::string> cheap_pattern_length_bound_body_regex(std::string_view, std::string_view,
                                                                 uint64_t, std::optional<uint64_t>) {
  return std::nullopt;
}
ClampResult clamp_absolute_single_fixed_width_repetition(std::string_view, uint64_t, uint64_t) {
  return ClampRefusal::NotApplicable;
}
uint64_t pattern_max_length_complexity_score(std::string_view, uint64_t) { return UINT64_MAX; }

std::expected<bool, std::string> string_value_satisfies_schema(const JsonValue&, const StringSchema&) {
  return std::unexpected(not_built().text);
}
std::expected<bool, std::string> property_name_matches_pattern(std::string_view, std::string_view) {
  return std::unexpected(not_built().text);
}
std::expected<PatternKeyColonLowered, SchemaImportError> pattern_key_colon_lowered(std::string_view, bool) {
  return std::unexpected(not_built());
}
}  // namespace zorvane::json_schema
