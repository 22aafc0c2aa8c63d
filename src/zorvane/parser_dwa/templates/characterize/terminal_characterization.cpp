#include "zorvane/parser_dwa/templates/characterize/terminal_characterization.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/sorted.hpp"

namespace zorvane::parser_dwa::templates::characterize {

// ---------------------------------------------------------------- matchers

bool StackMatcher::matches(uint32_t s) const {
  switch (kind) {
    case Kind::Any:
      return true;
    case Kind::State:
      return state == s;
    case Kind::States:
      return std::binary_search(states.begin(), states.end(), s);
  }
  return false;
}

bool StackMatcher::operator==(const StackMatcher& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Any:
      return true;
    case Kind::State:
      return state == o.state;
    case Kind::States:
      return states == o.states;
  }
  return false;
}

std::strong_ordering StackMatcher::operator<=>(const StackMatcher& o) const {
  if (kind != o.kind) return kind <=> o.kind;
  switch (kind) {
    case Kind::Any:
      return std::strong_ordering::equal;
    case Kind::State:
      return state <=> o.state;
    case Kind::States:
      return states <=> o.states;
  }
  return std::strong_ordering::equal;
}

uint64_t StackMatcher::hash() const {
  util::FxHasher h;
  h.add(static_cast<uint64_t>(kind));
  if (kind == Kind::State) {
    h.add(state);
  } else if (kind == Kind::States) {
    h.add(states.size());
    for (uint32_t s : states) h.add(s);
  }
  return h.finish();
}

std::string StackMatcher::debug() const {
  switch (kind) {
    case Kind::Any:
      return "Any";
    case Kind::State:
      return fmt::format("State({})", state);
    case Kind::States:
      return fmt::format("States({})", format_id_list(states));
  }
  return "";
}

std::optional<StackMatcher> states_matcher(std::vector<uint32_t> states) {
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  if (states.empty()) return std::nullopt;
  if (states.size() == 1) return StackMatcher::single(states[0]);
  return StackMatcher::many(std::move(states));
}

std::string format_id_list(std::span<const uint32_t> ids) {
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

// ---------------------------------------------------------------- debug texts

namespace {

std::string debug_matchers(const MatcherList& pop) {
  std::string out = "[";
  for (size_t i = 0; i < pop.size(); ++i) {
    if (i) out += ", ";
    out += pop[i].debug();
  }
  return out + "]";
}

template <class T>
std::string debug_list(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].debug();
  }
  return out + "]";
}

}  // namespace

std::string InitialEscape::debug() const {
  return fmt::format("InitialEscape {{ pop: {}, pushes: {} }}", debug_matchers(pop), format_id_list(pushes));
}
std::string InitialReduce::debug() const {
  return fmt::format("InitialReduce {{ pop: {}, nonterminal: {} }}", debug_matchers(pop), nonterminal);
}
std::string NtEscape::debug() const {
  return fmt::format("NtEscape {{ source_nonterminal: {}, pop: {}, pushes: {} }}", source_nonterminal,
                     debug_matchers(pop), format_id_list(pushes));
}
std::string NtRereduce::debug() const {
  return fmt::format("NtRereduce {{ source_nonterminal: {}, pop: {}, target_nonterminal: {} }}",
                     source_nonterminal, debug_matchers(pop), target_nonterminal);
}
std::string TerminalCharacterization::debug() const {
  return fmt::format(
      "TerminalCharacterization {{ escapes: {}, reduces: {}, nt_escapes: {}, nt_rereduces: {}, all_nts: {{{}}} }}",
      debug_list(escapes), debug_list(reduces), debug_list(nt_escapes), debug_list(nt_rereduces),
      fmt::join(all_nts, ", "));
}

// ---------------------------------------------------------------- canonical form

namespace {
}  // namespace

void TerminalCharacterization::canonicalize() {
  util::sort_unique(escapes);
  util::sort_unique(reduces);
  util::sort_unique(nt_escapes);
  util::sort_unique(nt_rereduces);
  all_nts.clear();
  for (const InitialReduce& r : reduces) all_nts.insert(r.nonterminal);
  for (const NtEscape& e : nt_escapes) all_nts.insert(e.source_nonterminal);
  for (const NtRereduce& r : nt_rereduces) {
    all_nts.insert(r.source_nonterminal);
    all_nts.insert(r.target_nonterminal);
  }
}

