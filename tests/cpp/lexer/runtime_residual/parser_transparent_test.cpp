// Parser-transparent slices: transparent tests, repeat radii and the safe
// atom bound on runtimes with a bounded-code oracle.
#include "zorvane/lexer/runtime_residual/parser_transparent.hpp"

#include <gtest/gtest.h>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ast/regex.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kPhysical = 5;
constexpr uint32_t kRoot = 2;
constexpr uint32_t kDead = 0xFFFFFFFFu;

std::shared_ptr<VirtualResidualRuntime> runtime(const Expr& e, uint32_t index = 0) {
  auto rt = VirtualResidualRuntime::new_impl(
      e, {.runtime_index = index, .terminal = 1, .terminal_count = 3,
          .physical_state_count = kPhysical, .root_state = kRoot,
          .state_allocator = std::make_shared<VirtualStateAllocator>(kPhysical),
          .state_owners = *VirtualRuntimeStateOwners::new_(kPhysical, std::vector<uint32_t>{kRoot}),
          .preserve_oracle_coordinate = true});
  EXPECT_TRUE(rt);
  return *rt;
}

Expr letters(uint64_t min, uint64_t max, std::string_view pattern) {
  return Expr::intersect(Expr::seq({Expr::u8seq("\""), Expr::repeat(parse_regex("[a-z]", false), min, max),
                                    Expr::u8seq("\"")}),
                         parse_regex(pattern, false));
}

uint32_t walk(const VirtualResidualRuntime& rt, std::string_view text) {
  uint32_t s = kRoot;
  for (char ch : text) s = *rt.step(s, static_cast<uint8_t>(ch)).value();
  return s;
}

// An atom over three classes: letters, '"', everything else.
struct Atom {
  std::array<uint8_t, 256> byte_to_class{};
  std::vector<uint32_t> transitions;
  std::unique_ptr<bool[]> accepting, live;
  size_t n = 0;
  // `rows[s][c]` is the target of state s on class c.
  Atom(std::vector<std::array<uint32_t, 3>> rows, std::vector<bool> acc) : n(rows.size()) {
    byte_to_class.fill(2);
    for (int b = 'a'; b <= 'z'; ++b) byte_to_class[b] = 0;
    byte_to_class['"'] = 1;
    for (const auto& row : rows) transitions.insert(transitions.end(), row.begin(), row.end());
    accepting = std::make_unique<bool[]>(n);
    live = std::make_unique<bool[]>(n);
    for (size_t i = 0; i < n; ++i) {
      accepting[i] = acc[i];
      live[i] = true;
    }
  }
  SliceAtom atom() const {
    return {.start = 0, .class_count = 3, .byte_to_class = byte_to_class,
            .transitions = transitions, .accepting = {accepting.get(), n},
            .can_reach_accepting = {live.get(), n}};
  }
};

Atom one_letter() { return Atom({{1, kDead, kDead}, {kDead, kDead, kDead}}, {false, true}); }
Atom two_letters() {
  return Atom({{1, kDead, kDead}, {2, kDead, kDead}, {kDead, kDead, kDead}}, {false, false, true});
}

const char* kNoDoubleZ = "([^z]|z[^z])*z?";

TEST(ParserTransparent, TransparentTests) {
  auto rt = runtime(letters(0, 1000, kNoDoubleZ));
  const uint32_t open = walk(*rt, "\"");
  // Any single letter keeps the string alive; two letters may be "zz".
  EXPECT_EQ(parser_transparent_byte_dfa(*rt, open, one_letter().atom(), true, 1536), 1);
  EXPECT_EQ(parser_transparent_byte_dfa(*rt, open, two_letters().atom(), true, 1536), 0);
  // After a 'z' even one letter may kill it.
  EXPECT_EQ(parser_transparent_byte_dfa(*rt, walk(*rt, "\"az"), one_letter().atom(), true, 1536), 0);
  // Work limit, foreign states, an infinite slice against finite codes.
  EXPECT_EQ(parser_transparent_byte_dfa(*rt, open, one_letter().atom(), true, 0), 2);
  EXPECT_EQ(parser_transparent_byte_dfa(*rt, 999, one_letter().atom(), true, 1536), 2);
  EXPECT_EQ(parser_transparent_byte_dfa(*rt, open, one_letter().atom(), false, 1536), 0);
  auto direct = *rt->oracle_coordinate(open);
  EXPECT_EQ(direct_coordinate_parser_transparent_byte_dfa(*rt, {direct, 0}, one_letter().atom(), true, 1536), 1);
  EXPECT_EQ(direct_coordinate_parser_transparent_byte_dfa(*rt, {direct, 1}, one_letter().atom(), true, 1536), 2);
  // An unusable atom: a class out of range.
  Atom bad = one_letter();
  bad.byte_to_class[0] = 3;
  EXPECT_EQ(parser_transparent_byte_dfa(*rt, open, bad.atom(), true, 1536), 2);
}

