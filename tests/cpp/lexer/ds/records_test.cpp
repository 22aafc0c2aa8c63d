#include "zorvane/lexer/ds/records.hpp"
#include "test_support/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zorvane::lexer {
namespace {

using test_support::Bytes;
using test_support::cat;
using test_support::le64;
using Row = CharTransitions<uint32_t>;

template <class T>
Bytes encode(const T& value) {
  Bytes out;
  util::RecordWriter w(out);
  write_record(w, value);
  EXPECT_EQ(out.size(), record_size(value));
  return out;
}



// Reads a whole value and demands that nothing is left over.
template <class F>
auto decode(const Bytes& bytes, F read) {
  return util::read_record(bytes, [&](util::RecordReader& r) {
    auto v = read(r);
    EXPECT_TRUE(r.at_end());
    return v;
  });
}

TEST(DsRecords, BitSetGoldenBytes) {
  EXPECT_EQ(encode(BitSet::from_sparse_u32(3, std::vector<uint32_t>{0, 2})),
            (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(BitSet(0)), Bytes(16, 0));
  EXPECT_EQ(encode(BitSet(64)), cat({le64(1), le64(0), le64(64)}));
  EXPECT_EQ(encode(BitSet::all(65)), cat({le64(2), le64(~uint64_t{0}), le64(1), le64(65)}));
}

TEST(DsRecords, U8SetGoldenBytes) {
  EXPECT_EQ(encode(U8Set()), Bytes(32, 0));
  Bytes zero = encode(U8Set::from_bytes({0}));
  EXPECT_EQ(zero[0], 0x01);
  EXPECT_EQ(zero, cat({le64(1), le64(0), le64(0), le64(0)}));
  Bytes top = encode(U8Set::from_bytes({255}));
  EXPECT_EQ(top.back(), 0x80);
  EXPECT_EQ(top, cat({le64(0), le64(0), le64(0), le64(uint64_t{1} << 63)}));
  // Four words, bytes 0..63 first, lowest byte in bit 0.
  EXPECT_EQ(encode(U8Set::from_bytes({65, 130, 200})),
            cat({le64(0), le64(2), le64(4), le64(uint64_t{1} << 8)}));
}

TEST(DsRecords, CharTransitionsGoldenBytes) {
  EXPECT_EQ(encode(Row()), Bytes(8, 0));
  Row t;
  t.insert(0x61, 0x01020304);
  t.insert(0x0A, 7);
  EXPECT_EQ(encode(t), (Bytes{2, 0, 0, 0, 0, 0, 0, 0,  //
                              0x0A, 7, 0, 0, 0,        //
                              0x61, 4, 3, 2, 1}));
}

TEST(DsRecords, RoundTrips) {
  for (const BitSet& s : {BitSet(0), BitSet::all(1), BitSet::all(64),
                          BitSet::from_sparse_u32(300, std::vector<uint32_t>{0, 64, 299}),
                          *BitSet::from_stored_parts(3, std::vector<uint64_t>{0xF0})}) {
    SCOPED_TRACE(s.debug());
    auto back = decode(encode(s), read_bit_set);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, s);
  }
  for (const U8Set& s : {U8Set(), U8Set::full(), U8Set::from_bytes({0, 127, 128, 255}),
                         U8Set::from_range(30, 170)}) {
    SCOPED_TRACE(s.debug());
    auto back = decode(encode(s), read_u8_set);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, s);
  }
  Row t;
  for (int b = 255; b >= 0; b -= 3) t.insert(static_cast<uint8_t>(b), 0xFFFFFFF0u + b % 16);
  auto back = decode(encode(t), read_char_transitions);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, t);
}

// Malformed records: each must fail with the serialization error and text.
TEST(DsRecords, MalformedInputIsRefused) {
  const std::string eof = "io error: unexpected end of file";
  struct Case {
    const char* name;
    Bytes bytes;
    int type;  // 0 BitSet, 1 U8Set, 2 CharTransitions
    std::string message;
  };
  Bytes full_bitset = encode(BitSet::all(3));
  Bytes one_short(full_bitset.begin(), full_bitset.end() - 1);
  const Case cases[] = {
      {"bit set ends inside len", one_short, 0, eof},
      {"bit set ends inside words", cat({le64(2), le64(1)}), 0, eof},
      {"bit set with a huge word count", le64(~uint64_t{0}), 0, eof},
      {"bit set with too few words", cat({le64(1), le64(0), le64(70)}), 0,
       "invalid value: 1 words for length 70, expected 2 words"},
      {"bit set with too many words", cat({le64(1), le64(0), le64(0)}), 0,
       "invalid value: 1 words for length 0, expected 0 words"},
      {"bit set with no words for a length", cat({le64(0), le64(5)}), 0,
       "invalid value: 0 words for length 5, expected 1 words"},
      {"u8 set ends early", Bytes(31, 0), 1, eof},
      {"transitions end inside a target", cat({le64(1), Bytes{1, 0, 0, 0}}), 2, eof},
      {"transitions with a huge count", cat({le64(uint64_t{1} << 60), Bytes{1, 0, 0, 0, 0}}), 2,
       eof},
      {"transitions out of order", cat({le64(2), Bytes{5, 0, 0, 0, 0, 3, 0, 0, 0, 0}}), 2,
       "invalid value: transition byte 3 after byte 5, expected transition bytes in strictly "
       "increasing order"},
      {"transitions with a repeated byte", cat({le64(2), Bytes{5, 0, 0, 0, 0, 5, 1, 0, 0, 0}}),
       2,
       "invalid value: transition byte 5 after byte 5, expected transition bytes in strictly "
       "increasing order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> err;
    if (c.type == 0) {
      auto r = util::read_record(c.bytes, read_bit_set);
      ASSERT_FALSE(r.has_value());
      err = r.error();
    } else if (c.type == 1) {
      auto r = util::read_record(c.bytes, read_u8_set);
      ASSERT_FALSE(r.has_value());
      err = r.error();
    } else {
      auto r = util::read_record(c.bytes, read_char_transitions);
      ASSERT_FALSE(r.has_value());
      err = r.error();
    }
    EXPECT_EQ(err->kind(), ErrorKind::Serialization);
    EXPECT_EQ(err->message(), c.message);
  }
}

TEST(DsRecords, ReadersAdvanceThroughConsecutiveValues) {
  Bytes buf;
  util::RecordWriter w(buf);
  write_record(w, BitSet::all(70));
  write_record(w, U8Set::from_bytes({42}));
  Row t;
  t.insert(1, 2);
  write_record(w, t);
  auto r = util::read_record(buf, [](util::RecordReader& rd) {
    BitSet a = read_bit_set(rd);
    U8Set b = read_u8_set(rd);
    Row c = read_char_transitions(rd);
    EXPECT_TRUE(rd.at_end());
    return std::make_tuple(a, b, c);
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<0>(*r), BitSet::all(70));
  EXPECT_EQ(std::get<1>(*r), U8Set::from_bytes({42}));
  EXPECT_EQ(std::get<2>(*r), t);
}

}  // namespace
}  // namespace zorvane::lexer
