// The "GTC3" compact table form; see artifact_serde.hpp.
#include "zorvane/glr/table/artifact_serde.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

#include "zorvane/glr/table/table_record.hpp"
#include "zorvane/grammar/model/grammar_def_record.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/ds/records.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr::artifact_serde {
namespace {

using util::RecordReader;
using util::RecordWriter;
using Text = std::expected<void, std::string>;

thread_local bool external_serde = false;

size_t workers() { return static_cast<size_t>(tbb::this_task_arena::max_concurrency()); }

Error serialization(std::string text) { return Error::serialization(std::move(text)); }

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t get_u64(const uint8_t* p) { return uint64_t{get_u32(p)} | (uint64_t{get_u32(p + 4)} << 32); }

// The four section jobs of a table: as two parallel pairs when `parallel`,
// else one after the other.
template <class A, class G, class V, class M>
void run_sections(bool parallel, A& do_action, G& do_goto, V& do_advance, M& do_meta) {
  if (parallel) {
    tbb::parallel_invoke([&] { tbb::parallel_invoke(do_action, do_goto); },
                         [&] { tbb::parallel_invoke(do_advance, do_meta); });
  } else {
    do_action();
    do_goto();
    do_advance();
    do_meta();
  }
}

bool has_magic(std::span<const uint8_t> b, const char* magic) {
  return b.size() >= 4 && std::memcmp(b.data(), magic, 4) == 0;
}

// ------------------------------------------------------------ action rows

constexpr uint8_t kTagShift = 0, kTagReduce = 1, kTagAccept = 2, kTagSkip = 3, kTagSplit = 4;

bool simple_action(const Action& a) {
  switch (a.kind()) {
    case ActionKind::Shift:
    case ActionKind::Reduce:
    case ActionKind::Split:
    case ActionKind::Accept:
    case ActionKind::Skip:
      return true;
    default:
      return false;
  }
}

void encode_simple_action_rows(std::span<const ActionRow> rows, std::vector<uint8_t>& out) {
  for (const ActionRow& row : rows) {
    put_u32(out, static_cast<uint32_t>(row.entry_count()));
    row.for_each([&](uint32_t terminal, const Action& a) {
      put_u32(out, terminal);
      switch (a.kind()) {
        case ActionKind::Shift: {
          const auto& s = a.as<action::Shift>();
          out.push_back(kTagShift);
          put_u32(out, s.target);
          out.push_back(s.replace_top ? 1 : 0);
          return;
        }
        case ActionKind::Reduce: {
          const auto& s = a.as<action::Reduce>();
          out.push_back(kTagReduce);
          put_u32(out, s.nonterminal);
          put_u32(out, s.pop);
          return;
        }
        case ActionKind::Accept:
          out.push_back(kTagAccept);
          return;
        case ActionKind::Skip:
          out.push_back(kTagSkip);
          return;
        case ActionKind::Split: {
          const auto& s = a.as<action::Split>();
          out.push_back(kTagSplit);
          out.push_back(static_cast<uint8_t>((s.shift ? 1 : 0) |
                                             (s.shift && s.shift->replace_top ? 2 : 0) |
                                             (s.accept ? 4 : 0)));
          if (s.shift) put_u32(out, s.shift->target);
          put_u32(out, static_cast<uint32_t>(s.reduces.size()));
          for (const ReduceEntry& e : s.reduces) {
            put_u32(out, e.nonterminal);
            put_u32(out, e.pop);
          }
          return;
        }
        default:
          ZORVANE_ASSERT(false,
                         "internal error: entered unreachable code: simple-action precheck "
                         "rejected complex action");
      }
    });
  }
}

// The chunked header, descriptors and payloads of "GSA1" or "GTA1".
std::vector<uint8_t> chunked_section(const char* magic, size_t rows,
                                     const std::vector<std::pair<size_t, std::vector<uint8_t>>>& chunks) {
  size_t total = 12 + 12 * chunks.size();
  for (const auto& c : chunks) total += c.second.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), magic, magic + 4);
  put_u32(out, static_cast<uint32_t>(rows));
  put_u32(out, static_cast<uint32_t>(chunks.size()));
  for (const auto& c : chunks) {
    put_u32(out, static_cast<uint32_t>(c.first));
    put_u64(out, c.second.size());
  }
  for (const auto& c : chunks) out.insert(out.end(), c.second.begin(), c.second.end());
  return out;
}

