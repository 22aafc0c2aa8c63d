// The binary record encoding shared by every saved record of the system:
// fields in declaration order, fixed-width little-endian integers, a boolean
// as one byte, byte strings / strings / sequences as a u64 length followed by
// the elements, an optional value as a tag byte (0 absent, 1 present) and the
// value, a tagged union as a u32 variant index and the variant's fields, a map
// as a u64 count and key/value pairs, a 128-bit integer as 16 bytes.
//
// Writing appends to a caller-owned buffer. Reading walks a byte slice; a
// malformed input throws DecodeError from deep inside a reader, and
// `read_record` turns it into Error::serialization with the decoder's text:
//   "io error: unexpected end of file"
//   "tag for enum is not valid, found {}"
//   "invalid u8 while decoding bool, expected 0 or 1, found {}"
//   "invalid value: integer `{}`, expected variant index 0 <= i < {}"
// Readers never trust a count: reserve with `reserve_hint`, which caps the
// reservation at 1 MiB worth of elements, and let the vector grow as elements
// actually arrive.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zorvane/error/error.hpp"

namespace zorvane::util {

// Thrown by the readers; deliberately not a std::exception. Readers run
// inside `read_record`, which converts it at `to_error`.
struct DecodeError {
  std::string message;
};

// The one conversion to the system's Error: Serialization("{message}").
inline Error to_error(const DecodeError& e) { return Error::serialization(e.message); }

[[noreturn]] void fail_decode(std::string message);
[[noreturn]] void fail_unexpected_eof();
// "invalid value: {}, expected {}"
[[noreturn]] void fail_invalid_value(std::string_view value, std::string_view expected);

using u128 = unsigned __int128;

class RecordWriter {
 public:
  explicit RecordWriter(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { put(v); }
  void u32(uint32_t v) { put(v); }
  void u64(uint64_t v) { put(v); }
  void i32(int32_t v) { put(v); }
  void i64(int64_t v) { put(v); }
  void f64(double v) { put(v); }
  void u128v(u128 v) {
    u64(static_cast<uint64_t>(v));
    u64(static_cast<uint64_t>(v >> 64));
  }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  // A sequence or map count.
  void len(uint64_t n) { u64(n); }
  void tag(bool present) { out_.push_back(present ? 1 : 0); }
  void variant(uint32_t index) { u32(index); }
  void raw(std::span<const uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }
  void bytes(std::span<const uint8_t> data) {
    len(data.size());
    raw(data);
  }
  void str(std::string_view s) {
    len(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }

  std::vector<uint8_t>& buffer() { return out_; }

 private:
  template <class T>
  void put(T v) {
    static_assert(std::endian::native == std::endian::little);
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out_.insert(out_.end(), b, b + sizeof(T));
  }

  std::vector<uint8_t>& out_;
};

class RecordReader {
 public:
  explicit RecordReader(std::span<const uint8_t> in) : data_(in.data()), size_(in.size()) {}

  uint8_t u8() {
    need(1);
    return data_[pos_++];
  }
  uint16_t u16() { return get<uint16_t>(); }
  uint32_t u32() { return get<uint32_t>(); }
  uint64_t u64() { return get<uint64_t>(); }
  int32_t i32() { return get<int32_t>(); }
  int64_t i64() { return get<int64_t>(); }
  double f64() { return get<double>(); }
  u128 u128v() {
    uint64_t lo = u64();
    uint64_t hi = u64();
    return (static_cast<u128>(hi) << 64) | lo;
  }
  bool boolean();
  uint64_t len() { return u64(); }
  // Option tag: 0 absent, 1 present, anything else fails.
  bool tag();
  // A u32 variant index below `num_variants`.
  uint32_t variant(uint32_t num_variants);
  std::span<const uint8_t> raw(size_t n) {
    need(n);
    std::span<const uint8_t> s(data_ + pos_, n);
    pos_ += n;
    return s;
  }
  std::vector<uint8_t> bytes() {
    uint64_t n = len();
    need(n);
    auto s = raw(static_cast<size_t>(n));
    return {s.begin(), s.end()};
  }
  std::string str();

  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool at_end() const { return pos_ == size_; }

  // Elements to reserve for a sequence that claims `count` elements of
  // `elem_size` bytes each: never more than 1 MiB worth.
  static size_t reserve_hint(uint64_t count, size_t elem_size) {
    uint64_t cap = (uint64_t{1} << 20) / (elem_size == 0 ? 1 : elem_size);
    return static_cast<size_t>(count < cap ? count : cap);
  }

 private:
  void need(uint64_t n) const {
    if (n > size_ - pos_) fail_unexpected_eof();
  }
  template <class T>
  T get() {
    need(sizeof(T));
    T v;
    std::memcpy(&v, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Runs `f(reader)` over `in`; a DecodeError becomes Error::serialization.
// Bytes left after the value are the caller's business.
template <class F>
auto read_record(std::span<const uint8_t> in, F&& f)
    -> Result<std::invoke_result_t<F, RecordReader&>> {
  RecordReader reader(in);
  try {
    return f(reader);
  } catch (const DecodeError& e) {
    return std::unexpected(to_error(e));
  }
}

}  // namespace zorvane::util
