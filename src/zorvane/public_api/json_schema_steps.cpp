#include "zorvane/public_api/json_schema_steps.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/json_value.hpp"
#include "zorvane/json_schema/prepare.hpp"
#include "zorvane/public_api/import_phase.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::public_api {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the text, then converts it with `convert`; `top` adds the
// "[zorvane/profile][json_parse_top]" line (static entry only).
template <class Convert>
Result<grammar::NamedGrammar> parse_schema(std::string_view source, bool top, Convert convert) {
  const bool profile_top = top && util::switches::profile_dynamic_top();
  const auto read_start = Clock::now();
  ImportPhase read_phase("parse_schema_json");
  auto value = json_schema::parse_schema_json(source);
  if (!value) {
    return std::unexpected(to_error(json_schema::SchemaImportError::plain("invalid JSON: " + value.error().text)));
  }
  read_phase.end();
  const double read_ms = util::elapsed_ms(read_start);
  const auto convert_start = Clock::now();
  ImportPhase convert_phase("schema_to_named_grammar");
  auto named = convert(*value);
  convert_phase.end();  // printed also when the conversion failed
  const double convert_ms = util::elapsed_ms(convert_start);
  if (profile_top) {
    std::fputs(fmt::format("[zorvane/profile][json_parse_top] parse_schema_json_ms={:.3f} "
                           "schema_to_named_ms={:.3f}\n",
                           read_ms, convert_ms)
                   .c_str(),
               stderr);
  }
  if (!named) return std::unexpected(to_error(named.error()));
  return std::move(*named);
}

}  // namespace

Result<grammar::NamedGrammar> parse_json_schema_to_named(std::string_view source) {
  return parse_schema(source, true, [](const json_schema::JsonValue& v) {
    return json_schema::schema_to_named_grammar(v);
  });
}

Result<grammar::NamedGrammar> parse_json_schema_to_named_dynamic(std::string_view source) {
  return parse_schema(source, false, [](const json_schema::JsonValue& v) {
    return json_schema::schema_to_named_grammar_for_runtime_dynamic(v, false);
  });
}

Result<grammar::NamedGrammar> parse_json_schema_to_named_dynamic_vocab_partition(
    std::string_view source) {
  return parse_schema(source, false, [](const json_schema::JsonValue& v) {
    return json_schema::schema_to_named_grammar_for_runtime_dynamic(v, true);
  });
}

Result<void> prepare_json_schema_named(grammar::NamedGrammar& grammar) {
  return json_schema::prepare_named_grammar(grammar);
}

}  // namespace zorvane::public_api
