#include "zorvane/grammar/zorv/text_util.hpp"

#include "zorvane/util/utf8.hpp"

namespace zorvane::grammar::zorv {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = util::utf8_char_len(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // One replacement per maximal invalid prefix: skip the lead and any
      // continuation bytes that could belong to it.
      size_t j = i + 1;
      uint8_t lead = static_cast<uint8_t>(bytes[i]);
      size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
      while (j < bytes.size() && j < i + want && (static_cast<uint8_t>(bytes[j]) & 0xC0) == 0x80 &&
             util::utf8_char_len(bytes, j) == 0) {
        ++j;
      }
      i = j;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace zorvane::grammar::zorv
