// The tokenizer's unit-repeat component: installers, metadata, stepping
// against the expanded automaton, and the finite mask tokenizer against the
// exact runtime up to its horizon (also over a grid of small bounds).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {
namespace {

const U8Set kBody = U8Set::from_range('a', 'c');

// Terminal 0 is "ab"; terminal 1 is left for the repeat (blanked).
DFA literal_ab() {
  DFA dfa = DFA::new_(3);
  dfa.ensure_group_capacity(2);
  dfa.set_group_u8set(0, U8Set::from_bytes({'a', 'b'}));
  dfa.add_transition(0, 'a', 1);
  dfa.add_transition(1, 'b', 2);
  for (uint32_t s = 0; s < 3; ++s) {
    BitSet fin(2), fut(2);
    if (s == 2) fin.set(0);
    if (s < 2) fut.set(0);
    dfa.overwrite_state_metadata(s, fin, fut);
  }
  return dfa;
}

Tokenizer with_component(uint64_t min, uint64_t max) {
  Tokenizer t = Tokenizer::from_parts(literal_ab(), 2, nullptr);
  EXPECT_TRUE(t.install_virtual_unit_repeat_component(kBody, min, max, 1));
  return t;
}

// The same language with the repeat spelled out as a chain numbered like
// the runtime's block: root 3, count k at 3 + k.
Tokenizer expanded(uint64_t min, uint64_t max) {
  DFA dfa = literal_ab();
  dfa.set_group_u8set(1, kBody);
  const uint32_t root = dfa.add_state();
  dfa.add_epsilon_transition(0, root);
  BitSet f0 = dfa.states()[0].possible_future_group_ids;
  f0.set(1);
  dfa.overwrite_state_metadata(0, dfa.states()[0].finalizers, f0);
  uint32_t prev = root;
  BitSet one(2);
  one.set(1);
  dfa.overwrite_state_metadata(root, BitSet(2), one);
  for (uint64_t k = 1; k <= max; ++k) {
    const uint32_t s = dfa.add_state();
    for (uint8_t b : kBody) dfa.add_transition(prev, b, s);
    dfa.overwrite_state_metadata(s, k >= min ? one : BitSet(2), k < max ? one : BitSet(2));
    prev = s;
  }
  return Tokenizer::from_parts(std::move(dfa), 2, nullptr);
}

std::vector<std::pair<uint8_t, uint32_t>> pairs(TokenizerTransitionsIter it) {
  std::vector<std::pair<uint8_t, uint32_t>> out;
  while (auto p = it.next()) out.push_back(*p);
  return out;
}

std::vector<uint64_t> ones(const BitSet& b) {
  std::vector<uint64_t> out;
  for (uint64_t x : b.iter()) out.push_back(x);
  return out;
}

// From exact state e and mask state m, every run of `byte` of at most
// `horizon` bytes observes the same acceptance, futures and live bytes.
void expect_same_runs(const Tokenizer& exact, uint32_t e, const Tokenizer& mask, uint32_t m, uint64_t horizon,
                      uint8_t byte) {
  for (uint64_t l = 0; l <= horizon; ++l) {
    SCOPED_TRACE(::testing::Message() << "+ " << l);
    EXPECT_EQ(ones(exact.state_finalizers(e)), ones(mask.state_finalizers(m)));
    EXPECT_EQ(ones(exact.state_futures(e)), ones(mask.state_futures(m)));
    U8Set eb, mb;
    for (auto p : pairs(exact.transitions_from(e))) eb.insert(p.first);
    for (auto p : pairs(mask.transitions_from(m))) mb.insert(p.first);
    EXPECT_EQ(eb, mb);
    const auto en = exact.step(e, byte);
    const auto mn = mask.step(m, byte);
    ASSERT_EQ(en.has_value(), mn.has_value());
    if (!en) return;
    e = *en;
    m = *mn;
  }
}

TEST(UnitRepeatComponent, StepsLikeTheExpandedAutomaton) {
  const std::pair<uint64_t, uint64_t> bounds[] = {{0, 1}, {0, 5}, {2, 5}, {3, 3}, {1, 7}};
  const std::string alphabet = "abcd";
  std::mt19937 rng(5);
  for (auto [min, max] : bounds) {
    SCOPED_TRACE(::testing::Message() << "{" << min << "," << max << "}");
    const Tokenizer v = with_component(min, max);
    const Tokenizer x = expanded(min, max);
    ASSERT_EQ(v.num_states(), 4u);
    EXPECT_EQ(*v.initial_byte_frontiers(), *x.initial_byte_frontiers());
    for (int walk = 0; walk < 40; ++walk) {
      StateIdList vs{0}, xs{0};
      std::string text;
      for (int i = 0; i < 10 && !vs.empty(); ++i) {
        for (uint32_t s : vs) {
          SCOPED_TRACE(::testing::Message() << "after '" << text << "' state " << s);
          EXPECT_EQ(ones(v.state_finalizers(s)), ones(x.state_finalizers(s)));
          EXPECT_EQ(ones(v.state_futures(s)), ones(x.state_futures(s)));
          const auto vm = v.matched_terminals_slice(s);
          const auto xm = x.matched_terminals_slice(s);
          EXPECT_EQ(std::vector<uint32_t>(vm.begin(), vm.end()), std::vector<uint32_t>(xm.begin(), xm.end()));
          EXPECT_EQ(pairs(v.transitions_from(s)), pairs(x.transitions_from(s)));
          EXPECT_EQ(v.transition_row(s), x.transition_row(s));
          EXPECT_EQ(v.state_has_epsilon_transitions(s), x.state_has_epsilon_transitions(s));
          EXPECT_TRUE(v.contains_runtime_state(s));
          EXPECT_EQ(v.state_is_virtual_runtime(s), s >= 4);
          for (uint8_t b = 'a'; b <= 'd'; ++b) EXPECT_EQ(v.step(s, b), x.step(s, b));
        }
        const auto b = static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
        text.push_back(static_cast<char>(b));
        vs = v.step_all(vs, b);
        xs = x.step_all(xs, b);
        ASSERT_EQ(vs, xs) << text;
      }
      const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      EXPECT_EQ(v.execute_from_state(bytes, 0), x.execute_from_state(bytes, 0)) << text;
    }
  }
}

TEST(UnitRepeatComponent, RefusalLeavesTheTokenizerUnchanged) {
  struct Case {
    const char* why;
    U8Set body;
    uint64_t min, max;
    uint32_t terminal;
  };
  const Case cases[] = {
      {"min > max", kBody, 3, 2, 1},
      {"max 0", kBody, 0, 0, 1},
      {"empty body", U8Set(), 0, 4, 1},
      {"terminal out of range", kBody, 0, 4, 2},
      // The block would pass 2^31: refused before the proxy root is added.
      {"block too large", kBody, 0, 0x80000000u - 3, 1},
  };
  for (const Case& c : cases) {
    Tokenizer t = Tokenizer::from_parts(literal_ab(), 2, nullptr);
    (void)t.initial_byte_frontiers();
    const std::string before = t.debug();
    EXPECT_FALSE(t.install_virtual_unit_repeat_component(c.body, c.min, c.max, c.terminal)) << c.why;
    EXPECT_EQ(t.debug(), before) << c.why;
    EXPECT_EQ(t.dfa(), literal_ab()) << c.why;
    EXPECT_FALSE(t.has_virtual_runtimes()) << c.why;
  }
  // A second component is refused too.
  Tokenizer t = with_component(0, 4);
  const DFA dfa = t.dfa();
  EXPECT_FALSE(t.install_virtual_unit_repeat_component(kBody, 0, 4, 0));
  EXPECT_EQ(t.dfa(), dfa);
  // The largest block that fits: ids 4 .. 2^31 - 1.
  Tokenizer big = Tokenizer::from_parts(literal_ab(), 2, nullptr);
  EXPECT_TRUE(big.install_virtual_unit_repeat_component(kBody, 0, 0x80000000u - 4, 1));
  EXPECT_EQ(big.step(0x7FFFFFFEu, 'a'), 0x7FFFFFFFu);
  EXPECT_EQ(big.step(0x7FFFFFFFu, 'a'), std::nullopt);
}

TEST(UnitRepeatTokenizer, PureInstallAndMetadata) {
  Tokenizer t = Tokenizer::from_parts(DFA::new_(1), 1, nullptr);
  ASSERT_TRUE(t.install_virtual_unit_repeat(kBody, 0, 10000));
  EXPECT_FALSE(t.has_epsilon_transitions());
  EXPECT_EQ(t.step(0, 'a'), 1u);
  EXPECT_EQ(t.step(10000, 'a'), std::nullopt);
  EXPECT_TRUE(t.state_finalizers(10000).contains(0));
  EXPECT_TRUE(t.state_finalizers(0).is_empty());
  EXPECT_TRUE(t.state_futures(0).contains(0));
  EXPECT_EQ(t.virtual_runtime_metadata(),
            (std::vector<VirtualTokenizerRuntimeMetadata>{{VirtualTokenizerRuntimeKind::UnitRepeat, 0, 0}}));
  EXPECT_EQ(with_component(0, 3).virtual_runtime_metadata(),
            (std::vector<VirtualTokenizerRuntimeMetadata>{{VirtualTokenizerRuntimeKind::UnitRepeat, 1, 3}}));
  EXPECT_TRUE(Tokenizer::from_parts(literal_ab(), 2, nullptr).virtual_runtime_metadata().empty());

  // Refused: two terminals, a byte transition on the single state.
  Tokenizer two = Tokenizer::from_parts(DFA::new_(1), 2, nullptr);
  EXPECT_FALSE(two.install_virtual_unit_repeat(kBody, 0, 5));
  DFA moving = DFA::new_(1);
  moving.add_transition(0, 'a', 0);
  Tokenizer busy = Tokenizer::from_parts(moving, 1, nullptr);
  EXPECT_FALSE(busy.install_virtual_unit_repeat(kBody, 0, 5));
  EXPECT_FALSE(busy.has_virtual_runtimes());
}

TEST(VirtualRuntimeMetadata, RecordEncoding) {
  const std::vector<VirtualTokenizerRuntimeMetadata> list{{VirtualTokenizerRuntimeKind::Residual, 5, 9}};
  const std::string bytes = encode_virtual_runtime_metadata(list);
  EXPECT_EQ(bytes, std::string("\x01\0\0\0\0\0\0\0\x02\0\0\0\x05\0\0\0\x09\0\0\0", 20));
  auto u = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  EXPECT_EQ(decode_virtual_runtime_metadata(u(bytes)).value(), list);
  std::string bad = bytes;
  bad[8] = 3;
  EXPECT_EQ(decode_virtual_runtime_metadata(u(bad)).error(),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // A count that promises more entries than the bytes hold.
  std::string huge = bytes;
  huge[7] = 0x7F;
  EXPECT_FALSE(decode_virtual_runtime_metadata(u(huge)));
  EXPECT_FALSE(decode_virtual_runtime_metadata(u(bytes.substr(0, 19))));
}

TEST(UnitRepeatMaskTokenizer, Layouts) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  struct Case {
    uint64_t min, max, horizon;
    VirtualZeroMinUnitRepeatMaskProjection want;  // physical count 4
  };
  const Case cases[] = {
      // Interior state 4 for counts 1..5, upper states 5.. for 6..10.
      {0, 10, 4, {0, 10, 4, 10, kNone, 1, 4, 4, 6, 5}},
      // Deep lower state 4 for 1..95, lower states 5..8 for 96..99, count 100 at 9.
      {100, 100, 4, {100, 100, 4, 10, 4, 96, 5, kNone, 100, 9}},
      // The single count is the single upper state.
      {1, 1, 4, {1, 1, 4, 5, kNone, 1, 4, kNone, 1, 4}},
  };
  for (const Case& c : cases) {
    auto built = with_component(c.min, c.max).virtual_unit_repeat_mask_tokenizer(c.horizon);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->second, c.want) << c.min << "," << c.max;
    EXPECT_EQ(built->first.num_states(), c.want.mask_state_count);
    EXPECT_FALSE(built->first.has_virtual_runtimes());
  }
  EXPECT_FALSE(Tokenizer::from_parts(literal_ab(), 2, nullptr).virtual_unit_repeat_mask_tokenizer(4));
}