std::optional<std::vector<uint32_t>> TerminalCharacterization::find_cycle() const {
  if (nt_rereduces.empty()) return std::nullopt;
  std::map<uint32_t, std::set<uint32_t>> graph;
  for (const NtRereduce& r : nt_rereduces) graph[r.source_nonterminal].insert(r.target_nonterminal);

  enum class Mark : uint8_t { OnPath, Finished };
  std::map<uint32_t, Mark> marks;
  std::vector<uint32_t> path;
  // One frame per node on the path: the node and its next target to try.
  // The explicit stack stands in for the recursive depth-first step, so a
  // long chain of nonterminals cannot overflow the call stack.
  struct Frame {
    std::set<uint32_t>::const_iterator next, end;
  };
  std::vector<Frame> frames;
  const std::set<uint32_t> kNoTargets;
  auto enter = [&](uint32_t n) {
    marks[n] = Mark::OnPath;
    path.push_back(n);
    auto it = graph.find(n);
    const std::set<uint32_t>& targets = it == graph.end() ? kNoTargets : it->second;
    frames.push_back({targets.begin(), targets.end()});
  };

  for (const auto& [source, targets] : graph) {
    if (marks.contains(source)) continue;
    enter(source);
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.next == f.end) {
        marks[path.back()] = Mark::Finished;
        path.pop_back();
        frames.pop_back();
        continue;
      }
      const uint32_t m = *f.next++;
      auto mark = marks.find(m);
      if (mark == marks.end()) {
        enter(m);
      } else if (mark->second == Mark::OnPath) {
        auto first = std::find(path.begin(), path.end(), m);
        std::vector<uint32_t> cycle(first, path.end());
        cycle.push_back(m);
        return cycle;
      }
    }
  }
  return std::nullopt;
}

uint64_t characterization_fingerprint(const TerminalCharacterization& c) {
  util::FxHasher h;
  auto add_pop = [&](const MatcherList& pop) {
    h.add(pop.size());
    for (const StackMatcher& m : pop) h.add(m.hash());
  };
  auto add_ids = [&](const std::vector<uint32_t>& ids) {
    h.add(ids.size());
    for (uint32_t x : ids) h.add(x);
  };
  h.add(c.escapes.size());
  for (const InitialEscape& e : c.escapes) {
    add_pop(e.pop);
    add_ids(e.pushes);
  }
  h.add(c.reduces.size());
  for (const InitialReduce& r : c.reduces) {
    add_pop(r.pop);
    h.add(r.nonterminal);
  }
  h.add(c.nt_escapes.size());
  for (const NtEscape& e : c.nt_escapes) {
    h.add(e.source_nonterminal);
    add_pop(e.pop);
    add_ids(e.pushes);
  }
  h.add(c.nt_rereduces.size());
  for (const NtRereduce& r : c.nt_rereduces) {
    h.add(r.source_nonterminal);
    add_pop(r.pop);
    h.add(r.target_nonterminal);
  }
  h.add(c.all_nts.size());
  for (uint32_t n : c.all_nts) h.add(n);
  return h.finish();
}

// ---------------------------------------------------------------- encoding

namespace {

uint64_t matcher_length(const StackMatcher& m) {
  switch (m.kind) {
    case StackMatcher::Kind::Any:
      return 4;
    case StackMatcher::Kind::State:
      return 8;
    case StackMatcher::Kind::States:
      return 12 + 4 * uint64_t{m.states.size()};
  }
  return 4;
}
uint64_t pop_length(const MatcherList& pop) {
  uint64_t n = 8;
  for (const StackMatcher& m : pop) n += matcher_length(m);
  return n;
}
uint64_t ids_length(const std::vector<uint32_t>& ids) { return 8 + 4 * uint64_t{ids.size()}; }

void write_pop(util::RecordWriter& w, const MatcherList& pop) {
  w.len(pop.size());
  for (const StackMatcher& m : pop) write_record(w, m);
}
void write_ids(util::RecordWriter& w, const std::vector<uint32_t>& ids) {
  w.len(ids.size());
  for (uint32_t x : ids) w.u32(x);
}
template <class T>
void write_list(util::RecordWriter& w, const std::vector<T>& list) {
  w.len(list.size());
  for (const T& e : list) write_record(w, e);
}

// Reads a sequence count and the elements; a reservation never exceeds what
// the remaining bytes could hold at `min_size` bytes per element, so a forged
// count cannot make the reader allocate beyond its input.
template <class T, class F>
std::vector<T> read_list(util::RecordReader& r, size_t min_size, F&& read_one) {
  const uint64_t count = r.len();
  std::vector<T> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, r.remaining() / min_size)));
  for (uint64_t i = 0; i < count; ++i) out.push_back(read_one(r));
  return out;
}
std::vector<uint32_t> read_ids(util::RecordReader& r) {
  return read_list<uint32_t>(r, 4, [](util::RecordReader& rr) { return rr.u32(); });
}
MatcherList read_pop(util::RecordReader& r) { return read_list<StackMatcher>(r, 4, read_stack_matcher); }

}  // namespace

