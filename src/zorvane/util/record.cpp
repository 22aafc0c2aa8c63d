#include "zorvane/util/record.hpp"

#include <fmt/format.h>

namespace zorvane::util {

void fail_decode(std::string message) { throw DecodeError{std::move(message)}; }

void fail_unexpected_eof() { fail_decode("io error: unexpected end of file"); }

void fail_invalid_value(std::string_view value, std::string_view expected) {
  fail_decode(fmt::format("invalid value: {}, expected {}", value, expected));
}

bool RecordReader::boolean() {
  uint8_t b = u8();
  if (b > 1) {
    fail_decode(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", b));
  }
  return b == 1;
}

bool RecordReader::tag() {
  uint8_t b = u8();
  if (b > 1) fail_decode(fmt::format("tag for enum is not valid, found {}", b));
  return b == 1;
}

uint32_t RecordReader::variant(uint32_t num_variants) {
  uint32_t index = u32();
  if (index >= num_variants) {
    fail_invalid_value(fmt::format("integer `{}`", index),
                       fmt::format("variant index 0 <= i < {}", num_variants));
  }
  return index;
}

std::string RecordReader::str() {
  auto b = bytes();
  return std::string(b.begin(), b.end());
}

}  // namespace zorvane::util