std::vector<uint8_t> encode_chunks(const char* magic, std::span<const ActionRow> rows,
                                   size_t chunk_rows, bool simple) {
  const size_t count = rows.empty() ? 1 : (rows.size() + chunk_rows - 1) / chunk_rows;
  std::vector<std::pair<size_t, std::vector<uint8_t>>> chunks(count);
  auto one = [&](size_t i) {
    const size_t first = i * chunk_rows;
    const auto part = rows.subspan(first, std::min(chunk_rows, rows.size() - first));
    chunks[i].first = part.size();
    if (simple) {
      encode_simple_action_rows(part, chunks[i].second);
    } else {
      RecordWriter w(chunks[i].second);
      write_action_rows(w, part);
    }
  };
  if (count > 1) {
    tbb::parallel_for(size_t{0}, count, one);
  } else {
    one(0);
  }
  return chunked_section(magic, rows.size(), chunks);
}

std::vector<uint8_t> encode_action_rows(std::span<const ActionRow> rows) {
  const size_t w = workers();
  bool has_indexed = false, simple = true;
  for (const ActionRow& row : rows) {
    has_indexed |= row.form() == ActionRowForm::Indexed;
    if (row.form() == ActionRowForm::Default) simple = false;
    if (simple) row.for_each([&](uint32_t, const Action& a) { simple = simple && simple_action(a); });
  }
  const bool candidate = has_indexed || (rows.size() >= 512 && w >= 2);
  const size_t k = std::min<size_t>(std::max<size_t>(2 * w, 2), 16);
  if (candidate && simple) {
    const size_t chunk = w <= 1 ? std::max<size_t>(rows.size(), 1)
                                : std::max<size_t>((rows.size() + k - 1) / k, 64);
    return encode_chunks("GSA1", rows, chunk, true);
  }
  if (candidate && rows.size() >= 8192 && w > 1)
    return encode_chunks("GTA1", rows, (rows.size() + k - 1) / k, false);
  std::vector<uint8_t> out;
  RecordWriter writer(out);
  write_action_rows(writer, rows);
  return out;
}

// A cursor over one simple payload.
struct SimpleCursor {
  std::span<const uint8_t> in;
  size_t at = 0;
  std::expected<uint32_t, std::string> u32(const char* field) {
    size_t end;
    if (__builtin_add_overflow(at, size_t{4}, &end))
      return std::unexpected(std::string("overflowing ") + field + " offset");
    if (end > in.size()) return std::unexpected(std::string("truncated ") + field + " u32");
    const uint32_t v = get_u32(&in[at]);
    at = end;
    return v;
  }
  std::expected<uint8_t, std::string> u8(const char* what) {
    if (at >= in.size()) return std::unexpected(std::string("truncated ") + what);
    return in[at++];
  }
};

#define ZORVANE_SERDE_TRY(var, expr)                        \
  auto var = (expr);                                        \
  if (!var) return std::unexpected(std::move(var).error())

std::expected<Action, std::string> decode_simple_action(SimpleCursor& c) {
  ZORVANE_SERDE_TRY(tag, c.u8("simple GLR action tag"));
  switch (*tag) {
    case kTagShift: {
      ZORVANE_SERDE_TRY(target, c.u32("simple GLR shift target"));
      ZORVANE_SERDE_TRY(flag, c.u8("simple GLR shift replace flag"));
      if (*flag > 1) return std::unexpected("invalid simple GLR shift replace flag");
      return Action::shift(*target, *flag == 1);
    }
    case kTagReduce: {
      ZORVANE_SERDE_TRY(nonterminal, c.u32("simple GLR reduce nonterminal"));
      ZORVANE_SERDE_TRY(pop, c.u32("simple GLR reduce length"));
      return Action::reduce(*nonterminal, *pop);
    }
    case kTagAccept:
      return Action::accept();
    case kTagSkip:
      return Action::skip();
    case kTagSplit: {
      ZORVANE_SERDE_TRY(flags, c.u8("simple GLR split flags"));
      if (*flags > 7 || ((*flags & 2) && !(*flags & 1)))
        return std::unexpected("invalid simple GLR split flags");
      action::Split s;
      if (*flags & 1) {
        ZORVANE_SERDE_TRY(target, c.u32("simple GLR split target"));
        s.shift = ShiftTarget{*target, (*flags & 2) != 0};
      }
      ZORVANE_SERDE_TRY(count, c.u32("simple GLR split reduce count"));
      // Each pair takes eight bytes; the reservation never exceeds them.
      s.reduces.reserve(std::min<size_t>(*count, (c.in.size() - c.at) / 8));
      for (uint32_t i = 0; i < *count; ++i) {
        ZORVANE_SERDE_TRY(nonterminal, c.u32("simple GLR split nonterminal"));
        ZORVANE_SERDE_TRY(pop, c.u32("simple GLR split reduce length"));
        s.reduces.push_back({*nonterminal, *pop});
      }
      s.accept = (*flags & 4) != 0;
      return Action(std::move(s));
    }
    default:
      return std::unexpected("invalid simple GLR action tag");
  }
}

