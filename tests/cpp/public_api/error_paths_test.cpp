// One representative failure per layer, as the user meets it: the kind is
// set where the failure happens and no later layer rebuilds it, so each row
// pins both the kind and the whole text.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/public_api/compile.hpp"
#include "zorvane/public_api/static_road.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"

namespace zorvane::public_api {
namespace {

vocab::Vocab abc_vocab() {
  return vocab::Vocab::new_({{0, {'a'}}, {1, {'b'}}, {2, {'a', 'b'}}, {3, {'c'}}});
}

Result<runtime::Constraint> compile(GrammarLanguage language, std::string source,
                                    std::vector<uint32_t> end_tokens = {},
                                    Optimization optimization = Optimization::FastBuild) {
  BuildOptions options;
  options.optimization = optimization;
  options.end_tokens = std::move(end_tokens);
  return compile_with(Grammar(language, std::move(source)), abc_vocab(), std::move(options));
}

// Commits `tokens` to a fresh state of "ab" with end token 3; the first
// failure, or success.
Result<void> commit_all(std::vector<uint32_t> tokens) {
  auto c = compile(GrammarLanguage::Zorv, "start s; nt s ::= 'a' 'b';", {3});
  if (!c) return std::unexpected(c.error());
  auto state = runtime::start(*c);
  if (!state) return std::unexpected(state.error());
  for (uint32_t t : tokens) {
    if (auto r = state->commit_token(t); !r) return r;
  }
  return {};
}

template <class T>
Error failure_of(const Result<T>& r) {
  return r ? Error::state("unexpectedly succeeded") : r.error();
}

TEST(ErrorPaths, EachLayerSetsItsKindAndText) {
  using L = GrammarLanguage;
  struct Case {
    const char* layer;
    std::function<Error()> fail;
    Error expected;
  };
  const Case cases[] = {
      {"zorv parser", [] { return failure_of(compile(L::Zorv, "start s; nt s ::= ;;")); },
       Error::grammar_parse("unexpected token Semi in grammar")},
      {"lark parser", [] { return failure_of(compile(L::Lark, "start: (")); },
       Error::grammar_parse("expected RParen, got end of input")},
      {"lowering", [] { return failure_of(compile(L::Ebnf, "root ::= other")); },
       Error::grammar_parse("unknown rule referenced from nonterminal context: other")},
      {"schema text", [] { return failure_of(compile(L::JsonSchema, "{")); },
       Error::grammar_parse("invalid JSON: #: invalid JSON: EOF while parsing an object at line 1 column 1")},
      {"schema front end", [] { return failure_of(compile(L::JsonSchema, R"({"type": "nothing"})")); },
       Error::grammar_parse("#: unsupported JSON Schema type \"nothing\"")},
      {"schema pattern", [] { return failure_of(compile(L::JsonSchema, R"({"pattern": "("})")); },
       Error::grammar_parse("invalid string pattern \"(\": regex parse error at offset 0: unclosed group")},
      {"compile options",
       [] { return failure_of(compile(L::Zorv, "start s; nt s ::= 'a';", {}, Optimization::Auto)); },
       Error::compilation(kStaticRoadNotBuilt)},
      {"end tokens", [] { return failure_of(compile(L::Zorv, "start s; nt s ::= 'a';", {3, 3})); },
       Error::compilation("duplicate end-token ID")},
      {"commit: unknown token", [] { return failure_of(commit_all({9})); },
       Error::state("commit_token: token_id 9 not in vocabulary or special-token terminals")},
      {"commit: rejected", [] { return failure_of(commit_all({1})); },
       Error::state("commit rejected: no valid parser states remain")},
      {"commit: end token too early", [] { return failure_of(commit_all({0, 3})); },
       Error::state("commit rejected: no valid parser states remain")},
      {"commit: terminated", [] { return failure_of(commit_all({0, 1, 3, 0})); },
       Error::state("sequence has already terminated")},
      {"JSON form", [] { return failure_of(lexer::dfa_from_json("{")); },
       Error::serialization("EOF while parsing an object at line 1 column 1")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fail().debug(), c.expected.debug()) << c.layer;
}

}  // namespace
}  // namespace zorvane::public_api
