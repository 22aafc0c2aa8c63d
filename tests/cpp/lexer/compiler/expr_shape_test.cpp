// Expression shape queries and virtual repeat descriptors.
#include <gtest/gtest.h>

#include "rewrite_test_util.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/compiler/expr_shape.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"

namespace zorvane::lexer {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ExprShape, ExactUnitByteLanguage) {
  EXPECT_EQ(exact_unit_byte_language(alt({lit("a"), cls("bc")})), set_of("abc"));
  EXPECT_EQ(exact_unit_byte_language(lit("ab")), std::nullopt);
  EXPECT_EQ(exact_unit_byte_language(alt({})), U8Set());
  EXPECT_EQ(exact_unit_byte_language(cls("")), U8Set());
  EXPECT_EQ(exact_unit_byte_language(Expr::shared(Expr::intersect(cls("ab"), cls("bc")))), set_of("b"));
  EXPECT_EQ(exact_unit_byte_language(alt({lit("a"), rep(lit("b"), 1, 1)})), std::nullopt);
  EXPECT_EQ(exact_unit_byte_language(seq({lit("a")})), std::nullopt);
}

TEST(ExprShape, CollectSuffixBytes) {
  std::vector<Expr> ok{lit("ab"), Expr::shared(lit("c"))};
  EXPECT_EQ(collect_suffix_bytes(ok), bytes("abc"));
  std::vector<Expr> deep{Expr::shared(Expr::shared(lit("c")))};
  EXPECT_EQ(collect_suffix_bytes(deep), std::nullopt);
  std::vector<Expr> empty{lit("")};
  EXPECT_EQ(collect_suffix_bytes(empty), std::nullopt);
  EXPECT_EQ(collect_suffix_bytes({}), std::nullopt);
}

TEST(ExprShape, FixedSequences) {
  EXPECT_EQ(collect_fixed_sequence_literal_bytes(seq({lit("ab"), cls("c")})), bytes("abc"));
  EXPECT_EQ(collect_fixed_sequence_literal_bytes(seq({lit("ab"), cls("cd")})), std::nullopt);
  EXPECT_EQ(collect_fixed_sequence_literal_bytes(seq({lit("ab"), cls("")})), std::nullopt);
  std::vector<U8Set> sets;
  EXPECT_TRUE(collect_fixed_sequence_byte_sets(
      Expr::shared(seq({lit("a"), Expr::epsilon(), seq({}), cls("xy")})), sets));
  EXPECT_EQ(sets, (std::vector<U8Set>{set_of("a"), set_of("xy")}));
  std::vector<U8Set> no;
  EXPECT_FALSE(collect_fixed_sequence_byte_sets(seq({lit("a"), alt({lit("b")})}), no));
}

TEST(ExprShape, OptionalTailParts) {
  EXPECT_EQ(optional_tail_parts(alt({Expr::epsilon(), seq({lit("a"), lit("b")})})),
            (std::vector<Expr>{lit("a"), lit("b")}));
  EXPECT_EQ(optional_tail_parts(alt({seq({lit("a"), lit("b")}), lit("")})),
            (std::vector<Expr>{lit("a"), lit("b")}));
  EXPECT_EQ(optional_tail_parts(alt({lit(""), Expr::shared(lit("q"))})), (std::vector<Expr>{lit("q")}));
  EXPECT_EQ(optional_tail_parts(alt({lit(""), lit("a"), lit("b")})), std::nullopt);
  EXPECT_EQ(optional_tail_parts(alt({lit("x"), lit("y")})), std::nullopt);
}

TEST(ExprShape, EpsilonOnlyAndShared) {
  EXPECT_TRUE(expr_is_epsilon_only(seq({lit(""), Expr::shared(Expr::epsilon()), seq({})})));
  EXPECT_FALSE(expr_is_epsilon_only(alt({Expr::epsilon()})));
  EXPECT_FALSE(expr_is_epsilon_only(rep(lit("a"), 0, 0)));
  EXPECT_TRUE(expr_is_shared(Expr::exclude(lit("a"), rep(Expr::shared(lit("b")), 0, 1))));
  EXPECT_FALSE(expr_is_shared(seq({lit("a"), alt({cls("b")})})));
}

