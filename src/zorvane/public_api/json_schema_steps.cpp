#include "zorvane/public_api/json_schema_steps.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/json_value.hpp"
#include "zorvane/json_schema/prepare.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"

namespace zorvane::public_api {
namespace {

using Clock = std::chrono::steady_clock;

void phase_line(const char* which, const char* name, std::optional<double> ms = std::nullopt) {
  if (!util::env_flag_enabled("ZORVANE_PROFILE_COMPILE_SUMMARY")) return;
  const std::string line =
      ms ? fmt::format("[zorvane/profile][import-phase-{}] name={} elapsed_ms={:.3f}\n", which, name, *ms)
         : fmt::format("[zorvane/profile][import-phase-{}] name={}\n", which, name);
  std::fputs(line.c_str(), stderr);
}

// Reads the text, then converts it with `convert`; `top` adds the
// "[zorvane/profile][json_parse_top]" line (static entry only).
template <class Convert>
Result<grammar::NamedGrammar> parse_schema(std::string_view source, bool top, Convert convert) {
  const bool profile_top = top && util::env_present("ZORVANE_PROFILE_DYNAMIC_TOP");
  const auto read_start = Clock::now();
  phase_line("start", "parse_schema_json");
  auto value = json_schema::parse_schema_json(source);
  if (!value) return std::unexpected(Error::grammar_parse("invalid JSON: " + value.error().text));
  const double read_ms = util::elapsed_ms(read_start);
  phase_line("end", "parse_schema_json", read_ms);
  const auto convert_start = Clock::now();
  phase_line("start", "schema_to_named_grammar");
  auto named = convert(*value);
  const double convert_ms = util::elapsed_ms(convert_start);
  phase_line("end", "schema_to_named_grammar", convert_ms);
  if (profile_top) {
    std::fputs(fmt::format("[zorvane/profile][json_parse_top] parse_schema_json_ms={:.3f} "
                           "schema_to_named_ms={:.3f}\n",
                           read_ms, convert_ms)
                   .c_str(),
               stderr);
  }
  if (!named) return std::unexpected(Error::grammar_parse(named.error().text));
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
  auto done = json_schema::prepare_named_grammar(grammar);
  if (!done) return std::unexpected(Error::grammar_parse(done.error().message()));
  return {};
}

}  // namespace zorvane::public_api
