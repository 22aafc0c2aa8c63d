#include "zorvane/glr/gss/terminals_disallowed.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zorvane/util/fx_hash.hpp"

namespace zorvane::glr {

using Pair = TerminalsDisallowed::Pair;

bool TerminalsDisallowed::TerminalSetRef::contains(uint32_t terminal) const {
  if (set_) return set_->count(terminal) != 0;
  for (size_t i = 0; i < run_len_; ++i) {
    if (run_[i].second == terminal) return true;
  }
  return false;
}

std::vector<uint32_t> TerminalsDisallowed::TerminalSetRef::terminals() const {
  if (set_) return {set_->begin(), set_->end()};
  std::vector<uint32_t> out;
  for (size_t i = 0; i < run_len_; ++i) out.push_back(run_[i].second);
  return out;
}

std::optional<TerminalsDisallowed::TerminalSetRef> TerminalsDisallowed::get(
    uint32_t state) const {
  TerminalSetRef ref;
  if (form_ == Form::kMany) {
    auto it = many_->find(state);
    if (it == many_->end()) return std::nullopt;
    ref.set_ = &it->second;
    return ref;
  }
  for (size_t i = 0; i < n_; ++i) {
    if (few_[i].first == state) {
      size_t j = i;
      while (j < n_ && few_[j].first == state) ++j;
      ref.run_ = &few_[i];
      ref.run_len_ = j - i;
      return ref;
    }
  }
  return std::nullopt;
}

size_t TerminalsDisallowed::len() const {
  if (form_ == Form::kMany) return many_->size();
  if (n_ == 0) return 0;
  size_t n = 1;
  for (size_t i = 1; i < n_; ++i) n += few_[i].first != few_[i - 1].first;
  return n;
}

std::vector<std::pair<uint32_t, TerminalsDisallowed::TerminalSetRef>>
TerminalsDisallowed::iter() const {
  std::vector<std::pair<uint32_t, TerminalSetRef>> out;
  if (form_ == Form::kMany) {
    for (const auto& [s, set] : *many_) {
      TerminalSetRef r;
      r.set_ = &set;
      out.emplace_back(s, r);
    }
    return out;
  }
  size_t i = 0;
  while (i < n_) {
    size_t j = i;
    while (j < n_ && few_[j].first == few_[i].first) ++j;
    TerminalSetRef r;
    r.run_ = &few_[i];
    r.run_len_ = j - i;
    out.emplace_back(few_[i].first, r);
    i = j;
  }
  return out;
}

std::vector<Pair> TerminalsDisallowed::pairs() const {
  if (form_ != Form::kMany) return {few_.begin(), few_.begin() + n_};
  std::vector<Pair> out;
  for (const auto& [s, set] : *many_) {
    for (uint32_t t : set) out.emplace_back(s, t);
  }
  return out;
}

TerminalsDisallowed TerminalsDisallowed::from_inline_pairs(std::vector<Pair> pairs) {
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  TerminalsDisallowed out;
  if (pairs.empty()) return out;
  if (pairs.size() > kInline) {
    Map map;
    for (auto [s, t] : pairs) map[s].insert(t);
    return from_map(std::move(map));
  }
  out.form_ = pairs.size() == 1 ? Form::kOne : Form::kFew;
  out.n_ = static_cast<uint8_t>(pairs.size());
  std::copy(pairs.begin(), pairs.end(), out.few_.begin());
  return out;
}

TerminalsDisallowed TerminalsDisallowed::from_map(Map map) {
  size_t total = 0;
  for (const auto& [s, set] : map) total += set.size();
  if (total >= 5) {
    TerminalsDisallowed out;
    out.form_ = Form::kMany;
    out.many_ = std::make_shared<const Map>(std::move(map));
    return out;
  }
  std::vector<Pair> pairs;
  for (const auto& [s, set] : map) {
    for (uint32_t t : set) pairs.emplace_back(s, t);
  }
  return from_inline_pairs(std::move(pairs));
}

TerminalsDisallowed::Map TerminalsDisallowed::to_map() const {
  if (form_ == Form::kMany) return *many_;
  Map map;
  for (size_t i = 0; i < n_; ++i) map[few_[i].first].insert(few_[i].second);
  return map;
}

std::optional<TerminalsDisallowed> TerminalsDisallowed::try_with_insert_inline(
    uint32_t state, uint32_t terminal) const {
  if (form_ == Form::kMany) return std::nullopt;
  std::vector<Pair> scratch(few_.begin(), few_.begin() + n_);
  Pair p{state, terminal};
  auto it = std::lower_bound(scratch.begin(), scratch.end(), p);
  if (it != scratch.end() && *it == p) return *this;
  if (scratch.size() >= kInline) return std::nullopt;
  scratch.insert(it, p);
  return from_inline_pairs(std::move(scratch));
}

TerminalsDisallowed TerminalsDisallowed::with_insert(uint32_t state, uint32_t terminal) const {
  if (auto r = try_with_insert_inline(state, terminal)) return *r;
  Map map = to_map();
  map[state].insert(terminal);
  return from_map(std::move(map));
}

std::optional<TerminalsDisallowed> TerminalsDisallowed::try_merge_inline(
    const TerminalsDisallowed& other) const {
  if (form_ == Form::kMany || other.form_ == Form::kMany) return std::nullopt;
  std::vector<Pair> scratch(few_.begin(), few_.begin() + n_);
  for (size_t i = 0; i < other.n_; ++i) {
    auto it = std::lower_bound(scratch.begin(), scratch.end(), other.few_[i]);
    if (it != scratch.end() && *it == other.few_[i]) continue;
    if (scratch.size() >= kInline) return std::nullopt;
    scratch.insert(it, other.few_[i]);
  }
  return from_inline_pairs(std::move(scratch));
}

std::optional<TerminalsDisallowed> TerminalsDisallowed::try_remap_single_state_inline(
    uint32_t source, const std::vector<uint32_t>& targets) const {
  if (form_ == Form::kMany) return std::nullopt;
  std::vector<uint32_t> terms;
  for (size_t i = 0; i < n_; ++i) {
    if (few_[i].first == source) terms.push_back(few_[i].second);
  }
  if (targets.empty() || terms.empty()) return TerminalsDisallowed{};
  std::vector<Pair> scratch;
  for (uint32_t target : targets) {
    for (uint32_t t : terms) {
      Pair p{target, t};
      auto it = std::lower_bound(scratch.begin(), scratch.end(), p);
      if (it != scratch.end() && *it == p) continue;
      if (scratch.size() >= kInline) return std::nullopt;
      scratch.insert(it, p);
    }
  }
  return from_inline_pairs(std::move(scratch));
}

bool TerminalsDisallowed::is_subset_of(const TerminalsDisallowed& other) const {
  if (form_ == Form::kEmpty) return true;
  if (shares_map_with(other)) return true;
  for (const auto& [state, ref] : iter()) {
    auto theirs = other.get(state);
    if (!theirs) return false;
    for (uint32_t t : ref.terminals()) {
      if (!theirs->contains(t)) return false;
    }
  }
  return true;
}

TerminalsDisallowed TerminalsDisallowed::merge(const TerminalsDisallowed& other) const {
  if (is_subset_of(other)) return other;
  if (other.is_subset_of(*this)) return *this;
  if (auto r = try_merge_inline(other)) return *r;
  Map map = to_map();
  for (const auto& [state, ref] : other.iter()) {
    for (uint32_t t : ref.terminals()) map[state].insert(t);
  }
  return from_map(std::move(map));
}

bool TerminalsDisallowed::operator==(const TerminalsDisallowed& other) const {
  if (shares_map_with(other)) return true;
  // Canonical forms: equal sets have equal forms and, inline, equal pairs.
  if (form_ != other.form_) return false;
  if (form_ != Form::kMany) {
    return n_ == other.n_ && std::equal(few_.begin(), few_.begin() + n_, other.few_.begin());
  }
  return *many_ == *other.many_;
}

size_t TerminalsDisallowed::hash() const {
  util::FxHasher h;
  for (const auto& [state, ref] : iter()) {
    h.add(state);
    auto terms = ref.terminals();
    for (uint32_t t : terms) h.add(t);
    h.add(static_cast<uint64_t>(terms.size()));
  }
  h.add(static_cast<uint64_t>(len()));
  return static_cast<size_t>(h.finish());
}

std::string TerminalsDisallowed::debug_string() const {
  switch (form_) {
    case Form::kEmpty:
      return "TerminalsDisallowed(Empty)";
    case Form::kOne:
      return fmt::format("TerminalsDisallowed(One {{ state: {}, terminal: {} }})", few_[0].first,
                         few_[0].second);
    case Form::kFew: {
      std::string s = "TerminalsDisallowed(Few([";
      for (size_t i = 0; i < n_; ++i) {
        if (i) s += ", ";
        s += fmt::format("({}, {})", few_[i].first, few_[i].second);
      }
      return s + "]))";
    }
    case Form::kMany: {
      std::string s = "TerminalsDisallowed(Many({";
      bool first = true;
      for (const auto& [st, set] : *many_) {
        if (!first) s += ", ";
        first = false;
        s += fmt::format("{}: {{", st);
        bool f2 = true;
        for (uint32_t t : set) {
          if (!f2) s += ", ";
          f2 = false;
          s += fmt::format("{}", t);
        }
        s += "}";
      }
      return s + "}))";
    }
  }
  return {};
}

}  // namespace zorvane::glr
