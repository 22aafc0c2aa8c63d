// The token-map field serialisers under their per-thread switches.
#include "zorvane/runtime/constraint/token_bytes_artifact_serde.hpp"

#include <gtest/gtest.h>

#include "test_support/bytes.hpp"
#include "zorvane/runtime/constraint/packed_original_token_map.hpp"

namespace zorvane::runtime {
namespace {

using test_support::Bytes;
using test_support::cat;
using test_support::le64;

template <class F>
Bytes write(F&& f) {
  Bytes out;
  util::RecordWriter w(out);
  f(w);
  return out;
}

const TokenBytesMap kMap = {{0, {'a'}}, {1, {'b', 'c'}}};

TEST(TokenBytesSerde, PlainPackedAndExternal) {
  auto& s = token_bytes_serde::switches();
  auto round = [](const Bytes& b) { return util::read_record(b, token_bytes_serde::deserialize); };
  const Bytes plain = write([](auto& w) { token_bytes_serde::serialize(w, kMap); });
  EXPECT_EQ(plain, cat({le64(2), {0, 0, 0, 0}, le64(1), {'a'}, {1, 0, 0, 0}, le64(2), {'b', 'c'}}));
  EXPECT_EQ(round(plain).value(), kMap);
  {
    ScopedSwitch packed(s.packed, true);
    const Bytes p = write([](auto& w) { token_bytes_serde::serialize(w, kMap); });
    EXPECT_EQ(p, cat({le64(24), pack(kMap)}));
    EXPECT_EQ(round(p).value(), kMap);
    {
      ScopedSwitch defer(s.defer_unpack, true);
      EXPECT_TRUE(round(p).value().empty());
      ASSERT_TRUE(token_bytes_serde::deferred());
      EXPECT_EQ(token_bytes_serde::deferred()->count(), 2u);
      token_bytes_serde::deferred().reset();
    }
    {
      ScopedSwitch external(s.external, true);
      EXPECT_EQ(write([](auto& w) { token_bytes_serde::serialize(w, kMap); }), le64(0));
      EXPECT_TRUE(round(le64(0)).value().empty());
      EXPECT_EQ(round(cat({le64(1), {7}})).error(),
                Error::serialization("external packed token-byte placeholder must be empty"));
    }
    EXPECT_EQ(round(cat({le64(3), {'T', 'B', 'P'}})).error(),
              Error::serialization("invalid packed token-byte header"));
  }
  EXPECT_FALSE(s.packed);  // restored
}

TEST(OriginalTokenMapSerde, Forms) {
  auto& s = original_token_map_serde::switches();
  const std::vector<uint32_t> map = {0, 0xFFFFFFFFu, 3};
  auto round = [](const Bytes& b) { return util::read_record(b, original_token_map_serde::deserialize); };
  const Bytes plain = write([&](auto& w) { original_token_map_serde::serialize(w, map); });
  EXPECT_EQ(round(plain).value(), map);
  {
    ScopedSwitch packed(s.packed, true);
    const Bytes p = write([&](auto& w) { original_token_map_serde::serialize(w, map); });
    EXPECT_EQ(p, cat({le64(12), pack_fixed(map)}));
    EXPECT_EQ(round(p).value(), map);
    EXPECT_EQ(round(cat({le64(9), {'O', 'T', 'M', '2', 3, 0, 0, 0, 0}})).error(),
              Error::serialization("invalid fixed original-token map width"));
  }
  {
    ScopedSwitch external(s.external, true);
    EXPECT_EQ(write([&](auto& w) { original_token_map_serde::serialize(w, map); }), Bytes{0});
    EXPECT_TRUE(round(Bytes{0}).value().empty());
    EXPECT_EQ(round(Bytes{1}).error(), Error::serialization("invalid external original-token map placeholder"));
  }
}

TEST(InverseSerde, OmittedInverseLeavesNoTrace) {
  const std::vector<std::vector<uint32_t>> inverse = {{0, 2}, {1}};
  const Bytes plain = write([&](auto& w) { internal_token_inverse_serde::serialize(w, inverse); });
  EXPECT_EQ(util::read_record(plain, internal_token_inverse_serde::deserialize).value(), inverse);
  ScopedSwitch omit(internal_tsid_inverse_serde::omit_inverse(), true);
  EXPECT_TRUE(write([&](auto& w) { internal_tsid_inverse_serde::serialize(w, inverse); }).empty());
  util::RecordReader r(plain);
  EXPECT_TRUE(internal_tsid_inverse_serde::deserialize(r).empty());
  EXPECT_EQ(r.position(), 0u);
}

}  // namespace
}  // namespace zorvane::runtime