TEST(ExprShape, ProfileSummaryCutsAt80Bytes) {
  for (size_t len = 60; len < 120; ++len) {
    Expr e = lit(std::string(len, 'a'));
    std::string text = e.debug();
    std::string summary = expr_profile_summary(e);
    if (text.size() <= 80) {
      EXPECT_EQ(summary, text);
    } else {
      EXPECT_EQ(summary.size(), 80u);
      EXPECT_EQ(summary, text.substr(0, 77) + "...");
    }
  }
}

TEST(ExprShape, FiniteLiteralLanguage) {
  using Words = std::vector<Bytes>;
  EXPECT_EQ(collect_finite_literal_language(seq({alt({lit("a"), lit("b")}), alt({lit("c"), lit("d")})})),
            (Words{bytes("ac"), bytes("ad"), bytes("bc"), bytes("bd")}));
  EXPECT_EQ(collect_finite_literal_language(alt({lit("a"), lit("a"), Expr::epsilon()})),
            (Words{bytes("a"), bytes("a"), bytes("")}));
  EXPECT_EQ(collect_finite_literal_language(alt({})), Words{});
  EXPECT_EQ(collect_finite_literal_language(seq({lit("a"), cls("b")})), std::nullopt);
  std::vector<Expr> many;
  for (int i = 0; i < 65; ++i) many.push_back(lit(std::string(1, static_cast<char>(i))));
  Expr choice = alt(many);
  EXPECT_TRUE(collect_finite_literal_language(seq({choice, lit("x")})).has_value());
  EXPECT_EQ(collect_finite_literal_language(seq({choice, choice})), std::nullopt);  // 4225 words
  // 2 words of 600000 bytes pass one by one but exceed 2^20 bytes together.
  Expr big = lit(std::string(600000, 'z'));
  EXPECT_TRUE(collect_finite_literal_language(big).has_value());
  EXPECT_EQ(collect_finite_literal_language(alt({big, big})), std::nullopt);
}

TEST(VirtualRepeat, LargeBoundedRepeatRule) {
  EXPECT_FALSE(expression_contains_large_bounded_repeat(rep(lit("a"), 0, 4095)));
  EXPECT_TRUE(expression_contains_large_bounded_repeat(rep(lit("a"), 0, 4096)));
  EXPECT_FALSE(expression_contains_large_bounded_repeat(rep(lit("a"), 0, std::nullopt)));
  EXPECT_TRUE(expression_contains_large_bounded_repeat(rep(rep(lit("a"), 0, 5000), 1, std::nullopt)));
  EXPECT_TRUE(expression_contains_large_bounded_repeat(
      seq({lit("x"), Expr::shared(rep(lit("a"), 0, 5000))})));
  EXPECT_TRUE(expression_contains_large_bounded_repeat(Expr::exclude(lit("x"), rep(lit("a"), 0, 5000))));
}

TEST(VirtualRepeat, LargeDescriptorNeverExpandsTheRepeat) {
  auto d = virtual_large_bounded_repeat_descriptor(Expr::shared(rep(lit("ab"), 3, 1000000000)));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->left.min, 3u);
  EXPECT_EQ(d->left.max, 1000000000u);
  EXPECT_EQ(d->left.base_dfa.get(), d->right.base_dfa.get());
  EXPECT_EQ(d->left.base_dfa->num_states(), 3u);
  EXPECT_EQ(d->byte_support, set_of("ab"));
  EXPECT_FALSE(virtual_large_bounded_repeat_descriptor(rep(lit("ab"), 0, 4095)));
  EXPECT_FALSE(virtual_large_bounded_repeat_descriptor(rep(rep(lit("a"), 0, 5000), 0, 5000)));
  EXPECT_FALSE(virtual_large_bounded_repeat_descriptor(rep(rep(lit("a"), 0, 1), 0, 5000)));
  EXPECT_FALSE(virtual_large_bounded_repeat_descriptor(rep(lit("a"), 0, uint64_t{1} << 32)));
  EXPECT_FALSE(virtual_large_bounded_repeat_descriptor(rep(lit("a"), 6000, 5000)));
  // A body holding a group operation is lowered before its base DFA is built.
  auto lowered = virtual_large_bounded_repeat_descriptor(
      rep(Expr::intersect(cls("ab"), cls("bc")), 0, 5000));
  ASSERT_TRUE(lowered.has_value());
  EXPECT_EQ(lowered->byte_support, set_of("b"));
}

