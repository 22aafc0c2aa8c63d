#include "zorvane/runtime/constraint/packed_original_token_map.hpp"

#include <gtest/gtest.h>

#include "test_support/bytes.hpp"

namespace zorvane::runtime {
namespace {

using test_support::Bytes;
using test_support::cat;

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
constexpr uint32_t kUnmapped = 0xFFFFFFFFu;

std::shared_ptr<const PackedOriginalTokenMap> parse(const Bytes& b) {
  auto r = PackedOriginalTokenMap::parse_backed(std::make_shared<const std::vector<uint8_t>>(b), 0, b.size());
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : nullptr;
}

TEST(PackedOriginalTokenMap, Golden) {
  const std::vector<uint32_t> v = {0, kUnmapped, 3};
  const Bytes packed = pack_fixed(v);
  EXPECT_EQ(packed, cat({str("OTM2"), {1, 3, 0, 0, 0, 0x00, 0xFF, 0x03}}));
  EXPECT_EQ(packed.size(), 12u);
  auto m = parse(packed);
  EXPECT_EQ(m->get(1), kUnmapped);
  EXPECT_EQ(m->get(0), 0u);
  EXPECT_EQ(m->get(3), std::nullopt);
  EXPECT_EQ(m->materialize(), v);

  const std::vector<uint32_t> wide = {0, 300};
  EXPECT_EQ(pack_fixed(wide), cat({str("OTM2"), {2, 2, 0, 0, 0, 0x00, 0x00, 0x2C, 0x01}}));
  EXPECT_EQ(pack_fixed({}), cat({str("OTM2"), {1, 0, 0, 0, 0}}));
}

TEST(PackedOriginalTokenMap, WidthFollowsTheLargestMappedValue) {
  struct Case {
    uint32_t largest;
    uint8_t width;
  };
  for (Case c : {Case{254, 1}, Case{255, 2}, Case{65534, 2}, Case{65535, 4}, Case{0xFFFFFFFEu, 4}}) {
    const std::vector<uint32_t> v = {c.largest, kUnmapped, 0};
    const Bytes packed = pack_fixed(v);
    EXPECT_EQ(packed[4], c.width) << c.largest;
    auto m = parse(packed);
    EXPECT_EQ(m->width(), c.width);
    EXPECT_EQ(m->materialize(), v) << c.largest;  // all-ones never collides with a value
    EXPECT_EQ(unpack_original_token_map(packed).value(), v) << c.largest;
  }
}

TEST(PackedOriginalTokenMap, LegacyForm) {
  EXPECT_EQ(unpack_original_token_map(cat({str("OTM1"), {3, 1, 0, 4}})).value(),
            (std::vector<uint32_t>{0, kUnmapped, 3}));
  EXPECT_EQ(unpack_original_token_map(cat({str("OTM1"), {1, 0xAC, 0x02}})).value(),
            (std::vector<uint32_t>{299}));
}

TEST(PackedOriginalTokenMap, MalformedTablesAreRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* unpack_message;
    const char* parse_message;
  };
  const Case cases[] = {
      {"short", str("OT"), "invalid packed original-token map header", "invalid fixed original-token map header"},
      {"bad magic", str("OTM3abcdefgh"), "invalid packed original-token map header",
       "invalid fixed original-token map header"},
      {"otm2 header cut", cat({str("OTM2"), {1, 0, 0}}), "invalid fixed original-token map header",
       "invalid fixed original-token map header"},
      {"width 3", cat({str("OTM2"), {3, 0, 0, 0, 0}}), "invalid fixed original-token map width",
       "invalid fixed original-token map width"},
      {"one byte short", cat({str("OTM2"), {2, 2, 0, 0, 0, 1, 0, 2}}), "invalid fixed original-token map length",
       "invalid fixed original-token map length"},
      {"one byte over", cat({str("OTM2"), {1, 1, 0, 0, 0, 1, 2}}), "invalid fixed original-token map length",
       "invalid fixed original-token map length"},
      {"otm1 trailing", cat({str("OTM1"), {3, 1, 0, 4, 0}}), "trailing bytes in packed original-token map",
       "invalid fixed original-token map header"},
      {"otm1 cut", cat({str("OTM1"), {2, 1}}), "truncated packed original-token map",
       "invalid fixed original-token map header"},
      {"otm1 overflow", cat({str("OTM1"), {1, 0x80, 0x80, 0x80, 0x80, 0x10}}),
       "overflowing packed original-token map", "invalid fixed original-token map header"},
  };
  for (const Case& c : cases) {
    auto u = unpack_original_token_map(c.bytes);
    ASSERT_FALSE(u.has_value()) << c.name;
    EXPECT_EQ(u.error().kind(), ErrorKind::Serialization);
    EXPECT_EQ(u.error().message(), c.unpack_message) << c.name;
    auto backing = std::make_shared<const std::vector<uint8_t>>(c.bytes);
    auto p = PackedOriginalTokenMap::parse_backed(backing, 0, c.bytes.size());
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().message(), c.parse_message) << c.name;
    EXPECT_EQ(backing.use_count(), 1) << c.name;
  }
  auto backing = std::make_shared<const std::vector<uint8_t>>(pack_fixed(std::vector<uint32_t>{1}));
  EXPECT_EQ(PackedOriginalTokenMap::parse_backed(backing, 1, backing->size()).error().message(),
            "fixed original-token map is outside artifact backing");
  EXPECT_EQ(PackedOriginalTokenMap::parse_backed(backing, 2, SIZE_MAX).error().message(),
            "fixed original-token map range overflows");
}

}  // namespace
}  // namespace zorvane::runtime
