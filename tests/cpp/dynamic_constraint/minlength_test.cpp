// JSON strings with a large minLength and no maxLength, alone and as array
// items: the parser counts fixed-size character chunks, so the tokenizer stays the same small size
// whatever the bound (one terminal holding the whole bound used to expand
// into states linear in it), and the bound is still exact: one character
// short is refused, the bound and more are taken, an escape or a multi-byte
// character counts as one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorvane/public_api/compile.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"

namespace zorvane {
namespace {

vocab::Vocab ascii_vocab() {
  std::vector<vocab::TokenBytes> pairs;
  for (int c = 0x20; c < 0x7F; ++c) pairs.emplace_back(c, std::vector<uint8_t>{static_cast<uint8_t>(c)});
  return vocab::Vocab::new_(std::move(pairs));
}

TEST(MinLengthString, SmallTokenizerAndExactBound) {
  const vocab::Vocab v = ascii_vocab();
  // The string alone, and as the items of an array (which used to put the
  // whole array into one terminal).
  const struct {
    const char* schema;
    const char* opening;
    const char* closing;
  } shapes[] = {
      {R"({{"type": "string", "minLength": {}}})", "\"", ""},
      {R"({{"type": "array", "items": {{"type": "string", "minLength": {}}}}})", "[\"", "]"},
  };
  for (const auto& shape : shapes) {
    for (const size_t n : {size_t{5000}, size_t{50000}}) {
      const std::string schema = fmt::format(fmt::runtime(shape.schema), n);
      SCOPED_TRACE(schema);
      public_api::BuildOptions options;
      options.optimization = public_api::Optimization::FastBuild;
      auto c = public_api::compile_with(public_api::Grammar(public_api::GrammarLanguage::JsonSchema, schema), v,
                                        std::move(options));
      ASSERT_TRUE(c) << c.error();
      // A chunk terminal's states, not the bound's: 5000 characters used to
      // take some 70000 states.
      EXPECT_LT(c->tokenizer->num_states(), 4096u);

      // Two characters short of the bound, then each ending on a copy.
      auto before = runtime::start(*c);
      ASSERT_TRUE(before) << before.error();
      ASSERT_TRUE(before->commit_bytes(shape.opening + std::string(n - 2, 'a'))) << "refused early";
      const struct {
        const char* ending;
        bool accepted;  // n characters or more, then the closing quote
      } cases[] = {
          {"a\"", false},
          {"ab\"", true},
          {"abc\"", true},
          {"\\n\"", false},  // an escape is one character
          {"a\\u00e9\"", true},
          {"\xC3\xA9\"", false},  // so is a two-byte one
          {"a\xC3\xA9\"", true},
      };
      for (const auto& k : cases) {
        auto state = before->clone();
        ASSERT_TRUE(state) << state.error();
        bool accepted = false;
        if (state->commit_bytes(k.ending) && state->commit_bytes(shape.closing)) {
          auto accepting = state->is_accepting();
          ASSERT_TRUE(accepting) << accepting.error();
          accepted = *accepting;
        }
        EXPECT_EQ(accepted, k.accepted) << "ending " << ::testing::PrintToString(k.ending);
      }
    }
  }
}

}  // namespace
}  // namespace zorvane
