// The error of the JSON Schema front end: one text, usually a JSON-pointer
// location, a colon and a blank, then the message ("#/items: enum must be an
// array"). It reaches the user through `to_error`, as a GrammarParse Error
// with the text unchanged. Plain value; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "zorvane/error/error.hpp"

namespace zorvane::json_schema {

struct SchemaImportError {
  std::string text;

  // "{location}: {message}".
  static SchemaImportError at(std::string_view location, std::string_view message);
  // A text without a location (the preflight's messages).
  static SchemaImportError plain(std::string message) { return {std::move(message)}; }

  bool operator==(const SchemaImportError&) const = default;
};

// The one conversion to the system's Error: GrammarParse("{text}").
inline Error to_error(const SchemaImportError& e) { return Error::grammar_parse(e.text); }

}  // namespace zorvane::json_schema
