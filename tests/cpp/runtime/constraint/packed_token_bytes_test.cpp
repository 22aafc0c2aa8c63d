#include "zorvane/runtime/constraint/packed_token_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support/bytes.hpp"

namespace zorvane::runtime {
namespace {

using test_support::Bytes;
using test_support::cat;

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

TokenBytesMap map_of(std::initializer_list<std::pair<uint32_t, std::string_view>> entries) {
  TokenBytesMap m;
  for (auto [id, s] : entries) m.emplace(id, str(s));
  return m;
}

std::shared_ptr<const PackedTokenBytes> parse(const Bytes& b) {
  auto wire = std::make_shared<const std::vector<uint8_t>>(b);
  auto r = PackedTokenBytes::parse_backed(wire, 0, b.size());
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : nullptr;
}

std::string text(std::optional<std::span<const uint8_t>> s) {
  return s ? std::string(s->begin(), s->end()) : "<absent>";
}

TEST(PackedTokenBytes, GoldenLayouts) {
  // Empty, dense and sparse "TBP2", and the sparse "TBP1" of the format.
  EXPECT_EQ(pack({}), cat({str("TBP2"), {0}, le32(0), le32(0)}));
  EXPECT_EQ(pack({}).size(), 13u);
  const Bytes dense = pack(map_of({{0, "a"}, {1, "bc"}}));
  EXPECT_EQ(dense, cat({str("TBP2"), {0}, le32(2), le32(0), le32(1), le32(3), str("abc")}));
  EXPECT_EQ(dense.size(), 24u);
  const Bytes sparse = pack(map_of({{5, "x"}}));
  EXPECT_EQ(sparse, cat({str("TBP2"), {1}, le32(1), le32(5), le32(0), le32(1), str("x")}));
  EXPECT_EQ(sparse.size(), 22u);
  const Bytes legacy = pack_legacy(map_of({{5, "x"}, {8, "yz"}}));
  EXPECT_EQ(legacy, cat({str("TBP1"), {1, 2, 5, 1}, str("x"), {2, 2}, str("yz")}));
  EXPECT_EQ(legacy.size(), 13u);
}

TEST(PackedTokenBytes, VarU32Golden) {
  size_t cursor = 0;
  const Bytes b300 = {0xAC, 0x02};
  EXPECT_EQ(take_token_bytes_var_u32(b300, cursor).value(), 300u);
  EXPECT_EQ(cursor, 2u);
  cursor = 0;
  const Bytes max = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_EQ(take_token_bytes_var_u32(max, cursor).value(), 0xFFFFFFFFu);
  cursor = 0;
  const Bytes over = {0xFF, 0xFF, 0xFF, 0xFF, 0x10};
  EXPECT_EQ(take_token_bytes_var_u32(over, cursor).error().message(), "overflowing packed token-byte varint");
  cursor = 0;
  const Bytes cut = {0xFF, 0xFF};
  EXPECT_EQ(take_token_bytes_var_u32(cut, cursor).error().message(), "truncated packed token-byte varint");
}

TEST(PackedTokenBytes, LookupsAndRoundTrip) {
  const TokenBytesMap dense = map_of({{0, "a"}, {1, ""}, {2, "bc"}});
  const TokenBytesMap sparse = map_of({{3, "x"}, {7, ""}, {9, "yz"}});
  for (const TokenBytesMap* m : {&dense, &sparse}) {
    for (const Bytes& wire : {pack(*m), pack_legacy(*m)}) {
      auto t = parse(wire);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->count(), 3u);
      for (const auto& [id, bytes] : *m) EXPECT_EQ(text(t->get(id)), std::string(bytes.begin(), bytes.end()));
      EXPECT_EQ(text(t->get(3 + m->rbegin()->first)), "<absent>");  // dense get(n) and a sparse gap
      if (m == &sparse) {
        EXPECT_EQ(text(t->get(0)), "<absent>");
        EXPECT_EQ(t->token_id_at(3), std::nullopt);
      }
      EXPECT_EQ(t->max_token_byte_len(), 2u);
      auto back = unpack(wire);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(**back, *m);
    }
  }
  EXPECT_EQ(PackedTokenBytes::from_runtime_entries({})->max_token_byte_len(), 0u);
  EXPECT_EQ(unpack(pack({})).value()->size(), 0u);
}

TEST(PackedTokenBytes, ReadsATableInsideALargerBuffer) {
  const Bytes table = pack(map_of({{4, "hi"}}));
  auto wire = std::make_shared<const std::vector<uint8_t>>(cat({{9, 9, 9}, table, {7}}));
  auto t = PackedTokenBytes::parse_backed(wire, 3, table.size());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(text((*t)->get(4)), "hi");
  EXPECT_EQ(PackedTokenBytes::parse_backed(wire, 3, table.size() + 2).error().message(),
            "packed token-byte backing range is out of bounds");
  EXPECT_EQ(PackedTokenBytes::parse_backed(wire, 3, SIZE_MAX).error().message(),
            "overflowing packed token-byte backing range");
}

TEST(PackedTokenBytes, MalformedTablesAreRefused) {
  const Bytes hdr2 = cat({str("TBP2"), {0}});
  const Bytes hdr2s = cat({str("TBP2"), {1}});
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  const Case cases[] = {
      {"three bytes", str("TBP"), "invalid packed token-byte header"},
      {"bad magic", str("TBP3xxxxxxxxx"), "invalid packed token-byte header"},
      {"tbp2 of 8 bytes", cat({hdr2, {0, 0, 0}}), "invalid indexed token-byte header"},
      {"tbp2 mode 2", cat({str("TBP2"), {2}, le32(0), le32(0)}), "invalid indexed token-byte mode"},
      {"tbp2 offsets cut", cat({hdr2, le32(0), {0, 0}}), "truncated indexed token-byte tables"},
      {"tbp2 sparse ids cut", cat({hdr2s, le32(2), le32(1), le32(0)}), "truncated indexed token-byte tables"},
      {"first offset not 0", cat({hdr2, le32(1), le32(1), le32(1), str("a")}),
       "invalid indexed token-byte offset bounds"},
      {"last offset one short", cat({hdr2, le32(1), le32(0), le32(1), str("ab")}),
       "invalid indexed token-byte offset bounds"},
      {"last offset past data", cat({hdr2, le32(1), le32(0), le32(3), str("ab")}),
       "invalid indexed token-byte offset bounds"},
      {"inner offsets out of order",
       cat({hdr2, le32(3), le32(0), le32(3), le32(1), le32(3), str("abc")}),
       "invalid indexed token-byte offset bounds"},
      {"sparse ids repeat", cat({hdr2s, le32(2), le32(4), le32(4), le32(0), le32(1), le32(2), str("ab")}),
       "invalid indexed token-byte id order"},
      {"sparse ids descend", cat({hdr2s, le32(2), le32(6), le32(4), le32(0), le32(1), le32(2), str("ab")}),
       "invalid indexed token-byte id order"},
      {"tbp1 magic only", str("TBP1"), "invalid packed token-byte mode"},
      {"tbp1 mode 2", cat({str("TBP1"), {2, 0}}), "invalid packed token-byte mode"},
      {"tbp1 count cut", cat({str("TBP1"), {0, 0x80}}), "truncated packed token-byte varint"},
      {"tbp1 count overflows", cat({str("TBP1"), {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}}),
       "overflowing packed token-byte varint"},
      {"tbp1 bytes cut", cat({str("TBP1"), {0, 1, 3}, str("ab")}), "truncated packed token bytes"},
      {"tbp1 entry missing", cat({str("TBP1"), {0, 2, 1}, str("a")}), "truncated packed token-byte varint"},
      {"tbp1 trailing", cat({str("TBP1"), {0, 1, 1}, str("ab")}), "trailing bytes in packed token-byte vocabulary"},
      {"tbp1 id overflows",
       cat({str("TBP1"), {1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0}}), "overflowing packed token id"},
  };
  for (const Case& c : cases) {
    auto wire = std::make_shared<const std::vector<uint8_t>>(c.bytes);
    auto parsed = PackedTokenBytes::parse_backed(wire, 0, c.bytes.size());
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Serialization) << c.name;
    EXPECT_EQ(parsed.error().message(), c.message) << c.name;
    EXPECT_EQ(wire.use_count(), 1) << c.name << ": a refused table keeps no handle";
    auto unpacked = unpack(c.bytes);
    ASSERT_FALSE(unpacked.has_value()) << c.name;
    EXPECT_EQ(unpacked.error().message(), c.message) << c.name;
  }
}

TEST(PackedTokenBytes, Tbp1DuplicateCannotArise) {
  // Ids ascend by construction: a zero gap after id 5 is id 6.
  const Bytes b = cat({str("TBP1"), {1, 2, 5, 1}, str("x"), {0, 1}, str("y")});
  auto m = unpack(b);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(**m, map_of({{5, "x"}, {6, "y"}}));
}

TEST(PackedTokenBytes, ReadU32At) {
  const Bytes b = {1, 0, 0, 0, 2};
  EXPECT_EQ(read_u32_at(b, 0).value(), 1u);
  EXPECT_EQ(read_u32_at(b, 2).error().message(), "truncated packed token-byte u32");
  EXPECT_EQ(read_u32_at(b, SIZE_MAX - 1).error().message(), "packed token-byte u32 offset overflows");
}

}  // namespace
}  // namespace zorvane::runtime
