// The library's Grammar: an immutable description of one grammar to compile
// — its language, its source text and bindings for the named slots a zorv
// source declares external (`extern grammar` slots take a child Grammar,
// `extern token` slots exact tokens). Nothing is parsed when a Grammar is
// made; the zorv declarations are read when a binding is added and when the
// grammar is compiled.
//
// Invariants: bindings are keyed by slot name in ascending byte order, each
// name once; only a zorv grammar holds bindings; a Grammar value is bound
// only to a grammar slot, an exact token (or tokens) only to a token slot.
// Every operation returns a new value; the receiver never changes.
//
// Ownership: the source text is shared (one copy however many descriptions
// refer to it); child grammars are shared immutable values. Copying is cheap.
// Thread-safety: immutable; any thread may read it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::public_api {

// Byte values fixed: every dispatch on the language uses them.
enum class GrammarLanguage : uint8_t { Ebnf = 0, Lark = 1, JsonSchema = 2, Zorv = 3 };

// The label printed for the language ("ebnf", "lark", "json_schema", "zorv").
std::string_view language_label(GrammarLanguage language);

class Grammar;

// A slot's value, in this order: a child grammar, one exact token, a set of
// exact tokens.
using GrammarValue =
    std::variant<std::shared_ptr<const Grammar>, vocab::ExactToken, vocab::ExactTokens>;

class Grammar {
 public:
  Grammar(GrammarLanguage language, std::string text);

  GrammarLanguage language() const { return language_; }
  std::string_view text() const { return *text_; }
  const std::map<std::string, GrammarValue>& bindings() const { return bindings_; }

  // A new grammar with (name, value) added. Errors, first failing check
  // wins: Compilation "external bindings require a ZORV parent grammar";
  // GrammarParse when the declarations do not parse; Compilation "external
  // {} has kind {}, not {}", "no external {} named {} is declared", "external
  // {} was bound more than once" (names quoted, kinds "token"/"grammar").
  // Exact tokens are not compared with any vocabulary here.
  [[nodiscard]] Result<Grammar> bind(std::string_view name, GrammarValue value) const;

  // The token slots of this grammar and its nested children that nobody
  // bound; a child's slot t under slot a is listed as "a.t". Ascending.
  [[nodiscard]] Result<std::set<std::string>> unresolved_token_names() const;

  // Flattens the grammar and its bound children into one named grammar for
  // the fast-build road: child grammars become named subgrammars, exact
  // tokens external terminals. `nested` is false for the root. Errors:
  // Compilation "external token {} was built for an incompatible vocabulary";
  // GrammarParse from a parser or preparation; a nesting limit.
  [[nodiscard]] Result<grammar::NamedGrammar> resolve_dynamic_source(const vocab::Vocab& vocab,
                                                                     bool nested) const;

 private:
  GrammarLanguage language_;
  std::shared_ptr<const std::string> text_;
  std::map<std::string, GrammarValue> bindings_;
};

// Deepest chain of child grammars that the recursive walks follow; a deeper
// description (built by thousands of nested binds) is refused, not walked.
inline constexpr uint32_t kMaxGrammarBindingDepth = 256;

}  // namespace zorvane::public_api
