// Constraint bindings: the builder's checks and their order, token
// bindings stored ascending, and the missing-binding message of `build`.
#include "zorvane/public_api/constraint_bindings.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"

#include <gtest/gtest.h>

namespace zorvane::public_api {
namespace {

constexpr const char* kSource = "zorv 1; start s; nt s = b a g; extern token b; extern token a; extern grammar g;";

vocab::Vocab small_vocab() { return vocab::Vocab::new_({{0, {'x'}}, {3, {'y'}}, {7, {'z'}}}); }

TEST(ConstraintSpecBuilder, BindTokenChecksInOrder) {
  const vocab::Vocab v = small_vocab();
  const Grammar g(GrammarLanguage::Zorv, kSource);
  struct Case {
    const char* name;
    std::vector<uint32_t> ids;
    const char* want;
  };
  const Case cases[] = {
      {"g", {1}, "Compilation error: external \"g\" has kind grammar, not token"},
      {"q", {1}, "Compilation error: no external token named \"q\" is declared"},
      {"a", {}, "Compilation error: external token \"a\" must bind at least one exact token ID"},
      {"a", {7, 3, 7}, "Compilation error: external token \"a\" contains a duplicate token ID"},
  };
  for (const Case& c : cases) {
    auto b = ConstraintSpecBuilder::bind_token(ConstraintSpecBuilder::builder(g, v).value(), c.name, c.ids);
    ASSERT_FALSE(b) << c.want;
    EXPECT_EQ(b.error().display(), c.want);
  }
  auto once = ConstraintSpecBuilder::bind_token(ConstraintSpecBuilder::builder(g, v).value(), "a", {7, 3});
  ASSERT_TRUE(once);
  auto twice = ConstraintSpecBuilder::bind_token(std::move(*once), "a", {1});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "Compilation error: external token \"a\" was bound more than once");
}

TEST(ConstraintSpecBuilder, BuildNamesFirstUnboundTokenAscending) {
  const vocab::Vocab v = small_vocab();
  const Grammar g(GrammarLanguage::Zorv, kSource);
  auto spec = ConstraintSpecBuilder::build(ConstraintSpecBuilder::builder(g, v).value());
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().display(),
            "Compilation error: ZORV declares external token \"a\", but no exact-token binding was supplied");
  auto b = ConstraintSpecBuilder::bind_token(ConstraintSpecBuilder::builder(g, v).value(), "a", {7, 3});
  b = ConstraintSpecBuilder::bind_token(std::move(*b), "b", {0});
  auto built = ConstraintSpecBuilder::build(std::move(*b));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->token_bindings.at("a"), (std::vector<uint32_t>{3, 7}));
  EXPECT_EQ(built->unbound_grammar_names, (std::vector<std::string>{"g"}));
}

TEST(ConstraintSpecBuilder, CompiledChildOfAnotherVocabulary) {
  const vocab::Vocab v = small_vocab();
  auto child = std::make_shared<const runtime::Constraint>();  // no token bytes: matches no vocabulary
  auto b = ConstraintSpecBuilder::bind_grammar(
      ConstraintSpecBuilder::builder(Grammar(GrammarLanguage::Zorv, kSource), v).value(), "g", child);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "Compilation error: external grammar \"g\" was built for an incompatible vocabulary");
}

}  // namespace
}  // namespace zorvane::public_api
