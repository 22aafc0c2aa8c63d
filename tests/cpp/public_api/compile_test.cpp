// The fast-build entry's refusals (roads and options that are not built) and
// the TI pool switches.
#include "zorvane/public_api/compile.hpp"

#include <gtest/gtest.h>

#include "zorvane/public_api/ti_pool.hpp"

namespace zorvane::public_api {
namespace {

TEST(CompileWith, OtherRoadsNameFastBuild) {
  const vocab::Vocab v = vocab::Vocab::new_({{0, {'a'}}});
  const Grammar g(GrammarLanguage::Zorv, "start s; nt s ::= 'a';");
  for (Optimization o : {Optimization::Auto, Optimization::Balanced, Optimization::FastRuntime}) {
    BuildOptions options;
    options.optimization = o;
    auto r = compile_with(g, v, std::move(options));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Compilation error: optimization " + std::string(member_name(o)) +
                  " is not available yet; compile with optimization=Optimization.FAST_BUILD");
  }
}

TEST(BuildOptions, LrBackendAborts) {
  BuildOptions options;
  EXPECT_EQ(std::move(options).with_parser_backend(ParserBackend::TemplateDfa).parser_backend,
            ParserBackend::TemplateDfa);
  try {
    (void)BuildOptions{}.with_parser_backend(ParserBackend::LrTable);
    FAIL() << "no abort";
  } catch (const OperationAborted& a) {
    EXPECT_EQ(a.message, kLrBackendForbidden);
  }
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
  EXPECT_THROW(with_ti_pool([]() -> int { throw OperationAborted{"x"}; }), OperationAborted);
}

}  // namespace
}  // namespace zorvane::public_api
