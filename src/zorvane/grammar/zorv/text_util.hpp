// Small text helpers of the zorv front end, shared by its messages and the
// printer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::grammar::zorv {

// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
inline std::string lossy_utf8(const std::vector<uint8_t>& bytes) {
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zorvane::grammar::zorv