// From every count, any run of at most `horizon` bytes observes the same
// acceptance, futures and live bytes on the exact runtime and on its mask
// state.
TEST(UnitRepeatMaskTokenizer, AgreesWithTheRuntimeUpToTheHorizon) {
  struct Case {
    uint64_t min, max, horizon;
  };
  const Case cases[] = {{0, 10, 4}, {100, 100, 4}, {1, 1, 4}, {7, 30, 3}, {0, 5000, 6}, {20, 25, 9}, {2, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "{" << c.min << "," << c.max << "} H " << c.horizon);
    const Tokenizer exact = with_component(c.min, c.max);
    auto built = exact.virtual_unit_repeat_mask_tokenizer(c.horizon);
    ASSERT_TRUE(built);
    const Tokenizer& mask = built->first;
    std::vector<uint64_t> counts;
    for (uint64_t k = 0; k <= c.max; k += (c.max > 200 ? 37 : 1)) counts.push_back(k);
    counts.push_back(c.max);
    for (uint64_t k : counts) {
      uint32_t e = k == 0 ? 3 : static_cast<uint32_t>(4 + k - 1);
      auto projected = built->second.project(e);
      ASSERT_TRUE(projected) << k;
      SCOPED_TRACE(::testing::Message() << "count " << k);
      expect_same_runs(exact, e, mask, *projected, c.horizon, 'b');
    }
  }
}