std::expected<std::vector<ActionRow>, std::string> decode_simple_chunk(std::span<const uint8_t> payload,
                                                                       uint32_t rows) {
  SimpleCursor c{payload};
  std::vector<ActionRow> out;
  out.reserve(std::min<size_t>(rows, payload.size() / 4));
  for (uint32_t r = 0; r < rows; ++r) {
    ZORVANE_SERDE_TRY(n, c.u32("simple GLR action"));
    std::vector<std::pair<uint32_t, Action>> entries;
    entries.reserve(std::min<size_t>(*n, (payload.size() - c.at) / 5));
    for (uint32_t i = 0; i < *n; ++i) {
      ZORVANE_SERDE_TRY(terminal, c.u32("simple GLR action terminal"));
      ZORVANE_SERDE_TRY(a, decode_simple_action(c));
      entries.emplace_back(*terminal, std::move(*a));
    }
    ActionRow row = ActionRow::from_indexed_entries(std::move(entries));
    if (row.entry_count() < *n) return std::unexpected("duplicate terminal in simple GLR action row");
    out.push_back(std::move(row));
  }
  if (c.at != payload.size()) return std::unexpected("trailing bytes in simple GLR action chunk");
  return out;
}

Result<std::vector<ActionRow>> decode_action_rows(std::span<const uint8_t> section) {
  const bool simple = has_magic(section, "GSA1");
  if (!simple && !has_magic(section, "GTA1"))
    return util::read_record(section, [](RecordReader& r) { return read_action_rows(r); });
  const std::string kind = simple ? "simple" : "chunked";
  auto fail = [&](const std::string& text) {
    return std::unexpected(serialization(std::string(text)));
  };
  if (section.size() <= 11) return fail("truncated " + kind + " GLR action header");
  const uint32_t rows = get_u32(&section[4]);
  const uint32_t count = get_u32(&section[8]);
  if (count == 0 || count > std::max<uint32_t>(rows, 1))
    return fail("invalid " + kind + " GLR action chunk count");
  if (section.size() < 12 + 12 * uint64_t{count})
    return fail("truncated " + kind + " GLR action descriptors");
  struct Chunk {
    uint32_t rows;
    size_t start, len;
  };
  std::vector<Chunk> chunks;
  chunks.reserve(count);
  uint32_t total = 0;
  uint64_t end = 12 + 12 * uint64_t{count};
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* d = &section[12 + 12 * size_t{i}];
    const uint32_t n = get_u32(d);
    const uint64_t len = get_u64(d + 4);
    if (n == 0) return fail("empty chunk in " + kind + " GLR action section");
    if (__builtin_add_overflow(total, n, &total)) return fail(kind + " GLR action row count overflow");
    uint64_t next;
    if (__builtin_add_overflow(end, len, &next)) return fail(kind + " GLR action payload overflow");
    if (next > section.size()) return fail("truncated " + kind + " GLR action payload");
    chunks.push_back({n, static_cast<size_t>(end), static_cast<size_t>(len)});
    end = next;
  }
  if (total != rows || end != section.size())
    return fail("invalid " + kind + " GLR action row count or trailing bytes");
  std::vector<Result<std::vector<ActionRow>>> decoded(count, std::unexpected(serialization("")));
  tbb::parallel_for(size_t{0}, chunks.size(), [&](size_t i) {
    const auto payload = section.subspan(chunks[i].start, chunks[i].len);
    if (simple) {
      auto r = decode_simple_chunk(payload, chunks[i].rows);
      decoded[i] = r ? Result<std::vector<ActionRow>>(std::move(*r))
                     : std::unexpected(serialization(std::move(r).error()));
      return;
    }
    auto r = util::read_record(payload, [](RecordReader& rr) { return read_action_rows(rr); });
    if (r && r->size() != chunks[i].rows)
      r = std::unexpected(serialization("chunked GLR action row count mismatch"));
    decoded[i] = std::move(r);
  });
  std::vector<ActionRow> out;
  out.reserve(rows);
  for (auto& d : decoded) {
    if (!d) return std::unexpected(std::move(d).error());
    for (ActionRow& row : *d) out.push_back(std::move(row));
  }
  return out;
}