TEST(ParserTransparent, RepeatRadius) {
  auto free = runtime(letters(0, 100, "[a-z\"]*"));
  const uint32_t open = walk(*free, "\"");
  EXPECT_EQ(parser_transparent_byte_dfa_repeat_radius(*free, open, one_letter().atom(), 50, 16384), 50u);
  EXPECT_EQ(parser_transparent_byte_dfa_repeat_radius(*free, walk(*free, "\"abc"), one_letter().atom(), 500, 16384),
            97u);
  EXPECT_EQ(parser_transparent_byte_dfa_repeat_radius(*free, open, one_letter().atom(), 0, 16384), std::nullopt);
  auto guarded = runtime(letters(0, 100, kNoDoubleZ));
  EXPECT_EQ(parser_transparent_byte_dfa_repeat_radius(*guarded, walk(*guarded, "\""), one_letter().atom(), 50, 16384),
            1u);
  EXPECT_EQ(parser_transparent_byte_dfa_repeat_radius(*guarded, walk(*guarded, "\"z"), one_letter().atom(), 50, 16384),
            0u);

  // Inside a multi-byte code the fast ways do not apply: the exhaustive
  // search finds that a new atom cannot start there.
  auto codes = runtime(Expr::intersect(
      Expr::seq({Expr::u8seq("\""),
                 Expr::repeat(Expr::choice({Expr::u8seq("a"), Expr::u8seq("bc")}), 0, 10),
                 Expr::u8seq("\"")}),
      parse_regex(".*", false)));
  EXPECT_EQ(parser_transparent_byte_dfa_repeat_radius(*codes, walk(*codes, "\"b"), one_letter().atom(), 5, 16384),
            0u);
  EXPECT_EQ(parser_transparent_byte_dfa_repeat_radius(*codes, walk(*codes, "\"b"), one_letter().atom(), 5, 0),
            std::nullopt);
}

TEST(ParserTransparent, SafeAtomBound) {
  auto rt = runtime(letters(0, 100, "[a-z\"]*"));
  EXPECT_EQ(safe_atom_length_upper_bound(*rt, walk(*rt, "\""), one_letter().atom()), 100u);
  EXPECT_EQ(safe_atom_length_upper_bound(*rt, walk(*rt, "\"abc"), one_letter().atom()), 97u);
  // An atom that can begin with the suffix's first byte.
  Atom quote({{1, 1, kDead}, {kDead, kDead, kDead}}, {false, true});
  EXPECT_EQ(safe_atom_length_upper_bound(*rt, walk(*rt, "\""), quote.atom()), std::nullopt);
  // Not exactly the codes.
  EXPECT_EQ(safe_atom_length_upper_bound(*rt, walk(*rt, "\""), two_letters().atom()), std::nullopt);
  // Before the prefix is read.
  EXPECT_EQ(safe_atom_length_upper_bound(*rt, kRoot, one_letter().atom()), std::nullopt);
  EXPECT_EQ(envelope_debug(BoundedCodeEnvelopeState{BoundedCodeEnvelopeState::Body{3, 0}}),
            "Body { completed: 3, body_state: 0 }");
  EXPECT_EQ(envelope_debug(BoundedCodeEnvelopeState{BoundedCodeEnvelopeState::Done{}}), "Done");
}

}  // namespace
}  // namespace zorvane::lexer
