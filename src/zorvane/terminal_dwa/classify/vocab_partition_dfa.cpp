#include "zorvane/terminal_dwa/classify/vocab_partition_dfa.hpp"

#include <fmt/format.h>

#include <deque>
#include <limits>

#include "zorvane/regex/derivative.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::terminal_dwa {

namespace {

Result<VocabPartitionDfa> compile_parsed(std::string_view label,
                                         std::expected<regex::RegexExpr, std::string> parsed,
                                         const char* parse_template) {
  if (!parsed) {
    return std::unexpected(
        Error::compilation(fmt::format(fmt::runtime(parse_template), label, parsed.error())));
  }
  auto lazy = regex::LazyDfa::compile(*parsed, kVocabPartitionRegexWorkLimit);
  if (!lazy) {
    return std::unexpected(Error::compilation(
        fmt::format("failed to compile partition regex {}: {}", label, lazy.error())));
  }
  return VocabPartitionDfa::compile_regex(label, *lazy);
}

}  // namespace

Result<VocabPartitionDfa> VocabPartitionDfa::compile_byte_regex(std::string_view label,
                                                                std::string_view text) {
  return compile_parsed(
      label, regex::parse_regex_expr(text, regex::ParseOptions{.unicode = false},
                                     regex::Anchoring::Full),
      "invalid partition regex {}: {}");
}

Result<VocabPartitionDfa> VocabPartitionDfa::compile_utf8_regex(std::string_view label,
                                                                std::string_view text) {
  return compile_parsed(
      label, regex::parse_regex_expr(text, regex::ParseOptions{}, regex::Anchoring::Full),
      "invalid UTF-8 slice regex {}: {}");
}

Result<VocabPartitionDfa> VocabPartitionDfa::compile_regex(std::string_view label,
                                                           regex::LazyDfa& lazy) {
  const size_t a = lazy.alphabet_size();
  if (a == 0 || a > 256) {
    return std::unexpected(Error::compilation(
        fmt::format("partition regex {} has invalid alphabet size {}", label, a)));
  }
  VocabPartitionDfa dfa;
  dfa.byte_to_class = lazy.byte_to_class();
  dfa.class_count = a;
  std::vector<int> representative(a, -1);
  for (int b = 255; b >= 0; --b) representative[dfa.byte_to_class[b]] = b;
  for (size_t c = 0; c < a; ++c) {
    if (representative[c] < 0) {
      return std::unexpected(Error::compilation(
          fmt::format("partition regex {} has empty byte class {}", label, c)));
    }
  }

  // Library state id -> our number (discovery order).
  constexpr uint32_t kUnnumbered = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> number;
  std::vector<regex::LazyDfa::StateId> order;
  auto number_of = [&](regex::LazyDfa::StateId id) {
    if (id >= number.size()) number.resize(id + 1, kUnnumbered);
    if (number[id] == kUnnumbered) {
      number[id] = static_cast<uint32_t>(order.size());
      order.push_back(id);
    }
    return number[id];
  };
  number_of(lazy.initial_state());
  for (size_t s = 0; s < order.size(); ++s) {
    const regex::LazyDfa::StateId id = order[s];
    dfa.accepting.push_back(lazy.is_accepting(id));
    for (size_t c = 0; c < a; ++c) {
      auto next = lazy.successor(id, static_cast<uint8_t>(representative[c]));
      if (!next) {
        return std::unexpected(Error::compilation(
            fmt::format("failed to compile partition regex {}: {}", label, next.error())));
      }
      dfa.transitions.push_back(number_of(*next));
    }
    if (order.size() > kVocabPartitionDfaMaxStates) {
      return std::unexpected(Error::compilation(
          fmt::format("partition regex {} expanded beyond 65536 DFA states", label)));
    }
  }

  // Backward reachability from the accepting states over reversed edges.
  const size_t n = order.size();
  std::vector<uint32_t> pred_offsets(n + 1, 0);
  for (uint32_t t : dfa.transitions) ++pred_offsets[t + 1];
  for (size_t i = 0; i < n; ++i) pred_offsets[i + 1] += pred_offsets[i];
  std::vector<uint32_t> preds(dfa.transitions.size());
  std::vector<uint32_t> fill(pred_offsets.begin(), pred_offsets.end() - 1);
  for (size_t i = 0; i < dfa.transitions.size(); ++i) {
    preds[fill[dfa.transitions[i]]++] = static_cast<uint32_t>(i / a);
  }
  dfa.can_reach_accepting = dfa.accepting;
  std::deque<uint32_t> queue;
  for (size_t s = 0; s < n; ++s) {
    if (dfa.accepting[s]) queue.push_back(static_cast<uint32_t>(s));
  }
  while (!queue.empty()) {
    uint32_t s = queue.front();
    queue.pop_front();
    for (uint32_t k = pred_offsets[s]; k < pred_offsets[s + 1]; ++k) {
      uint32_t p = preds[k];
      if (!dfa.can_reach_accepting[p]) {
        dfa.can_reach_accepting[p] = true;
        queue.push_back(p);
      }
    }
  }
  return dfa;
}