// -------------------------------------------------------------- advance

struct CompactAdvance {
  uint32_t bit_len = 0;
  std::vector<uint32_t> row_ids;
  std::vector<std::vector<uint32_t>> unique_rows;
};

CompactAdvance advance_from_rows(const std::vector<BitSet>& rows) {
  CompactAdvance a;
  if (!rows.empty()) {
    ZORVANE_ASSERT(rows.front().len() <= 0xFFFFFFFFu, "GLR advance bitset width should fit u32");
    a.bit_len = static_cast<uint32_t>(rows.front().len());
  }
  std::map<std::pair<uint64_t, std::vector<uint64_t>>, uint32_t> ids;
  a.row_ids.reserve(rows.size());
  for (const BitSet& row : rows) {
    std::pair<uint64_t, std::vector<uint64_t>> key{row.len(), {row.words().begin(), row.words().end()}};
    auto [it, fresh] = ids.try_emplace(std::move(key), static_cast<uint32_t>(a.unique_rows.size()));
    if (fresh) {
      std::vector<uint32_t> bits;
      for (uint64_t b : row.iter()) bits.push_back(static_cast<uint32_t>(b));
      a.unique_rows.push_back(std::move(bits));
    }
    a.row_ids.push_back(it->second);
  }
  return a;
}

void write_advance(RecordWriter& w, const CompactAdvance& a) {
  w.u32(a.bit_len);
  write_u32s(w, a.row_ids);
  w.len(a.unique_rows.size());
  for (const auto& row : a.unique_rows) write_u32s(w, row);
}

CompactAdvance read_advance(RecordReader& r) {
  CompactAdvance a;
  a.bit_len = r.u32();
  a.row_ids = read_u32s(r);
  const uint64_t n = r.len();
  a.unique_rows.reserve(RecordReader::reserve_hint(n, 8));
  for (uint64_t i = 0; i < n; ++i) a.unique_rows.push_back(read_u32s(r));
  return a;
}

// ----------------------------------------------------------------- meta

struct Meta {
  uint32_t num_states = 0, num_terminals = 0, num_rules = 0;
  std::vector<grammar::Rule> rules;
  std::vector<std::string> names;
  GlrTableConstruction construction = GlrTableConstruction::LegacyRowBisim;
  AdmissionPolicy admission = AdmissionPolicy::RowPresenceExact;
  std::set<std::pair<uint32_t, uint32_t>> forwarded;
  std::set<uint32_t> control, skip;
  std::vector<DirectRegularWideFrontierDescriptor> frontiers;
};

// The fields of the metadata records after the rules (or the first rule).
void write_meta_rest(RecordWriter& w, const GLRTable& t) {
  write_meta_head(w, t);
  write_meta_tail(w, t);
}

// Names, construction and admission policy: the part of the metadata that
// the older whole-table record stores before its advance table.
void read_meta_head(RecordReader& r, Meta& m) {
  const uint64_t names = r.len();
  m.names.reserve(RecordReader::reserve_hint(names, 8));
  for (uint64_t i = 0; i < names; ++i) m.names.push_back(r.str());
  m.construction = read_construction(r);
  m.admission = read_admission_policy(r);
}

// Forwarded shifts, control and skip terminals, frontiers.
void read_meta_tail(RecordReader& r, Meta& m) {
  const uint64_t forwarded = r.len();
  for (uint64_t i = 0; i < forwarded; ++i) {
    const uint32_t state = r.u32();
    m.forwarded.insert({state, r.u32()});
  }
  for (auto* set : {&m.control, &m.skip}) {
    const uint64_t n = r.len();
    for (uint64_t i = 0; i < n; ++i) set->insert(r.u32());
  }
  m.frontiers = read_frontiers(r);
}

