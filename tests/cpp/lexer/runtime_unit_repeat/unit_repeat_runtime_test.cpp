// The unit-repeat runtime's arithmetic and the stored form of its mask
// projection.
#include "zorvane/lexer/runtime_unit_repeat/unit_repeat_runtime.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zorvane::lexer {
namespace {

const U8Set kLetters = U8Set::from_range('a', 'z');

enum Answer { kNone, kEmpty, kTerminal };

Answer of(const BitSet* b) {
  if (b == nullptr) return kNone;
  EXPECT_LE(b->count_ones(), 1u);
  return b->is_empty() ? kEmpty : kTerminal;
}

TEST(UnitRepeatRuntime, CountsDecideAcceptanceAndFuture) {
  // min 3, max 5, block 100..104, root 7, terminal 1 of 3.
  auto r = VirtualZeroMinUnitRepeatRuntime::new_(kLetters, 3, 5, 1, 3, 100, 7);
  ASSERT_TRUE(r);
  struct Case {
    uint32_t state;
    bool virtual_state;
    Answer finalizers;
    Answer futures;
  };
  const Case cases[] = {
      {7, false, kNone, kTerminal},       // root
      {99, false, kNone, kNone},          // another physical id
      {100, true, kEmpty, kTerminal},     // one byte
      {101, true, kEmpty, kTerminal},     // two bytes
      {102, true, kTerminal, kTerminal},  // min reached
      {103, true, kTerminal, kTerminal},
      {104, true, kTerminal, kEmpty},  // max reached
      {105, false, kEmpty, kEmpty},    // past the block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(r->is_virtual_state(c.state), c.virtual_state);
    EXPECT_EQ(of(r->finalizers(c.state)), c.finalizers);
    EXPECT_EQ(of(r->futures(c.state)), c.futures);
    const auto list = r->finalizer_list(c.state);
    EXPECT_EQ(list.has_value(), c.finalizers != kNone);
    if (list) { EXPECT_EQ(list->size(), c.finalizers == kTerminal ? 1u : 0u); }
    if (c.finalizers == kTerminal) { EXPECT_TRUE(r->finalizers(c.state)->contains(1)); }
  }
  // Numbering: root -> 100 -> ... -> 104 -> none; a non-body byte is dead.
  EXPECT_EQ(r->next_state(7, 'q'), 100u);
  EXPECT_EQ(r->next_state(103, 'a'), 104u);
  EXPECT_EQ(r->next_state(104, 'a'), std::nullopt);
  EXPECT_EQ(r->next_state(100, '0'), std::nullopt);
  EXPECT_EQ(r->next_state(99, 'a'), std::nullopt);
}

TEST(UnitRepeatRuntime, SingleCountBlock) {
  auto r = VirtualZeroMinUnitRepeatRuntime::new_(kLetters, 1, 1, 0, 1, 1, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(of(r->finalizers(1)), kTerminal);
  EXPECT_EQ(of(r->futures(1)), kEmpty);
  EXPECT_EQ(r->next_state(0, 'a'), 1u);
  EXPECT_EQ(r->next_state(1, 'a'), std::nullopt);
}

TEST(UnitRepeatRuntime, RefusesBadShapes) {
  struct Case {
    const char* why;
    U8Set body;
    uint64_t min, max;
    uint32_t terminal, terminal_count, physical, root;
  };
  const Case cases[] = {
      {"max 0", kLetters, 0, 0, 0, 1, 10, 0},
      {"min > max", kLetters, 3, 2, 0, 1, 10, 0},
      {"empty body", U8Set(), 0, 5, 0, 1, 10, 0},
      {"root not physical", kLetters, 0, 5, 0, 1, 10, 10},
      {"block passes 2^31", kLetters, 0, 0x80000000u - 9, 0, 1, 10, 0},
      {"max beyond u32", kLetters, 0, uint64_t{1} << 32, 0, 1, 10, 0},
      {"terminal out of range", kLetters, 0, 5, 1, 1, 10, 0},
      {"no physical state", kLetters, 0, 5, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(VirtualZeroMinUnitRepeatRuntime::new_(c.body, c.min, c.max, c.terminal, c.terminal_count,
                                                       c.physical, c.root))
        << c.why;
  }
  // The block may end exactly at 2^31 - 1.
  EXPECT_TRUE(VirtualZeroMinUnitRepeatRuntime::new_(kLetters, 0, 0x80000000u - 10, 0, 1, 10, 0));
}

TEST(UnitRepeatMaskProjection, DescriptorIsTheTenFieldsLittleEndian) {
  VirtualZeroMinUnitRepeatMaskProjection p{0x04030201u, 2, 3, 4, 5, 6, 7, 8, 9, 0xA0B0C0D0u};
  const std::string d = p.observation_descriptor();
  ASSERT_EQ(d.size(), 40u);
  EXPECT_EQ(d.substr(0, 4), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(d.substr(36, 4), std::string("\xD0\xC0\xB0\xA0", 4));
  EXPECT_EQ(d.substr(4, 4), std::string("\x02\x00\x00\x00", 4));
}

}  // namespace
}  // namespace zorvane::lexer