bool VocabPartitionDfa::has_finite_language() const {
  const size_t n = state_count();
  if (n == 0 || can_reach_accepting.empty() || !can_reach_accepting[0]) return true;
  if (class_count == 0) return true;
  auto live = [&](uint32_t t) { return t < can_reach_accepting.size() && can_reach_accepting[t]; };
  std::vector<bool> useful(n, false);
  std::vector<uint32_t> stack{0};
  useful[0] = true;
  while (!stack.empty()) {
    uint32_t s = stack.back();
    stack.pop_back();
    for (size_t c = 0; c < class_count; ++c) {
      uint32_t t = transitions[s * class_count + c];
      if (live(t) && !useful[t]) {
        useful[t] = true;
        stack.push_back(t);
      }
    }
  }
  std::vector<uint32_t> indegree(n, 0);
  for (size_t s = 0; s < n; ++s) {
    if (!useful[s]) continue;
    for (size_t c = 0; c < class_count; ++c) {
      uint32_t t = transitions[s * class_count + c];
      if (live(t) && useful[t] && indegree[t] != std::numeric_limits<uint32_t>::max()) {
        ++indegree[t];
      }
    }
  }
  std::deque<uint32_t> queue;
  size_t useful_count = 0;
  for (size_t s = 0; s < n; ++s) {
    if (!useful[s]) continue;
    ++useful_count;
    if (indegree[s] == 0) queue.push_back(static_cast<uint32_t>(s));
  }
  size_t taken = 0;
  while (!queue.empty()) {
    uint32_t s = queue.front();
    queue.pop_front();
    ++taken;
    for (size_t c = 0; c < class_count; ++c) {
      uint32_t t = transitions[s * class_count + c];
      if (live(t) && useful[t] && --indegree[t] == 0) queue.push_back(t);
    }
  }
  return taken == useful_count;
}

bool VocabPartitionDfa::matches(std::span<const uint8_t> bytes) const {
  if (state_count() == 0) return false;
  uint64_t state = 0;
  // Compiled and read DFAs are complete, but a hand-built one may point
  // past its states for "no transition": stop there instead of reading on.
  for (uint8_t b : bytes) {
    state = transitions[state * class_count + byte_to_class[b]];
    if (state >= accepting.size()) return false;
  }
  return accepting[state];
}

bool VocabPartitionDfa::matches(std::string_view text) const {
  return matches(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                          text.size()));
}

std::vector<LiveSuccessor> VocabPartitionDfa::live_successors(
    uint32_t state, std::span<const uint8_t> bytes) const {
  std::vector<LiveSuccessor> out;
  if (state >= state_count()) return out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint32_t t = transitions[state * class_count + byte_to_class[bytes[i]]];
    if (t < can_reach_accepting.size() && can_reach_accepting[t]) {
      out.push_back({i, t, t < accepting.size() && accepting[t]});
    }
  }
  return out;
}

lexer::U8Set VocabPartitionDfa::first_bytes() const {
  lexer::U8Set set;
  if (state_count() == 0) return set;
  for (int b = 0; b < 256; ++b) {
    uint32_t t = transitions[byte_to_class[b]];
    if (t < can_reach_accepting.size() && can_reach_accepting[t]) set.insert(static_cast<uint8_t>(b));
  }
  return set;
}