void read_meta_rest(RecordReader& r, Meta& m) {
  read_meta_head(r, m);
  read_meta_tail(r, m);
}

constexpr size_t kDeferredRulesFrom = 1024;

std::vector<uint8_t> encode_meta(const GLRTable& t, std::span<const grammar::Rule> rules) {
  std::vector<uint8_t> out;
  if (rules.size() < kDeferredRulesFrom) {
    RecordWriter w(out);
    w.u32(t.num_states);
    w.u32(t.num_terminals);
    w.u32(t.num_rules);
    grammar::write_rule_list(w, rules);
    write_meta_rest(w, t);
    return out;
  }
  std::vector<uint8_t> block, record;
  auto rules_part = [&] { block = grammar::rule_list_bytes(rules); };
  auto record_part = [&] {
    RecordWriter w(record);
    w.u32(t.num_states);
    w.u32(t.num_terminals);
    w.u32(t.num_rules);
    grammar::write_optional_rule(w, rules.empty() ? std::nullopt : std::optional(rules.front()));
    write_meta_rest(w, t);
  };
  if (workers() > 1) {
    tbb::parallel_invoke(rules_part, record_part);
  } else {
    rules_part();
    record_part();
  }
  out.reserve(24 + block.size() + record.size());
  out.insert(out.end(), {'G', 'T', 'M', '2'});
  put_u32(out, static_cast<uint32_t>(rules.size()));
  put_u64(out, block.size());
  put_u64(out, record.size());
  out.insert(out.end(), block.begin(), block.end());
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

struct DecodedMeta {
  Meta meta;
  std::optional<DeferredRuleBytes> deferred;
};

Result<DecodedMeta> decode_meta_deferred(std::span<const uint8_t> section,
                                         const std::shared_ptr<const std::vector<uint8_t>>* backing,
                                         size_t meta_offset) {
  auto fail = [](const char* text) { return std::unexpected(serialization(text)); };
  if (!has_magic(section, "GTM2")) {
    return util::read_record(section, [](RecordReader& r) {
      DecodedMeta d;
      d.meta.num_states = r.u32();
      d.meta.num_terminals = r.u32();
      d.meta.num_rules = r.u32();
      d.meta.rules = grammar::read_rule_list(r);
      read_meta_rest(r, d.meta);
      return d;
    });
  }
  if (section.size() <= 23) return fail("truncated deferred GLR metadata header");
  const uint32_t rule_count = get_u32(&section[4]);
  const uint64_t rules_len = get_u64(&section[8]);
  const uint64_t record_len = get_u64(&section[16]);
  uint64_t rules_end, end;
  if (__builtin_add_overflow(rules_len, uint64_t{24}, &rules_end))
    return fail("deferred GLR metadata rules overflow");
  if (__builtin_add_overflow(rules_end, record_len, &end))
    return fail("deferred GLR metadata payload overflow");
  if (end != section.size()) return fail("invalid deferred GLR metadata lengths");
  auto record = util::read_record(section.subspan(static_cast<size_t>(rules_end)), [](RecordReader& r) {
    DecodedMeta d;
    d.meta.num_states = r.u32();
    d.meta.num_terminals = r.u32();
    d.meta.num_rules = r.u32();
    if (auto first = grammar::read_optional_rule(r)) d.meta.rules.push_back(std::move(*first));
    read_meta_rest(r, d.meta);
    return d;
  });
  if (!record) return std::unexpected(std::move(record).error());
  if (record->meta.num_rules != rule_count) return fail("deferred GLR metadata rule count mismatch");
  if (record->meta.rules.empty() != (rule_count == 0))
    return fail("deferred GLR metadata first-rule mismatch");
  const auto block = section.subspan(24, static_cast<size_t>(rules_len));
  DeferredRuleBytes deferred;
  if (!backing) {
    deferred.buffer = std::make_shared<const std::vector<uint8_t>>(block.begin(), block.end());
    deferred.len = block.size();
  } else {
    size_t start, stop;
    if (__builtin_add_overflow(meta_offset, size_t{24}, &start))
      return fail("deferred GLR rules backing offset overflow");
    if (__builtin_add_overflow(start, block.size(), &stop))
      return fail("deferred GLR rules backing range overflow");
    const auto& buffer = **backing;
    if (stop > buffer.size() ||
        (!block.empty() && std::memcmp(buffer.data() + start, block.data(), block.size()) != 0))
      return fail("deferred GLR rules do not match artifact backing");
    deferred.buffer = *backing;
    deferred.start = start;
    deferred.len = block.size();
    deferred.backed = true;
  }
  record->deferred = std::move(deferred);
  return record;
}

// ------------------------------------------------------------- assembly

Result<DecodedCompactTable> assemble_table(std::vector<ActionRow> action, std::vector<GotoRow> goto_rows,
                                           CompactAdvance advance, DecodedMeta meta,
                                           size_t input_len) {
  Meta& m = meta.meta;
  if ((!action.empty() && action.size() != m.num_states) ||
      (!goto_rows.empty() && goto_rows.size() != m.num_states))
    return std::unexpected(serialization(
        "compact GLR table row count does not match num_states: action=" +
        std::to_string(action.size()) + " goto=" + std::to_string(goto_rows.size()) +
        " num_states=" + std::to_string(m.num_states)));
  const size_t expected_rules = meta.deferred ? (m.num_rules != 0 ? 1 : 0) : m.num_rules;
  if (m.rules.size() != expected_rules)
    return std::unexpected(serialization("compact GLR table rule count does not match num_rules"));
  DecodedCompactTable out;
  GLRTable& t = out.table;
  if (!advance.row_ids.empty() || !advance.unique_rows.empty()) {
    if (advance.bit_len < m.num_terminals)
      return std::unexpected(serialization("compact GLR advance width " + std::to_string(advance.bit_len) +
                                           " is smaller than " + std::to_string(m.num_terminals) +
                                           " terminals"));
    // Rows are as wide as the builders make them (one bit per terminal and
    // one for the end of input); the width and the state count are read
    // from the input, so before anything is allocated their product must be
    // one the input's size can account for (a state costs the action and
    // goto sections at least sixteen bytes, a row at most a bit per
    // terminal), else a few hostile bytes could demand gigabytes.
    if (uint64_t{advance.bit_len} > uint64_t{m.num_terminals} + 1)
      return std::unexpected(serialization("compact GLR advance width " + std::to_string(advance.bit_len) +
                                           " is larger than " + std::to_string(m.num_terminals) +
                                           " terminals and the end of input"));
    const uint64_t row_bytes = (uint64_t{advance.bit_len} + 63) / 64 * 8;
    const uint64_t rows = advance.row_ids.size() + advance.unique_rows.size();
    if (rows != 0 && row_bytes > (1024 * uint64_t{input_len} + (uint64_t{64} << 20)) / rows)
      return std::unexpected(serialization("compact GLR advance rows exceed what the table's bytes can hold"));
    std::vector<BitSet> unique;
    unique.reserve(advance.unique_rows.size());
    for (const auto& bits : advance.unique_rows) {
      BitSet row(advance.bit_len);
      for (uint32_t b : bits) {
        if (b >= advance.bit_len)
          return std::unexpected(serialization("compact GLR advance terminal " + std::to_string(b) +
                                               " is out of range for width " +
                                               std::to_string(advance.bit_len)));
        row.set(b);
      }
      unique.push_back(std::move(row));
    }
    // Rows are copies of the unique rows; every id is checked before any
    // copy is made, so a hostile id list cannot force copies of absent rows.
    for (uint32_t id : advance.row_ids)
      if (id >= unique.size()) return std::unexpected(serialization("invalid compact GLR advance row id"));
    if (advance.row_ids.size() != m.num_states)
      return std::unexpected(serialization("compact GLR advance row count does not match num_states"));
    t.advance.reserve(advance.row_ids.size());
    for (uint32_t id : advance.row_ids) t.advance.push_back(unique[id]);
  }
  t.action = std::move(action);
  t.goto_rows = std::move(goto_rows);
  t.num_states = m.num_states;
  t.num_terminals = m.num_terminals;
  t.num_rules = m.num_rules;
  t.rules = std::move(m.rules);
  t.nonterminal_display_names = std::move(m.names);
  t.construction = m.construction;
  t.admission_policy = m.admission;
  t.forwarded_shifts = std::move(m.forwarded);
  t.control_terminals = std::move(m.control);
  t.skip_terminals = std::move(m.skip);
  t.direct_regular_wide_frontiers = std::move(m.frontiers);
  out.deferred_rules = std::move(meta.deferred);
  return out;
}

uint64_t record_size_of_names(const std::vector<std::string>& names) {
  uint64_t n = 8;
  for (const std::string& s : names) n += 8 + s.size();
  return n;
}

}  // namespace

