// The import front's JSON Schema steps: schema text to a named grammar for
// the static road, the dynamic road and the dynamic road with a vocabulary
// partition, and the in-place preparation that the compile entries run after
// factoring. Errors are GrammarParse: "invalid JSON: {}" for text that does
// not read, the front end's own message otherwise.
//
// Threads: pure functions of their arguments and the environment.
#pragma once

#include <string_view>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::public_api {

[[nodiscard]] Result<grammar::NamedGrammar> parse_json_schema_to_named(std::string_view source);
[[nodiscard]] Result<grammar::NamedGrammar> parse_json_schema_to_named_dynamic(std::string_view source);
[[nodiscard]] Result<grammar::NamedGrammar> parse_json_schema_to_named_dynamic_vocab_partition(
    std::string_view source);
[[nodiscard]] Result<void> prepare_json_schema_named(grammar::NamedGrammar& grammar);

}  // namespace zorvane::public_api
