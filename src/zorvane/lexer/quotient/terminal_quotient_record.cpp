#include "zorvane/lexer/quotient/terminal_quotient_record.hpp"

#include <memory>
#include <vector>

namespace zorvane::lexer {
namespace {

template <class T>
void write_list(util::RecordWriter& w, const std::vector<T>& v) {
  w.len(v.size());
  for (T x : v) {
    if constexpr (sizeof(T) == 1) {
      w.u8(x);
    } else {
      w.u32(x);
    }
  }
}

// Counts are not trusted: the reservation is capped and the vector grows as
// elements actually arrive (a short input fails at its end).
template <class T>
std::vector<T> read_list(util::RecordReader& r) {
  const uint64_t n = r.len();
  std::vector<T> v;
  v.reserve(util::RecordReader::reserve_hint(n, sizeof(T)));
  for (uint64_t i = 0; i < n; ++i) {
    if constexpr (sizeof(T) == 1) {
      v.push_back(r.u8());
    } else {
      v.push_back(r.u32());
    }
  }
  return v;
}

}  // namespace

Result<void> write_terminal_quotient_list(util::RecordWriter& w, const TerminalQuotientList& list) {
  w.len(list.size());
  for (const auto& [terminal, q] : list) {
    w.u32(terminal);
    if (auto r = write_dfa_record(w, q->dfa); !r) return r;
    write_list(w, q->full_states);
    write_list(w, q->projected_states);
    write_list(w, q->byte_to_class);
    write_list(w, q->class_representatives);
    write_list(w, q->class_targets);
  }
  return {};
}

TerminalQuotientList read_terminal_quotient_list(util::RecordReader& r) {
  const uint64_t n = r.len();
  TerminalQuotientList out;
  out.reserve(util::RecordReader::reserve_hint(n, 64));
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t terminal = r.u32();
    TerminalProjectedQuotient q;
    q.dfa = read_dfa_record(r);
    q.full_states = read_list<uint32_t>(r);
    q.projected_states = read_list<uint32_t>(r);
    q.byte_to_class = read_list<uint8_t>(r);
    q.class_representatives = read_list<uint8_t>(r);
    q.class_targets = read_list<uint32_t>(r);
    out.emplace_back(terminal, std::make_shared<const TerminalProjectedQuotient>(std::move(q)));
  }
  return out;
}

}  // namespace zorvane::lexer