// ------------------------------------------------------------ interface

bool set_external_serde(bool on) { return std::exchange(external_serde, on); }
bool external_serde_enabled() { return external_serde; }

std::vector<uint8_t> to_compact_bytes(const GLRTable& table) {
  return to_compact_bytes_impl(table, table.rules);
}

std::vector<uint8_t> to_compact_bytes_with_rules(const GLRTable& table,
                                                 std::span<const grammar::Rule> rules) {
  ZORVANE_ASSERT(rules.size() == table.num_rules, "retained GLR rule count");
  const bool same_first = table.rules.empty() ? rules.empty() : (!rules.empty() && rules.front() == table.rules.front());
  ZORVANE_ASSERT(same_first, "retained augmented GLR rule");
  return to_compact_bytes_impl(table, rules);
}

std::vector<uint8_t> to_compact_bytes_impl(const GLRTable& table,
                                           std::span<const grammar::Rule> rules) {
  std::vector<uint8_t> action, goto_section, advance, meta;
  auto do_action = [&] { action = encode_action_rows(table.action); };
  auto do_goto = [&] {
    RecordWriter w(goto_section);
    write_goto_rows(w, table.goto_rows);
  };
  auto do_advance = [&] {
    RecordWriter w(advance);
    write_advance(w, advance_from_rows(table.advance));
  };
  auto do_meta = [&] { meta = encode_meta(table, rules); };
  run_sections(table.num_states >= 1024 && workers() > 1, do_action, do_goto, do_advance, do_meta);
  std::vector<uint8_t> out;
  out.reserve(36 + action.size() + goto_section.size() + advance.size() + meta.size());
  out.insert(out.end(), {'G', 'T', 'C', '3'});
  for (const auto* s : {&action, &goto_section, &advance, &meta}) put_u64(out, s->size());
  for (const auto* s : {&action, &goto_section, &advance, &meta}) out.insert(out.end(), s->begin(), s->end());
  return out;
}

