#include "zorvane/terminal_dwa/classify/finite_literals.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/vocab_classification_cache.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::classify {

namespace {

constexpr uint64_t kMaxLeaves = 256;
constexpr uint64_t kMaxBytes = 16384;
constexpr size_t kMaxList = 256;
constexpr uint16_t kNoChild = 0xFFFF;
constexpr size_t kMaxTrieNodes = 65535;

void sort_unique(LiteralList& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

bool compile_profile_enabled() {
  return util::switches::profile_compile() || util::switches::profile_compile_summary();
}

// A literal trie of 256-entry u16 child tables; node 0 is the root.
struct LiteralTrie {
  std::vector<std::array<uint16_t, 256>> children;
  LiteralTrie() { add_node(); }
  void add_node() {
    children.emplace_back();
    children.back().fill(kNoChild);
  }
  // The child on `b`, created when missing; absent when the trie is full.
  std::optional<uint16_t> child_or_add(uint16_t v, uint8_t b) {
    if (children[v][b] != kNoChild) return children[v][b];
    if (children.size() >= kMaxTrieNodes) return std::nullopt;
    const auto id = static_cast<uint16_t>(children.size());
    add_node();
    children[v][b] = id;
    return id;
  }
  uint16_t child(uint16_t v, uint8_t b) const { return children[v][b]; }
  size_t size() const { return children.size(); }
};

std::optional<std::vector<LiteralList>> literal_lists(const std::vector<uint32_t>& terms,
                                                      const lexer::Tokenizer& tok) {
  const auto& exprs = tok.exprs();
  std::vector<LiteralList> out;
  for (uint32_t t : terms) {
    if (exprs == nullptr || t >= exprs->size()) return std::nullopt;
    auto list = collect_finite_literal_strings((*exprs)[t]);
    if (!list) return std::nullopt;
    out.push_back(std::move(*list));
  }
  return out;
}

// follow[j]: the mask of k such that terms[k] may follow terms[j].
std::vector<uint64_t> follower_masks(const std::vector<uint32_t>& terms, const DisallowedFollowMap* disallowed) {
  std::vector<uint64_t> follow(terms.size(), 0);
  for (size_t j = 0; j < terms.size(); ++j) {
    for (size_t k = 0; k < terms.size(); ++k) {
      if (follow_allowed(disallowed, terms[j], terms[k])) follow[j] |= uint64_t{1} << k;
    }
  }
  return follow;
}

}  // namespace

bool collect_finite_literal_strings_walk(LiteralList& out, const lexer::Expr& expr, uint64_t& leaves,
                                         uint64_t& bytes) {
  using E = lexer::Expr;
  switch (expr.kind()) {
    case lexer::ExprKind::U8Seq: {
      const auto& seq = expr.as<E::U8SeqNode>()->bytes;
      ++leaves;
      bytes += seq.size();
      if (leaves > kMaxLeaves || bytes > kMaxBytes) return false;
      out = {seq};
      return true;
    }
    case lexer::ExprKind::Epsilon:
      ++leaves;
      if (leaves > kMaxLeaves || bytes > kMaxBytes) return false;
      out = {{}};
      return true;
    case lexer::ExprKind::Shared:
      return collect_finite_literal_strings_walk(out, *expr.as<E::SharedNode>()->expr, leaves, bytes);
    case lexer::ExprKind::Seq: {
      LiteralList acc{{}};
      for (const auto& item : expr.as<E::SeqNode>()->items) {
        LiteralList part;
        if (!collect_finite_literal_strings_walk(part, item, leaves, bytes)) return false;
        // Checked before building: the product of list sizes must stay small.
        if (part.size() != 0 && acc.size() > kMaxList / part.size()) return false;
        LiteralList next;
        next.reserve(acc.size() * part.size());
        for (const auto& a : acc) {
          for (const auto& b : part) {
            auto s = a;
            s.insert(s.end(), b.begin(), b.end());
            next.push_back(std::move(s));
          }
        }
        acc = std::move(next);
      }
      sort_unique(acc);
      out = std::move(acc);
      return true;
    }
    case lexer::ExprKind::Choice: {
      LiteralList acc;
      for (const auto& item : expr.as<E::ChoiceNode>()->items) {
        LiteralList part;
        if (!collect_finite_literal_strings_walk(part, item, leaves, bytes)) return false;
        acc.insert(acc.end(), part.begin(), part.end());
        if (acc.size() > kMaxList) return false;
      }
      sort_unique(acc);
      out = std::move(acc);
      return true;
    }
    default:
      return false;
  }
}

std::optional<LiteralList> collect_finite_literal_strings(const lexer::Expr& expr) {
  LiteralList out;
  uint64_t leaves = 0, bytes = 0;
  if (!collect_finite_literal_strings_walk(out, expr, leaves, bytes)) return std::nullopt;
  sort_unique(out);
  if (out.empty() || out.front().empty()) return std::nullopt;  // sorted: the empty string comes first
  return out;
}

std::optional<ExactTerminalPathTwoPlus> exact_terminal_path_two_plus_finite_literals(
    const lexer::BitSet& heuristic, const lexer::Tokenizer& tok, const vocab::Vocab& vocab,
    const DisallowedFollowMap* disallowed, uint32_t t_count) {
  std::vector<uint32_t> terms;
  for (uint64_t t : heuristic.iter()) terms.push_back(static_cast<uint32_t>(t));
  const size_t n = terms.size();
  if (n == 0 || n > 64) return std::nullopt;
  auto lists = literal_lists(terms, tok);
  if (!lists) return std::nullopt;

  // Trie A over whole literals (end, then sub and desc); trie B over every
  // non-empty suffix (send).
  LiteralTrie a, b;
  std::vector<uint64_t> end(1, 0), send(1, 0);
  for (size_t j = 0; j < n; ++j) {
    for (const auto& lit : (*lists)[j]) {
      uint16_t v = 0;
      for (uint8_t x : lit) {
        auto c = a.child_or_add(v, x);
        if (!c) return std::nullopt;
        v = *c;
        if (end.size() < a.size()) end.resize(a.size(), 0);
      }
      end[v] |= uint64_t{1} << j;
    }
  }
  for (size_t j = 0; j < n; ++j) {
    for (const auto& lit : (*lists)[j]) {
      for (size_t start = 0; start < lit.size(); ++start) {
        uint16_t v = 0;
        for (size_t i = start; i < lit.size(); ++i) {
          auto c = b.child_or_add(v, lit[i]);
          if (!c) return std::nullopt;
          v = *c;
          if (send.size() < b.size()) send.resize(b.size(), 0);
        }
        send[v] |= uint64_t{1} << j;
      }
    }
  }
  std::vector<uint64_t> sub(a.size(), 0), desc(a.size(), 0);
  for (size_t v = a.size(); v-- > 0;) {
    for (uint16_t c : a.children[v]) {
      if (c != kNoChild) desc[v] |= sub[c];
    }
    sub[v] = end[v] | desc[v];
  }
  const auto follow = follower_masks(terms, disallowed);

  std::array<lexer::U8Set, 256> pairs{};
  for (size_t j = 0; j < n; ++j) {
    if (follow[j] == 0) continue;
    for (const auto& la : (*lists)[j]) {
      for (uint64_t f = follow[j]; f != 0; f &= f - 1) {
        for (const auto& lb : (*lists)[std::countr_zero(f)]) pairs[la.back()].insert(lb.front());
      }
    }
  }
  const auto candidates = vocab_tokens_with_adjacent_pairs(vocab, pairs);
  const auto start = std::chrono::steady_clock::now();
  auto result = ExactTerminalPathTwoPlus::empty(t_count);
  const uint64_t all = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  uint64_t found = 0;
  size_t prefix_matches = 0;
  std::vector<std::pair<uint16_t, uint64_t>> active, next;
  auto add_entry = [](std::vector<std::pair<uint16_t, uint64_t>>& list, uint16_t v, uint64_t m) {
    for (auto& e : list) {
      if (e.first == v) {
        e.second |= m;
        return;
      }
    }
    list.push_back({v, m});
  };
  for (uint32_t id : candidates) {
    if (found == all) break;
    const auto bytes = vocab.get(id);
    ZORVANE_ASSERT(bytes.has_value(), "prepared adjacent-pair index returned a token absent from its vocabulary");
    const size_t len = bytes->size();
    if (len < 2) continue;
    const uint8_t* tb = bytes->data();
    active.clear();
    uint16_t cursor = 0;
    bool cursor_alive = true;
    for (size_t p = 1; p < len && found != all; ++p) {
      const uint8_t x = tb[p - 1];
      uint64_t c_mask = 0;
      if (cursor_alive) {
        const uint16_t ch = b.child(cursor, x);
        if (ch == kNoChild) {
          cursor_alive = false;
        } else {
          cursor = ch;
          c_mask = send[ch];
        }
      }
      next.clear();
      for (const auto& [v, m] : active) {
        const uint16_t ch = a.child(v, x);
        if (ch == kNoChild) continue;
        c_mask |= m & end[ch];
        if ((m & desc[ch]) != 0) add_entry(next, ch, m & desc[ch]);
      }
      if (c_mask != 0) {
        ++prefix_matches;
        uint64_t f_mask = 0;
        uint16_t v = 0;
        bool consumed = true;
        for (size_t i = p; i < len; ++i) {
          const uint16_t ch = a.child(v, tb[i]);
          if (ch == kNoChild) {
            consumed = false;
            break;
          }
          v = ch;
          f_mask |= end[v];
        }
        if (consumed) f_mask |= sub[v];
        uint64_t g = 0;
        for (uint64_t cm = c_mask; cm != 0; cm &= cm - 1) {
          const size_t j = std::countr_zero(cm);
          const uint64_t av = f_mask & follow[j];
          if (av == 0) continue;
          found |= (uint64_t{1} << j) | av;
          g |= av;
          result.record_witness(id, tb, len, p, terms[j], terms[std::countr_zero(av)]);
        }
        if (g != 0) add_entry(next, 0, g);
      }
      std::swap(active, next);
    }
  }
  for (uint64_t f = found; f != 0; f &= f - 1) result.two_plus.set(terms[std::countr_zero(f)]);
  if (compile_profile_enabled()) {
    util::ProfileLine("terminal_path_finite_literals")
        .kv("tokens", vocab.entries().size())
        .kv("candidate_tokens", candidates.size())
        .kv("candidates", n)
        .kv("trie_nodes", b.size())
        .kv("checked_prefix_matches", prefix_matches)
        .kv("two_plus", result.two_plus.count_ones())
        .ms("total_ms", util::elapsed_ms(start))
        .emit();
  }
  return result;
}

bool finite_follower_empty_certificate(const lexer::BitSet& heuristic, const lexer::Tokenizer& tok,
                                       const vocab::Vocab& vocab, const DisallowedFollowMap* disallowed,
                                       const SharedClassifyBytesets& bs, uint32_t) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint32_t> terms;
  for (uint64_t t : heuristic.iter()) terms.push_back(static_cast<uint32_t>(t));
  const size_t n = terms.size();
  if (n == 0 || n > 64) return false;
  const auto index = vocab_adjacent_pair_index(vocab);
  std::vector<uint64_t> pair_masks(65536, 0);
  uint64_t followers = 0;
  for (uint32_t i : terms) {
    for (size_t j = 0; j < n; ++j) {
      if (!follow_allowed(disallowed, i, terms[j])) continue;
      for (uint8_t x : bs.last_bytes[i]) {
        for (uint8_t y : bs.first_bytes[terms[j]]) {
          const size_t c = size_t{x} * 256 + y;
          if (index->pair_offsets[c + 1] > index->pair_offsets[c]) {
            pair_masks[c] |= uint64_t{1} << j;
            followers |= uint64_t{1} << j;
          }
        }
      }
    }
  }
  if (followers == 0) return true;
  std::vector<LiteralList> lists(n);
  const auto& exprs = tok.exprs();
  for (uint64_t f = followers; f != 0; f &= f - 1) {
    const size_t j = std::countr_zero(f);
    if (exprs == nullptr || terms[j] >= exprs->size()) return false;
    auto list = collect_finite_literal_strings((*exprs)[terms[j]]);
    if (!list) return false;
    lists[j] = std::move(*list);
  }
  size_t splits = 0, literal_pairs = 0;
  bool certified = true;
  for (size_t c = 0; c < 65536 && certified; ++c) {
    if (pair_masks[c] == 0) continue;
    for (uint32_t e = index->pair_offsets[c]; e < index->pair_offsets[c + 1] && certified; ++e) {
      ++splits;
      const size_t ti = index->entries[e] >> 32;
      const size_t q = index->entries[e] & 0xFFFFFFFFu;
      const auto bytes = vocab.get(index->token_ids[ti]);
      if (!bytes) {
        certified = false;
        break;
      }
      const uint8_t* rest = bytes->data() + q + 1;
      const size_t rest_len = bytes->size() - q - 1;
      for (uint64_t m = pair_masks[c]; m != 0 && certified; m &= m - 1) {
        for (const auto& lit : lists[std::countr_zero(m)]) {
          ++literal_pairs;
          const size_t k = std::min(rest_len, lit.size());
          if (std::equal(rest, rest + k, lit.begin())) {
            certified = false;
            break;
          }
        }
      }
    }
  }
  if (compile_profile_enabled()) {
    util::ProfileLine("terminal_path_finite_follower_empty")
        .kv("candidates", n)
        .kv("followers", std::popcount(followers))
        .kv("checked_splits", splits)
        .kv("checked_literal_pairs", literal_pairs)
        .kv("certified", certified ? "true" : "false")
        .ms("ms", util::elapsed_ms(start))
        .emit();
  }
  return certified;
}

}  // namespace zorvane::terminal_dwa::classify
