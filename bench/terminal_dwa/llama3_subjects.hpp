// The two grammars the Llama-3 vocabulary benchmarks of this folder run
// over, built as the tests build them:
//   json      the JSON grammar of the test fixture;
//   schema50  a closed 50-property object schema (strings, integers,
//             numbers, booleans, enums, every other property required)
//             lowered to a grammar.
// Each is empty when it does not build; each benchmark makes its own
// tokenizers from them. Needs test_support/constraint_fixture.cpp linked in.
#pragma once

#include <fmt/format.h>
#include <sys/resource.h>

#include <optional>
#include <string>
#include <utility>

#include "test_support/constraint_fixture.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/load.hpp"
#include "zorvane/json_schema/prepare.hpp"

namespace zorvane::bench_subjects {

inline std::optional<grammar::GrammarDef> json_grammar() {
  auto def = testing::grammar_def_from_zorv(testing::kZorvJsonGrammar);
  return def ? std::optional(std::move(*def)) : std::nullopt;
}

inline std::string fifty_property_schema() {
  const char* const types[] = {
      R"({"type": "string"})",
      R"({"type": "integer"})",
      R"({"type": "number"})",
      R"({"type": "boolean"})",
      R"({"type": "string", "maxLength": 40})",
      R"({"enum": ["red", "green", "blue"]})",
      R"({"type": "integer", "minimum": 0})",
  };
  std::string props;
  std::string required;
  for (int i = 0; i < 50; ++i) {
    props += fmt::format("{}\"field_{}\": {}", i ? ", " : "", i, types[i % 7]);
    if (i % 2 == 0) required += fmt::format("{}\"field_{}\"", required.empty() ? "" : ", ", i);
  }
  return fmt::format(R"({{"type": "object", "properties": {{{}}}, "required": [{}], "additionalProperties": false}})",
                     props, required);
}

inline std::optional<grammar::GrammarDef> schema50_grammar() {
  std::optional<grammar::GrammarDef> def;
  if (auto schema = json_schema::parse_schema_json(fifty_property_schema())) {
    if (auto named = json_schema::schema_to_named_grammar(*schema)) {
      if (json_schema::prepare_named_grammar(*named)) {
        if (auto flat = grammar::lower(*named)) def = std::move(*flat);
      }
    }
  }
  return def;
}

// The process's peak resident set so far, in MiB.
inline double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace zorvane::bench_subjects