Result<DecodedCompactTable> from_compact_bytes_deferred(std::span<const uint8_t> bytes) {
  return from_compact_bytes_deferred_impl(bytes, nullptr, 0);
}

Result<DecodedCompactTable> from_compact_bytes_deferred_backed(
    std::span<const uint8_t> bytes, std::shared_ptr<const std::vector<uint8_t>> backing, size_t offset) {
  size_t end;
  if (__builtin_add_overflow(offset, bytes.size(), &end))
    return std::unexpected(serialization("GLR table backing range overflow"));
  if (!backing || end > backing->size())
    return std::unexpected(serialization("GLR table section is outside artifact backing"));
  if (bytes.data() != backing->data() + offset)
    return std::unexpected(serialization("GLR table section does not match artifact backing"));
  return from_compact_bytes_deferred_impl(bytes, &backing, offset);
}

Result<DecodedCompactTable> from_compact_bytes_deferred_impl(
    std::span<const uint8_t> bytes, const std::shared_ptr<const std::vector<uint8_t>>* backing,
    size_t offset) {
  if (!has_magic(bytes, "GTC3") && !has_magic(bytes, "GTC2")) {
    // The whole-table record that older writers produced.
    using Parts = std::tuple<std::vector<ActionRow>, std::vector<GotoRow>, CompactAdvance, DecodedMeta>;
    auto parts = util::read_record(bytes, [](RecordReader& r) {
      Parts p;
      std::get<0>(p) = read_action_rows(r);
      std::get<1>(p) = read_goto_rows(r);
      Meta& m = std::get<3>(p).meta;
      m.num_states = r.u32();
      m.num_terminals = r.u32();
      m.num_rules = r.u32();
      m.rules = grammar::read_rule_list(r);
      read_meta_head(r, m);
      std::get<2>(p) = read_advance(r);
      read_meta_tail(r, m);
      return p;
    });
    if (!parts) return std::unexpected(std::move(parts).error());
    return assemble_table(std::move(std::get<0>(*parts)), std::move(std::get<1>(*parts)),
                          std::move(std::get<2>(*parts)), std::move(std::get<3>(*parts)),
                          bytes.size());
  }
  const bool profile = util::switches::profile_serialization();
  if (bytes.size() <= 35) return std::unexpected(serialization("truncated parallel GLR table header"));
  uint64_t lens[4];
  uint64_t total = 36;
  bool overflow = false;
  for (int i = 0; i < 4; ++i) {
    lens[i] = get_u64(&bytes[4 + 8 * i]);
    overflow |= __builtin_add_overflow(total, lens[i], &total);
  }
  if (overflow) return std::unexpected(serialization("parallel GLR table section lengths overflow"));
  if (total != bytes.size())
    return std::unexpected(serialization("invalid parallel GLR table section lengths"));
  std::span<const uint8_t> sections[4];
  size_t at = 36;
  for (int i = 0; i < 4; ++i) {
    sections[i] = bytes.subspan(at, static_cast<size_t>(lens[i]));
    at += static_cast<size_t>(lens[i]);
  }
  const size_t meta_offset = offset + 36 + static_cast<size_t>(lens[0] + lens[1] + lens[2]);

  using Clock = std::chrono::steady_clock;
  auto timed = [&](const char* name, std::span<const uint8_t> section, auto&& decode) {
    const auto t = Clock::now();
    auto r = decode();
    if (profile)
      util::ProfileLine("table_decode")
          .kv("name", name)
          .ms("ms", std::chrono::duration<double, std::milli>(Clock::now() - t).count())
          .kv("bytes", section.size())
          .emit();
    return r;
  };
  Result<std::vector<ActionRow>> action = std::unexpected(serialization(""));
  Result<std::vector<GotoRow>> goto_rows = std::unexpected(serialization(""));
  Result<CompactAdvance> advance = std::unexpected(serialization(""));
  Result<DecodedMeta> meta = std::unexpected(serialization(""));
  auto do_action = [&] {
    action = timed("action", sections[0], [&] { return decode_action_rows(sections[0]); });
  };
  auto do_goto = [&] {
    goto_rows = timed("goto", sections[1], [&] {
      return util::read_record(sections[1], [](RecordReader& r) { return read_goto_rows(r); });
    });
  };
  auto do_advance = [&] {
    advance = timed("advance", sections[2], [&] {
      return util::read_record(sections[2], [](RecordReader& r) { return read_advance(r); });
    });
  };
  auto do_meta = [&] {
    const auto t = Clock::now();
    meta = decode_meta_deferred(sections[3], backing, meta_offset);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    if (!profile) return;
    if (meta) {
      const Meta& m = meta->meta;
      uint64_t wide_bytes = 8;
      for (const auto& d : m.frontiers) wide_bytes += 16 + 4 * uint64_t{d.target_states.size()};
      util::ProfileLine("table_meta_shape")
          .kv("rules", m.num_rules)
          .kv("deferred_rule_bytes", meta->deferred ? meta->deferred->len : 0)
          .kv("names", m.names.size())
          .kv("forwarded", m.forwarded.size())
          .kv("controls", m.control.size())
          .kv("skips", m.skip.size())
          .kv("wide", m.frontiers.size())
          .kv("name_bytes", record_size_of_names(m.names))
          .kv("forwarded_bytes", 8 + 8 * uint64_t{m.forwarded.size()})
          .kv("control_bytes", 8 + 4 * uint64_t{m.control.size()})
          .kv("skip_bytes", 8 + 4 * uint64_t{m.skip.size()})
          .kv("wide_bytes", wide_bytes)
          .emit();
    }
    util::ProfileLine("table_decode").kv("name", "meta").ms("ms", ms).kv("bytes", sections[3].size()).emit();
  };
  run_sections(bytes.size() >= 131072 && workers() > 1, do_action, do_goto, do_advance, do_meta);
  if (!meta) return std::unexpected(std::move(meta).error());
  if (!action) return std::unexpected(std::move(action).error());
  if (!goto_rows) return std::unexpected(std::move(goto_rows).error());
  if (!advance) return std::unexpected(std::move(advance).error());
  return assemble_table(std::move(*action), std::move(*goto_rows), std::move(*advance), std::move(*meta),
                        bytes.size());
}

}  // namespace zorvane::glr::artifact_serde