TEST(VirtualRepeat, BinaryIntersectionDescriptor) {
  auto pair = [](uint64_t min_a, uint64_t max_a, uint64_t min_b, uint64_t max_b, std::string_view b) {
    return virtual_binary_bounded_repeat_intersection_descriptor(
        Expr::intersect(rep(cls("ab"), min_a, max_a), rep(cls(b), min_b, max_b)));
  };
  auto d = pair(0, 5000, 0, 10, "bc");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->left.max, 5000u);
  EXPECT_EQ(d->right.max, 10u);
  EXPECT_EQ(d->byte_support, set_of("b"));
  EXPECT_FALSE(pair(0, 4000, 0, 10, "bc"));
  EXPECT_FALSE(pair(1, 5000, 0, 10, "bc"));
  EXPECT_FALSE(pair(0, 5000, 1, 10, "bc"));
  EXPECT_FALSE(pair(0, 5000, 0, 10, "cd"));
  EXPECT_FALSE(virtual_binary_bounded_repeat_intersection_descriptor(rep(cls("a"), 0, 5000)));
}

TEST(VirtualRepeat, UnitRepeatDescriptor) {
  U8Set az = U8Set::from_range('a', 'z');
  auto d = virtual_unit_repeat_descriptor(rep(Expr::u8class(az), 0, 10));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->bytes, az);
  EXPECT_EQ(d->bytes.count(), 26u);
  EXPECT_EQ(d->min, 0u);
  EXPECT_EQ(d->max, 10u);
  EXPECT_FALSE(virtual_unit_repeat_descriptor(rep(cls("a"), 0, 0)));
  EXPECT_FALSE(virtual_unit_repeat_descriptor(rep(cls("a"), 0, uint64_t{1} << 31)));
  EXPECT_TRUE(virtual_unit_repeat_descriptor(rep(cls("a"), 0, (uint64_t{1} << 31) - 1)));
  EXPECT_FALSE(virtual_unit_repeat_descriptor(rep(cls("a"), 5, 4)));
  EXPECT_FALSE(virtual_unit_repeat_descriptor(rep(cls(""), 0, 4)));
  EXPECT_FALSE(virtual_unit_repeat_descriptor(rep(lit("ab"), 0, 4)));
}

std::shared_ptr<const CertifiedVocabularyExactStateCandidates> certifier_a(
    const Tokenizer&, const Tokenizer&, const vocab::Vocab&, std::optional<std::span<const bool>>) {
  return nullptr;
}
std::shared_ptr<const CertifiedVocabularyExactStateCandidates> certifier_b(
    const Tokenizer&, const Tokenizer&, const vocab::Vocab&, std::optional<std::span<const bool>>) {
  return nullptr;
}

// The only test in this binary that touches the process-wide slot.
TEST(VirtualRepeat, ExactStateCertifierSlotIsFilledOnce) {
  EXPECT_EQ(vocabulary_exact_state_certifier(), nullptr);
  install_vocabulary_exact_state_certifier(&certifier_a);
  install_vocabulary_exact_state_certifier(&certifier_a);
  EXPECT_EQ(vocabulary_exact_state_certifier(), &certifier_a);
  try {
    install_vocabulary_exact_state_certifier(&certifier_b);
    ADD_FAILURE() << "a different certifier was accepted";
  } catch (const invariant::InternalInvariantViolation& v) {
    EXPECT_EQ(v.message,
              "vocabulary exact-state certifier installed more than once with different "
              "implementations");
  }
  EXPECT_EQ(vocabulary_exact_state_certifier(), &certifier_a);
}

}  // namespace
}  // namespace zorvane::lexer