std::string VocabPartitionDfa::debug() const {
  auto bools = [](const std::vector<bool>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += fmt::format("{}{}", i ? ", " : "", v[i]);
    return s + "]";
  };
  return fmt::format(
      "VocabPartitionDfa {{ byte_to_class: [{}], class_count: {}, transitions: [{}], "
      "accepting: {}, can_reach_accepting: {} }}",
      fmt::join(byte_to_class, ", "), class_count, fmt::join(transitions, ", "), bools(accepting),
      bools(can_reach_accepting));
}

void VocabPartitionDfa::write_record(std::vector<uint8_t>& out) const {
  util::RecordWriter w(out);
  w.bytes(byte_to_class);
  w.u64(class_count);
  w.len(transitions.size());
  for (uint32_t t : transitions) w.u32(t);
  w.len(accepting.size());
  for (bool b : accepting) w.boolean(b);
  w.len(can_reach_accepting.size());
  for (bool b : can_reach_accepting) w.boolean(b);
}

Result<VocabPartitionDfa> VocabPartitionDfa::read_record(std::span<const uint8_t> in) {
  auto read = util::read_record(in, [](util::RecordReader& r) -> Result<VocabPartitionDfa> {
    VocabPartitionDfa dfa;
    uint64_t classes = r.len();
    if (classes != 256) {
      return std::unexpected(
          Error::serialization(fmt::format("expected 256 byte classes, got {}", classes)));
    }
    auto raw = r.raw(256);
    std::copy(raw.begin(), raw.end(), dfa.byte_to_class.begin());
    dfa.class_count = r.u64();
    uint64_t n = r.len();
    dfa.transitions.reserve(util::RecordReader::reserve_hint(n, 4));
    for (uint64_t i = 0; i < n; ++i) dfa.transitions.push_back(r.u32());
    uint64_t m = r.len();
    for (uint64_t i = 0; i < m; ++i) dfa.accepting.push_back(r.boolean());
    uint64_t k = r.len();
    for (uint64_t i = 0; i < k; ++i) dfa.can_reach_accepting.push_back(r.boolean());
    return dfa;
  });
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(read->error());
  VocabPartitionDfa& dfa = **read;
  // Saved records are untrusted: every later step indexes rows by class and
  // state, so the shape is checked here instead of trusted.
  auto bad = [](std::string m) { return std::unexpected(Error::serialization(std::move(m))); };
  if (dfa.class_count == 0 || dfa.class_count > 256) {
    return bad(fmt::format("invalid byte class count {}", dfa.class_count));
  }
  for (int b = 0; b < 256; ++b) {
    if (dfa.byte_to_class[b] >= dfa.class_count) {
      return bad(fmt::format("byte {} has class {} outside class count {}", b,
                             dfa.byte_to_class[b], dfa.class_count));
    }
  }
  const size_t states = dfa.accepting.size();
  if (states == 0) return bad("partition DFA has no states");
  if (dfa.transitions.size() != states * dfa.class_count) {
    return bad(fmt::format("expected {} transitions for {} states and {} classes, got {}",
                           states * dfa.class_count, states, dfa.class_count,
                           dfa.transitions.size()));
  }
  if (dfa.can_reach_accepting.size() != states) {
    return bad(fmt::format("expected {} reachability flags, got {}", states,
                           dfa.can_reach_accepting.size()));
  }
  for (size_t i = 0; i < dfa.transitions.size(); ++i) {
    if (dfa.transitions[i] >= states) {
      return bad(fmt::format("transition {} targets state {} of {}", i, dfa.transitions[i],
                             states));
    }
  }
  return std::move(dfa);
}

Result<std::shared_ptr<const VocabPartitionDfa>> VocabPartitionDfa::read_shared_record(
    std::span<const uint8_t> in) {
  auto dfa = read_record(in);
  if (!dfa) return std::unexpected(dfa.error());
  return std::make_shared<const VocabPartitionDfa>(std::move(*dfa));
}

}  // namespace zorvane::terminal_dwa