// The pure install over a grid of small bounds and horizons, edges included
// (minimum 0 or 1, minimum at or near the horizon, maximum equal to the
// minimum): the same agreement from every count, and the mask stays within
// two windows of the horizon.
TEST(UnitRepeatMaskTokenizer, GridAgreesWithTheRuntime) {
  for (uint64_t min = 0; min <= 9; ++min) {
    for (uint64_t max = std::max<uint64_t>(min, 1); max <= 14; ++max) {
      for (uint64_t horizon = 0; horizon <= 6; ++horizon) {
        SCOPED_TRACE(::testing::Message() << "{" << min << "," << max << "} H " << horizon);
        // Pure install: the root is state 0 and count k is state k.
        Tokenizer exact = Tokenizer::from_parts(DFA::new_(1), 1, nullptr);
        ASSERT_TRUE(exact.install_virtual_unit_repeat(kBody, min, max));
        auto built = exact.virtual_unit_repeat_mask_tokenizer(horizon);
        ASSERT_TRUE(built);
        const Tokenizer& mask = built->first;
        EXPECT_LE(mask.num_states(), 1 + 2 * (horizon + 1) + 1);
        for (uint64_t k = 0; k <= max; ++k) {
          const auto e = static_cast<uint32_t>(k);
          const auto projected = built->second.project(e);
          ASSERT_TRUE(projected) << "count " << k;
          SCOPED_TRACE(::testing::Message() << "count " << k);
          expect_same_runs(exact, e, mask, *projected, horizon, 'a');
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::lexer
