// Grammar bindings: the order of the bind checks and their messages, the
// unresolved-token listing and the flattening for the fast-build road.
#include "zorvane/public_api/grammar.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace zorvane::public_api {
namespace {

constexpr const char* kParent =
    "zorv 1; start s; nt s = a g b; extern token a; extern token b; extern grammar g;";

vocab::Vocab small_vocab() {
  return vocab::Vocab::new_({{0, {'x'}}, {1, {'y'}}, {5, {'z'}}});
}

GrammarValue child(const char* text, GrammarLanguage lang = GrammarLanguage::Zorv) {
  return std::make_shared<const Grammar>(lang, text);
}

TEST(GrammarBind, ChecksInOrder) {
  const vocab::Vocab v = small_vocab();
  const vocab::ExactToken tok = v.token(1).value();
  struct Case {
    Grammar grammar;
    const char* name;
    GrammarValue value;
    const char* want;
  };
  const Grammar zorv(GrammarLanguage::Zorv, kParent);
  const Case cases[] = {
      {Grammar(GrammarLanguage::Lark, "not lark ((("), "a", tok,
       "Compilation error: external bindings require a ZORV parent grammar"},
      {zorv, "a", child("start x; t x ::= 'x';"),
       "Compilation error: external \"a\" has kind token, not grammar"},
      {zorv, "g", tok, "Compilation error: external \"g\" has kind grammar, not token"},
      {zorv, "x", v.tokens({0, 1}).value(), "Compilation error: no external token named \"x\" is declared"},
      {zorv, "x", child("start x; t x ::= 'x';"),
       "Compilation error: no external grammar named \"x\" is declared"},
      {zorv.bind("a", tok).value(), "a", v.tokens({5}).value(),
       "Compilation error: external \"a\" was bound more than once"},
  };
  for (const Case& c : cases) {
    auto r = c.grammar.bind(c.name, c.value);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().display(), c.want);
  }
  auto syntax = Grammar(GrammarLanguage::Zorv, "start s; nt s ::=").bind("a", tok);
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind(), ErrorKind::GrammarParse);
  // The receiver never changes.
  auto bound = zorv.bind("a", tok);
  ASSERT_TRUE(bound);
  EXPECT_TRUE(zorv.bindings().empty());
  EXPECT_EQ(bound->bindings().size(), 1u);
}

TEST(GrammarBind, UnresolvedTokenNames) {
  const vocab::Vocab v = small_vocab();
  Grammar kid(GrammarLanguage::Zorv, "zorv 1; start k; nt k = t; extern token t;");
  Grammar g = Grammar(GrammarLanguage::Zorv, kParent)
                  .bind("a", v.token(0).value())
                  .value()
                  .bind("g", std::make_shared<const Grammar>(kid))
                  .value();
  EXPECT_EQ(g.unresolved_token_names().value(), (std::set<std::string>{"b", "g.t"}));
  EXPECT_TRUE(Grammar(GrammarLanguage::Ebnf, "x").unresolved_token_names().value().empty());
}

TEST(GrammarResolve, FlattensAndChecksVocabulary) {
  const vocab::Vocab v = small_vocab();
  const vocab::Vocab other = vocab::Vocab::new_({{0, {'q'}}});
  Grammar g = Grammar(GrammarLanguage::Zorv, kParent)
                  .bind("a", v.token(0).value())
                  .value()
                  .bind("b", v.tokens({1, 5}).value())
                  .value()
                  .bind("g", child("start k; t k ::= 'k';"))
                  .value();
  auto named = g.resolve_dynamic_source(v, false);
  ASSERT_TRUE(named) << named.error();
  auto refused = g.resolve_dynamic_source(other, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Compilation error: external token \"a\" was built for an incompatible vocabulary");
}

}  // namespace
}  // namespace zorvane::public_api
