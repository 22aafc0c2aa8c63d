// The unit-repeat mask tokenizer over a grid of small bounds and horizons,
// edges included (minimum 0 or 1, minimum at or near the horizon, maximum
// equal to the minimum): from every count, every run of up to the horizon
// observes the same acceptance, futures and live bytes on the exact
// tokenizer and from the projected mask state, and the mask stays within
// two windows of the horizon.
#include <gtest/gtest.h>

#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {
namespace {

const U8Set kBody = U8Set::from_range('a', 'c');

U8Set live_bytes(const Tokenizer& t, uint32_t s) {
  U8Set out;
  auto it = t.transitions_from(s);
  while (auto p = it.next()) out.insert(p->first);
  return out;
}

TEST(UnitRepeatMaskLayout, GridAgreesWithTheRuntime) {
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
          uint32_t e = static_cast<uint32_t>(k);
          const auto projected = built->second.project(e);
          ASSERT_TRUE(projected) << "count " << k;
          uint32_t m = *projected;
          for (uint64_t l = 0; l <= horizon; ++l) {
            SCOPED_TRACE(::testing::Message() << "count " << k << " + " << l);
            ASSERT_EQ(exact.state_finalizers(e), mask.state_finalizers(m));
            ASSERT_EQ(exact.state_futures(e), mask.state_futures(m));
            ASSERT_EQ(live_bytes(exact, e), live_bytes(mask, m));
            const auto en = exact.step(e, 'a');
            const auto mn = mask.step(m, 'a');
            ASSERT_EQ(en.has_value(), mn.has_value());
            if (!en) break;
            e = *en;
            m = *mn;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::lexer
