#include "zorvane/terminal_dwa/state_reduction/switch_readers.hpp"

#include <cctype>

#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

template <class Fn>
bool any_piece(std::string_view value, Fn&& fn) {
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view piece = trim(value.substr(0, comma));
    if (!piece.empty() && fn(piece)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

bool lenient_word_on(std::string_view value) {
  const std::string_view t = trim(value);
  if (t.empty() || t == "0") return false;
  if (t.size() != 5) return true;
  std::string lower(t);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower != "false";
}

bool branch_filter_selects(const std::optional<std::string>& filter, std::string_view branch_name) {
  if (!filter) return true;
  return any_piece(*filter, [&](std::string_view piece) { return branch_name.find(piece) != std::string_view::npos; });
}

bool label_filter_selects(const std::optional<std::string>& filter, std::string_view label) {
  if (!filter) return true;
  return any_piece(*filter, [&](std::string_view piece) { return piece == label; });
}

bool compile_profile_enabled() {
  return util::switches::profile_compile() || util::switches::profile_compile_summary();
}

}  // namespace zorvane::terminal_dwa
