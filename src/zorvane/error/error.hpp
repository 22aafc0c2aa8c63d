// The one error type of the system. Every fallible operation returns
// `Result<T>` = `std::expected<T, Error>`. An Error is one of five kinds and
// carries exactly one owned message; its display form puts the message into
// the kind's template verbatim ("Serialization error: {}").
//
// One path per failure: the kind is set where the failure happens and the
// Error then travels unchanged to the user; no layer rebuilds a kind from
// another error's message. The other channels, and where they end:
//   - The two unwinding failures (a resource limit, a broken invariant)
//     become an Error at a guard of error/catch.hpp, which fixes the kind.
//   - A module that needs more than a message on its failures (a position,
//     a terminal id) keeps its own error type and converts it at exactly one
//     function, `Error to_error(const TheError&)`, declared beside the type in
//     the module's namespace, where the kind is fixed. `into_result` lifts an
//     `std::expected<T, TheError>` through that function (found by argument-
//     dependent lookup). A module whose failures are plain messages returns
//     Error directly instead (weighted_automata/error.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace zorvane::error {

enum class ErrorKind : uint8_t {
  GrammarParse,
  Compilation,
  InternalInvariant,
  Serialization,
  State,
};

class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error grammar_parse(std::string m) { return {ErrorKind::GrammarParse, std::move(m)}; }
  static Error compilation(std::string m) { return {ErrorKind::Compilation, std::move(m)}; }
  static Error internal_invariant(std::string m) {
    return {ErrorKind::InternalInvariant, std::move(m)};
  }
  static Error serialization(std::string m) { return {ErrorKind::Serialization, std::move(m)}; }
  static Error state(std::string m) { return {ErrorKind::State, std::move(m)}; }

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "Grammar parse error: {}", "Compilation error: {}", ...
  std::string display() const;
  // Kind name and the message as an escaped string literal:
  // Serialization("io error: unexpected end of file").
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

const char* kind_name(ErrorKind kind);

// Writes `s` as a double-quoted literal with the usual escapes; used by every
// debug text of the system that shows a string.
std::string debug_quote(std::string_view s);

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.display(); }

// `r` with a module error converted by its `to_error`.
template <class T, class E>
std::expected<T, Error> into_result(std::expected<T, E>&& r) {
  if (!r) return std::unexpected(to_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace zorvane::error

namespace zorvane {
using error::Error;
using error::ErrorKind;
template <class T>
using Result = std::expected<T, Error>;
}  // namespace zorvane