uint64_t encoded_length(const TerminalCharacterization& c) {
  uint64_t n = 8 * 5;
  for (const InitialEscape& e : c.escapes) n += pop_length(e.pop) + ids_length(e.pushes);
  for (const InitialReduce& e : c.reduces) n += pop_length(e.pop) + 4;
  for (const NtEscape& e : c.nt_escapes) n += 4 + pop_length(e.pop) + ids_length(e.pushes);
  for (const NtRereduce& e : c.nt_rereduces) n += 4 + pop_length(e.pop) + 4;
  n += 4 * uint64_t{c.all_nts.size()};
  return n;
}

uint64_t encoded_length(std::span<const std::optional<TerminalCharacterization>> per_terminal) {
  uint64_t n = 8;
  for (const auto& slot : per_terminal) n += 1 + (slot ? encoded_length(*slot) : 0);
  return n;
}

void write_record(util::RecordWriter& w, const StackMatcher& m) {
  w.variant(static_cast<uint32_t>(m.kind));
  if (m.kind == StackMatcher::Kind::State) {
    w.u32(m.state);
  } else if (m.kind == StackMatcher::Kind::States) {
    write_ids(w, m.states);
  }
}
void write_record(util::RecordWriter& w, const InitialEscape& e) {
  write_pop(w, e.pop);
  write_ids(w, e.pushes);
}
void write_record(util::RecordWriter& w, const InitialReduce& e) {
  write_pop(w, e.pop);
  w.u32(e.nonterminal);
}
void write_record(util::RecordWriter& w, const NtEscape& e) {
  w.u32(e.source_nonterminal);
  write_pop(w, e.pop);
  write_ids(w, e.pushes);
}
void write_record(util::RecordWriter& w, const NtRereduce& e) {
  w.u32(e.source_nonterminal);
  write_pop(w, e.pop);
  w.u32(e.target_nonterminal);
}
void write_record(util::RecordWriter& w, const TerminalCharacterization& c) {
  write_list(w, c.escapes);
  write_list(w, c.reduces);
  write_list(w, c.nt_escapes);
  write_list(w, c.nt_rereduces);
  w.len(c.all_nts.size());
  for (uint32_t n : c.all_nts) w.u32(n);
}

void write_characterizations(util::RecordWriter& w,
                             std::span<const std::optional<TerminalCharacterization>> per_terminal) {
  w.len(per_terminal.size());
  for (const auto& slot : per_terminal) {
    w.tag(slot.has_value());
    if (slot) write_record(w, *slot);
  }
}

std::vector<uint8_t> encode_characterizations(
    std::span<const std::optional<TerminalCharacterization>> per_terminal) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(encoded_length(per_terminal)));
  util::RecordWriter w(out);
  write_characterizations(w, per_terminal);
  return out;
}

StackMatcher read_stack_matcher(util::RecordReader& r) {
  switch (r.variant(3)) {
    case 0:
      return StackMatcher::any();
    case 1:
      return StackMatcher::single(r.u32());
    default:
      return StackMatcher::many(read_ids(r));
  }
}

InitialReduce read_initial_reduce(util::RecordReader& r) {
  InitialReduce e;
  e.pop = read_pop(r);
  e.nonterminal = r.u32();
  return e;
}

TerminalCharacterization read_terminal_characterization(util::RecordReader& r) {
  TerminalCharacterization c;
  c.escapes = read_list<InitialEscape>(r, 16, [](util::RecordReader& rr) {
    InitialEscape e;
    e.pop = read_pop(rr);
    e.pushes = read_ids(rr);
    return e;
  });
  c.reduces = read_list<InitialReduce>(r, 12, read_initial_reduce);
  c.nt_escapes = read_list<NtEscape>(r, 20, [](util::RecordReader& rr) {
    NtEscape e;
    e.source_nonterminal = rr.u32();
    e.pop = read_pop(rr);
    e.pushes = read_ids(rr);
    return e;
  });
  c.nt_rereduces = read_list<NtRereduce>(r, 16, [](util::RecordReader& rr) {
    NtRereduce e;
    e.source_nonterminal = rr.u32();
    e.pop = read_pop(rr);
    e.target_nonterminal = rr.u32();
    return e;
  });
  const uint64_t n = r.len();
  for (uint64_t i = 0; i < n; ++i) c.all_nts.insert(r.u32());
  return c;
}

std::vector<std::optional<TerminalCharacterization>> read_characterizations(util::RecordReader& r) {
  return read_list<std::optional<TerminalCharacterization>>(
      r, 1, [](util::RecordReader& rr) -> std::optional<TerminalCharacterization> {
        if (!rr.tag()) return std::nullopt;
        return read_terminal_characterization(rr);
      });
}

Result<std::vector<std::optional<TerminalCharacterization>>> decode_characterizations(
    std::span<const uint8_t> bytes) {
  return util::read_record(bytes, [](util::RecordReader& r) { return read_characterizations(r); });
}

}  // namespace zorvane::parser_dwa::templates::characterize
