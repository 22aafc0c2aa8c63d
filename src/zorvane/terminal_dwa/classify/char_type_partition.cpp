#include "zorvane/terminal_dwa/classify/char_type_partition.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <optional>
#include <string_view>
#include <vector>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/classify/unicode_word_chars.hpp"
#include "zorvane/terminal_dwa/classify/vocab_partition_set.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::terminal_dwa {
namespace {

bool ascii_letter(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
bool ascii_word(uint8_t b) { return ascii_letter(b) || (b >= '0' && b <= '9') || b == '_'; }
bool structural_run_byte(uint8_t b) {
  return b == '\n' || b == ' ' || b == ',' || b == ':' || b == '{';
}
bool structural_byte(uint8_t b) {
  return b == '"' || b == ',' || b == ':' || b == '[' || b == ']' || b == '{' || b == '}';
}

// Code points of valid UTF-8 (the caller checked validity).
std::vector<uint32_t> decode(std::span<const uint8_t> s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const uint8_t b = s[i];
    uint32_t cp;
    size_t len;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if (b < 0xE0) {
      cp = b & 0x1F;
      len = 2;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      len = 3;
    } else {
      cp = b & 0x07;
      len = 4;
    }
    for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool valid_utf8(std::span<const uint8_t> s) {
  return util::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

bool any_ascii_word(std::span<const uint8_t> t) { return std::any_of(t.begin(), t.end(), ascii_word); }

}  // namespace

bool structural_boundary_lexical_partition_enabled() {
  static const bool on = [] {
    auto raw = util::switches::structural_boundary_lexical_partition();
    if (!raw) return true;
    std::string v(util::trim_ascii(*raw));
    for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return v.empty() || v == "1" || v == "true";
  }();
  return on;
}

bool is_json_literal_collision(std::span<const uint8_t> s) {
  if (s.empty()) return false;
  for (std::string_view word : {"true", "false", "null"}) {
    const size_t common = std::min(s.size(), word.size());
    if (!std::equal(s.begin(), s.begin() + common, word.begin())) continue;
    if (s.size() <= word.size()) return true;
    if (std::all_of(s.begin() + word.size(), s.end(),
                    [](uint8_t b) { return ascii_letter(b) || (b >= '0' && b <= '9'); })) {
      return true;
    }
  }
  return false;
}

PartitionIndex classify_nonalnum(std::span<const uint8_t> t) {
  const size_t len = t.size();
  if (len < 2) return 5;
  if (std::all_of(t.begin(), t.end(), [&](uint8_t b) { return b == t[0]; }) &&
      structural_run_byte(t[0])) {
    return len > 8 ? 6 : 5;
  }
  if (std::any_of(t.begin(), t.end(), structural_byte)) return 0;
  return len > 8 ? 6 : 5;
}

PartitionIndex fast_eval_char_type_regular_partition_with(std::span<const uint8_t> t,
                                                          bool structural) {
  const size_t len = t.size();
  if (len == 0) return 5;
  std::span<const uint8_t> body = t;
  if (t[0] == ' ') {
    if (structural) {
      if (is_json_literal_collision(t.subspan(1))) return 7;
      if (len == 2 && t[1] == '-') return 7;
    }
    body = t.subspan(1);
  } else {
    if (is_json_literal_collision(t)) return 2;
    if (structural && t[0] == '"' && len >= 2 && (ascii_letter(t[1]) || t[1] == '_')) return 8;
    if (structural && t[0] == '[' && is_json_literal_collision(t.subspan(1))) return 7;
  }
  if (body.empty()) return 5;
  if (body.size() == 1 && (body[0] == '+' || body[0] == '-')) return 1;
  if (std::all_of(body.begin(), body.end(), [](uint8_t b) { return b < 0x80; })) {
    if (std::all_of(body.begin(), body.end(), ascii_word)) {
      return std::any_of(body.begin(), body.end(),
                         [](uint8_t b) { return ascii_letter(b) || b == '_'; })
                 ? 2
                 : 3;
    }
    return any_ascii_word(t) ? 1 : classify_nonalnum(t);
  }
  if (!valid_utf8(body)) return any_ascii_word(t) ? 1 : classify_nonalnum(t);
  const std::vector<uint32_t> chars = decode(body);
  if (std::all_of(chars.begin(), chars.end(), is_unicode_word_char)) {
    const bool letters = std::any_of(chars.begin(), chars.end(), [](uint32_t c) {
      return c == '_' || is_unicode_alphabetic(c);
    });
    if (!letters) return 3;
    return std::any_of(body.begin(), body.end(),
                       [](uint8_t b) { return ascii_letter(b) || b == '_'; })
               ? 2
               : 4;
  }
  // `t` is the body or a space before it, so it is valid UTF-8 too.
  const std::vector<uint32_t> all = decode(t);
  return std::any_of(all.begin(), all.end(), is_unicode_word_char) ? 1 : classify_nonalnum(t);
}

PartitionIndex fast_eval_char_type_regular_partition(std::span<const uint8_t> token) {
  return fast_eval_char_type_regular_partition_with(token,
                                                    structural_boundary_lexical_partition_enabled());
}

PartitionIndex classify_vocab_char_type(const VocabPartitionSet& set,
                                        std::span<const uint8_t> token) {
  if (!set.from_environment()) return fast_eval_char_type_regular_partition(token);
  const std::optional<uint8_t> id = set.classify_by_rules(token);
  ZORVANE_ASSERT(id.has_value(), "regex vocabulary partitions are not exhaustive for token bytes [{}]",
                 fmt::join(token, ", "));
  return *id;
}

Result<PartitionIndex> classify_vocab_char_type(std::span<const uint8_t> token) {
  auto set = vocab_partition_set();
  if (!set) return std::unexpected(set.error());
  return classify_vocab_char_type(**set, token);
}

std::string vocab_partition_label(const VocabPartitionSet& set, PartitionIndex index) {
  const auto& languages = set.languages();
  if (set.from_environment()) {
    return fmt::format("rx{}:{}", index, index < languages.size() ? languages[index].name : "unknown");
  }
  return index < languages.size() ? languages[index].name : fmt::format("p{}", index);
}

Result<std::string> vocab_partition_label(PartitionIndex index) {
  auto set = vocab_partition_set();
  if (!set) return std::unexpected(set.error());
  return vocab_partition_label(**set, index);
}

}  // namespace zorvane::terminal_dwa
