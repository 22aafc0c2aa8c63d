#include "zorvane/compiler/static_road/possible_match_mode.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "zorvane/util/switches.hpp"

namespace zorvane::compiler::static_road {

namespace {

struct Spelling {
  std::string_view word;
  DwaPossibleMatchesMode mode;
};

using M = DwaPossibleMatchesMode;
constexpr std::array kSpellings{
    Spelling{"term_compact", M::TermPmCompact},
    Spelling{"term_pm_compact", M::TermPmCompact},
    Spelling{"terminal_compact", M::TermPmCompact},
    Spelling{"terminal_pm_compact", M::TermPmCompact},
    Spelling{"term_pm_reconcile_compact", M::TermPmCompact},
    Spelling{"terminal_pm_reconcile_compact", M::TermPmCompact},
    Spelling{"preparser", M::PreparserCompact},
    Spelling{"pre_parser", M::PreparserCompact},
    Spelling{"preparser_compact", M::PreparserCompact},
    Spelling{"pre_parser_compact", M::PreparserCompact},
    Spelling{"parser_build_compact", M::PreparserCompact},
    Spelling{"terminal_preparser_compact", M::PreparserCompact},
    Spelling{"parser_compact", M::TermParserCompact},
    Spelling{"term_parser_compact", M::TermParserCompact},
    Spelling{"terminal_parser_compact", M::TermParserCompact},
    Spelling{"term_pm_reconcile_parser_pm_compact", M::TermParserCompact},
    Spelling{"terminal_pm_reconcile_parser_pm_compact", M::TermParserCompact},
    Spelling{"1", M::TermAndParserCompact},
    Spelling{"on", M::TermAndParserCompact},
    Spelling{"yes", M::TermAndParserCompact},
    Spelling{"true", M::TermAndParserCompact},
    Spelling{"both", M::TermAndParserCompact},
    Spelling{"term_and_parser_compact", M::TermAndParserCompact},
    Spelling{"terminal_and_parser_compact", M::TermAndParserCompact},
    Spelling{"term_pm_compact_parser_pm_compact", M::TermAndParserCompact},
    Spelling{"terminal_pm_compact_parser_pm_compact", M::TermAndParserCompact},
    Spelling{"parser", M::ParserPmReconcile},
    Spelling{"only", M::ParserPmReconcile},
    Spelling{"replace", M::ParserPmReconcile},
    Spelling{"parser_only", M::ParserPmReconcile},
    Spelling{"parser_pm_reconcile", M::ParserPmReconcile},
    Spelling{"parser_pm_compact", M::ParserPmCompact},
    Spelling{"parser_reconcile_compact", M::ParserPmCompact},
    Spelling{"parser_pm_reconcile_compact", M::ParserPmCompact},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

DwaPossibleMatchesMode parse_dwa_possible_matches_mode(std::optional<std::string_view> raw) {
  if (!raw) return M::ParserPmReconcile;
  std::string_view v = *raw;
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  std::string lower(v);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  for (const Spelling& s : kSpellings) {
    if (s.word == lower) return s.mode;
  }
  // "term", "terminal", "0", "off", the empty value and every unknown word.
  return M::TermPmReconcile;
}

DwaPossibleMatchesMode dwa_possible_matches_mode() {
  if (auto v = util::switches::dwa_pm_mode()) return parse_dwa_possible_matches_mode(*v);
  if (auto v = util::switches::parser_dwa_pm_compaction()) return parse_dwa_possible_matches_mode(*v);
  return M::ParserPmReconcile;
}

}  // namespace zorvane::compiler::static_road
