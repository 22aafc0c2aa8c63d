#include "zorvane/lexer/ast/utf8_ranges.hpp"

#include <utility>

namespace zorvane::lexer {

int encode_utf8(uint32_t cp, uint8_t out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

std::vector<Utf8Sequence> utf8_sequences(uint32_t lo, uint32_t hi) {
  std::vector<Utf8Sequence> out;
  if (hi > 0x10FFFF) hi = 0x10FFFF;
  if (lo > hi) return out;
  // Pieces still to split; the lower piece is always on top so output comes
  // out in increasing order.
  std::vector<std::pair<uint32_t, uint32_t>> stack;
  stack.emplace_back(lo, hi);
  while (!stack.empty()) {
    auto [s, e] = stack.back();
    stack.pop_back();
    if (s > e) continue;
    if (s <= 0xDFFF && e >= 0xD800) {
      if (e > 0xDFFF) stack.emplace_back(0xE000, e);
      if (s < 0xD800) stack.emplace_back(s, 0xD7FF);
      continue;
    }
    bool split = false;
    for (uint32_t max : {0x7Fu, 0x7FFu, 0xFFFFu}) {
      if (s <= max && max < e) {
        stack.emplace_back(max + 1, e);
        stack.emplace_back(s, max);
        split = true;
        break;
      }
    }
    if (split) continue;
    if (e <= 0x7F) {
      Utf8Sequence seq{};
      seq.len = 1;
      seq.ranges[0] = {static_cast<uint8_t>(s), static_cast<uint8_t>(e)};
      out.push_back(seq);
      continue;
    }
    for (int i = 1; i < 4 && !split; ++i) {
      uint32_t m = (1u << (6 * i)) - 1;
      if ((s & ~m) != (e & ~m)) {
        if ((s & m) != 0) {
          stack.emplace_back((s | m) + 1, e);
          stack.emplace_back(s, s | m);
          split = true;
        } else if ((e & m) != m) {
          stack.emplace_back(e & ~m, e);
          stack.emplace_back(s, (e & ~m) - 1);
          split = true;
        }
      }
    }
    if (split) continue;
    uint8_t a[4], b[4];
    int n = encode_utf8(s, a);
    encode_utf8(e, b);
    Utf8Sequence seq{};
    seq.len = static_cast<uint8_t>(n);
    for (int k = 0; k < n; ++k) seq.ranges[k] = {a[k], b[k]};
    out.push_back(seq);
  }
  return out;
}

}  // namespace zorvane::lexer
