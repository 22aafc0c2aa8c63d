// Test helpers: rules written as text, and a bounded enumerator of the
// strings a rule list derives.
//
// Text form: rules separated by ';' or newlines, "LHS -> alt | alt". An
// uppercase letter is a nonterminal whose id is its position in `order`
// (default "SABCDEFGHIJKLMNOPQRTUVWXYZ", so S is 0); "N<digits>" is an
// explicit nonterminal id; a lowercase letter is terminal (letter - 'a');
// "$" is the end-of-input terminal; an empty alternative is the empty rule.
#pragma once

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/glr/analysis/rule_symbols.hpp"

namespace zorvane::glr::testing {

inline constexpr std::string_view kDefaultOrder = "SABCDEFGHIJKLMNOPQRTUVWXYZ";

inline std::vector<Symbol> parse_symbols(std::string_view text, std::string_view order) {
  std::vector<Symbol> out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == 'N' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      size_t j = i + 1;
      uint32_t id = 0;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
        id = id * 10 + static_cast<uint32_t>(text[j] - '0');
        ++j;
      }
      out.push_back(nonterminal_symbol(id));
      i = j;
    } else if (std::isupper(static_cast<unsigned char>(c))) {
      out.push_back(nonterminal_symbol(static_cast<uint32_t>(order.find(c))));
      ++i;
    } else if (c == '$') {
      out.push_back(terminal_symbol(kEndOfInputTerminal));
      ++i;
    } else {
      out.push_back(terminal_symbol(static_cast<uint32_t>(c - 'a')));
      ++i;
    }
  }
  return out;
}

inline std::vector<Rule> parse_rules(std::string_view text,
                                     std::string_view order = kDefaultOrder) {
  std::vector<Rule> rules;
  std::string src(text);
  for (char& c : src) {
    if (c == '\n') c = ';';
  }
  std::stringstream all(src);
  std::string line;
  while (std::getline(all, line, ';')) {
    const size_t arrow = line.find("->");
    if (arrow == std::string::npos) continue;
    const auto lhs = parse_symbols(std::string_view(line).substr(0, arrow), order);
    std::string body = line.substr(arrow + 2);
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
    body.push_back(' ');  // so a trailing '|' still yields its empty alternative
    std::stringstream alts(body);
    std::string alt;
    bool any = false;
    while (std::getline(alts, alt, '|')) {
      rules.push_back(Rule{lhs.at(0).id, parse_symbols(alt, order)});
      any = true;
    }
    if (!any) rules.push_back(Rule{lhs.at(0).id, {}});
  }
  return rules;
}

// Every string of at most `max_len` terminals that `start` derives, each
// terminal as the char 'a' + id. A bottom-up fixed point, so left
// recursion and cycles are fine.
inline std::set<std::string> enumerate_strings(const std::vector<Rule>& rules, uint32_t start,
                                               size_t max_len) {
  std::map<uint32_t, std::set<std::string>> lang;
  bool changed = true;
  while (changed) {
    changed = false;
    for (const Rule& r : rules) {
      std::set<std::string> acc{""};
      for (const Symbol& s : r.rhs) {
        std::set<std::string> next;
        if (!is_nonterminal(s)) {
          for (const auto& a : acc) {
            if (a.size() < max_len) next.insert(a + static_cast<char>('a' + s.id));
          }
        } else {
          const auto& sub = lang[s.id];
          for (const auto& a : acc) {
            for (const auto& b : sub) {
              if (a.size() + b.size() <= max_len) next.insert(a + b);
            }
          }
        }
        acc = std::move(next);
        if (acc.empty()) break;
      }
      auto& target = lang[r.lhs];
      for (auto& a : acc) changed = target.insert(a).second || changed;
    }
  }
  return lang[start];
}

inline std::string show(const std::vector<Rule>& rules) { return debug_rules(rules); }

}  // namespace zorvane::glr::testing
