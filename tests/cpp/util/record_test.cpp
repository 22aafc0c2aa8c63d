#include "zorvane/util/record.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvane::util {
namespace {

struct Sample {
  uint8_t a;
  uint16_t b;
  uint32_t c;
  uint64_t d;
  int32_t e;
  int64_t f;
  u128 g;
  bool h;
  std::optional<uint32_t> i;
  std::vector<uint8_t> bytes;
  std::string text;
  bool operator==(const Sample&) const = default;
};

void write(RecordWriter& w, const Sample& s) {
  w.u8(s.a);
  w.u16(s.b);
  w.u32(s.c);
  w.u64(s.d);
  w.i32(s.e);
  w.i64(s.f);
  w.u128v(s.g);
  w.boolean(s.h);
  w.tag(s.i.has_value());
  if (s.i) w.u32(*s.i);
  w.bytes(s.bytes);
  w.str(s.text);
}

Sample read(RecordReader& r) {
  Sample s;
  s.a = r.u8();
  s.b = r.u16();
  s.c = r.u32();
  s.d = r.u64();
  s.e = r.i32();
  s.f = r.i64();
  s.g = r.u128v();
  s.h = r.boolean();
  if (r.tag()) s.i = r.u32();
  s.bytes = r.bytes();
  s.text = r.str();
  return s;
}

TEST(Record, RoundTripAndLayout) {
  Sample s{1, 0x0203, 0x04050607, 8, -1, -2, (u128(9) << 64) | 10, true, 11, {0xAA, 0xBB}, "hi"};
  std::vector<uint8_t> buf;
  RecordWriter w(buf);
  write(w, s);
  // 1+2+4+8+4+8+16+1+(1+4)+(8+2)+(8+2)
  ASSERT_EQ(buf.size(), 69u);
  EXPECT_EQ(buf[1], 0x03);  // little-endian
  EXPECT_EQ(buf[2], 0x02);
  auto back = read_record(buf, [](RecordReader& r) { return read(r); });
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, s);
}

TEST(Record, EveryTruncationIsEndOfFile) {
  Sample s{1, 2, 3, 4, 5, 6, 7, false, std::nullopt, {1, 2, 3}, "abc"};
  std::vector<uint8_t> buf;
  RecordWriter w(buf);
  write(w, s);
  for (size_t n = 0; n < buf.size(); ++n) {
    auto r = read_record(std::span(buf.data(), n), [](RecordReader& r) { return read(r); });
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error(), Error::serialization("io error: unexpected end of file")) << n;
  }
}

TEST(Record, MalformedTexts) {
  const std::vector<uint8_t> bool2 = {2};
  const std::vector<uint8_t> tag2 = {2};
  const std::vector<uint8_t> variant10 = {10, 0, 0, 0};
  auto b = read_record(bool2, [](RecordReader& r) { return r.boolean(); });
  EXPECT_EQ(b.error().display(),
            "Serialization error: invalid u8 while decoding bool, expected 0 or 1, found 2");
  auto t = read_record(tag2, [](RecordReader& r) { return r.tag(); });
  EXPECT_EQ(t.error().message(), "tag for enum is not valid, found 2");
  auto v = read_record(variant10, [](RecordReader& r) { return r.variant(10); });
  EXPECT_EQ(v.error().message(), "invalid value: integer `10`, expected variant index 0 <= i < 10");
}

TEST(Record, HugeCountsNeitherAllocateNorOverread) {
  // A byte string claiming 2^63 bytes in a 12-byte input.
  std::vector<uint8_t> buf;
  RecordWriter w(buf);
  w.u64(uint64_t{1} << 63);
  w.u32(0);
  auto r = read_record(buf, [](RecordReader& r) { return r.bytes(); });
  EXPECT_EQ(r.error().message(), "io error: unexpected end of file");
  EXPECT_EQ(RecordReader::reserve_hint(uint64_t{1} << 63, 8), (size_t{1} << 20) / 8);
  EXPECT_EQ(RecordReader::reserve_hint(5, 8), 5u);
}

}  // namespace
}  // namespace zorvane::util
