// The fast-build entry's refusals (roads and options that are not built) and
// the TI pool switches.
#include "zorvane/public_api/compile.hpp"

#include <gtest/gtest.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/public_api/constraint_bindings.hpp"
#include "zorvane/public_api/static_road.hpp"
#include "zorvane/public_api/ti_pool.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"

namespace zorvane::public_api {
namespace {

vocab::Vocab abc_vocab_for_roads() {
  return vocab::Vocab::new_({{0, {'a'}}, {1, {'b'}}, {2, {'a', 'b'}}, {3, {'c'}}});
}


TEST(CompileWith, StaticRoadIsRefusedAfterTheSourceIsRead) {
  const vocab::Vocab v = vocab::Vocab::new_({{0, {'a'}}});
  for (Optimization o : {Optimization::Auto, Optimization::FastRuntime}) {
    BuildOptions options;
    options.optimization = o;
    auto r = compile_with(Grammar(GrammarLanguage::Zorv, "start s; nt s ::= 'a';"), v, std::move(options));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::compilation(kStaticRoadNotBuilt));
    // A source error is reported before the road is refused.
    options = {};
    options.optimization = o;
    r = compile_with(Grammar(GrammarLanguage::Lark, "start: ("), v, std::move(options));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::ErrorKind::GrammarParse);
  }
}

TEST(CompileWith, ConstraintSpecRoadNamesUndeclaredSlotsFirst) {
  const vocab::Vocab v = vocab::Vocab::new_({{0, {'a'}}});
  const struct {
    const char* source;
    const char* message;
  } cases[] = {
      {"zorv 1; start s; nt s = 'a' g; extern grammar g;",
       "external grammar \"g\" is unbound; compile_unlinked() if a reusable pre-link artifact is intended"},
      {"zorv 1; start s; nt s = 'a' g t; extern grammar g; extern token t;",
       "ZORV declares external token \"t\", but no exact-token binding was supplied"},
  };
  for (const auto& c : cases) {
    auto r = compile_with(Grammar(GrammarLanguage::Zorv, c.source), v, BuildOptions{});
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error(), Error::compilation(c.message)) << c.source;
  }
}

TEST(CompileWith, BoundGrammarsOffFastBuildAreRefused) {
  const vocab::Vocab v = abc_vocab_for_roads();
  auto g = Grammar(GrammarLanguage::Zorv, "zorv 1; start s; nt s = 'a' t; extern token t;").bind("t", v.token(3).value());
  ASSERT_TRUE(g) << g.error();
  for (Optimization o : {Optimization::Auto, Optimization::Balanced, Optimization::FastRuntime}) {
    BuildOptions options;
    options.optimization = o;
    auto r = compile_with(*g, v, std::move(options));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("FAST_BUILD"), std::string::npos) << r.error();
  }
}

vocab::Vocab abc_vocab() {
  return vocab::Vocab::new_({{0, {'a'}}, {1, {'b'}}, {2, {'a', 'b'}}, {3, {'c'}}});
}

// Words of a mask as the set of allowed ids.
std::vector<uint32_t> allowed(const std::vector<uint32_t>& words) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < words.size() * 32; ++i) {
    if ((words[i / 32] >> (i % 32)) & 1u) out.push_back(i);
  }
  return out;
}

TEST(CompileWith, FastBuildDecodesAndKeepsEndTokens) {
  const vocab::Vocab v = abc_vocab();
  // An exact-token slot bound to "c" after the "ab".
  auto g = Grammar(GrammarLanguage::Zorv, "zorv 1; start s; nt s = 'a' 'b' t; extern token t;")
               .bind("t", v.token(3).value());
  ASSERT_TRUE(g) << g.error();
  BuildOptions options;
  options.optimization = Optimization::FastBuild;
  options.end_tokens = {9};
  auto c = compile_with(*g, v, std::move(options));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->mask_len(), 1u);
  EXPECT_EQ(max_original_token_id(*c), 9u);
  auto state = runtime::start(*c);
  ASSERT_TRUE(state) << state.error();
  std::vector<uint32_t> words(1);
  ASSERT_TRUE(state->fill_mask(words));
  EXPECT_EQ(allowed(words), (std::vector<uint32_t>{0, 2}));
  ASSERT_TRUE(state->commit_token(2));
  ASSERT_TRUE(state->fill_mask(words));
  EXPECT_EQ(allowed(words), (std::vector<uint32_t>{3}));
  EXPECT_FALSE(state->is_accepting().value());
  ASSERT_TRUE(state->commit_token(3));
  EXPECT_TRUE(state->is_accepting().value());
}

TEST(DynamicCompile, TokenBindingsThroughTheBuilder) {
  const vocab::Vocab v = abc_vocab();
  const Grammar g(GrammarLanguage::Zorv, "zorv 1; start s; nt s = t 'b'; extern token t;");
  auto b = ConstraintSpecBuilder::bind_token(ConstraintSpecBuilder::builder(g, v).value(), "t", {0});
  ASSERT_TRUE(b) << b.error();
  auto spec = ConstraintSpecBuilder::build(std::move(*b));
  ASSERT_TRUE(spec) << spec.error();
  auto d = compile_dynamic(*spec);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->alternative_count(), 1u);
  auto state = d->start();
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE(state->commit_token(0));
  ASSERT_TRUE(state->commit_bytes("b"));
  EXPECT_TRUE(state->is_accepting().value());
  EXPECT_FALSE(state->commit_token(1));
}

TEST(BuildOptions, LrBackendAborts) {
  BuildOptions options;
  EXPECT_EQ(std::move(options).with_parser_backend(ParserBackend::TemplateDfa).value().parser_backend,
            ParserBackend::TemplateDfa);
  // Refused as an Error; the Python boundary raises it as its abort exception.
  EXPECT_EQ(BuildOptions{}.with_parser_backend(ParserBackend::LrTable).error(),
            Error::internal_invariant(kLrBackendForbidden));
}

TEST(TiPool, PresenceSwitch) {
  struct Case {
    std::optional<std::string_view> value;
    bool on;
  };
  const Case cases[] = {{std::nullopt, false}, {"", false},     {" 0 ", false}, {"0", false},
                        {"false", true},       {" 1 ", true},   {"off", true}};
  for (const Case& c : cases) EXPECT_EQ(ti_presence_switch_on(c.value), c.on) << c.value.value_or("<unset>");
  // Without a pool the closure runs inline and its value and exceptions pass.
  EXPECT_EQ(with_ti_pool([] { return 7; }), 7);
  EXPECT_THROW(with_ti_pool([]() -> int { invariant::fail_internal_invariant("x"); }),
               invariant::InternalInvariantViolation);
}

}  // namespace
}  // namespace zorvane::public_api
