// The saved forms of the GLR table: the record encoding of the table types
// (golden bytes, rejected indexes, the sparse-row forms a read produces) and
// the "GTC3" compact container (the action, advance and metadata forms and
// when each is chosen, deferred rules owned and in place, the reader's error
// texts), with round trips on the textbook grammars' and the JSON grammar's
// tables and a truncation/corruption sweep per reader.
#include "zorvane/glr/table/artifact_serde.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "glr/table/table_test_support.hpp"
#include "parser_dwa/templates/textbook_grammars.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/glr/table/table_record.hpp"
#include "zorvane/grammar/model/grammar_def_record.hpp"

namespace zorvane::glr {
namespace {

using Bytes = std::vector<uint8_t>;
using artifact_serde::from_compact_bytes_deferred;
using artifact_serde::from_compact_bytes_deferred_backed;
using artifact_serde::to_compact_bytes;

Bytes hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes u32le(uint32_t v) { return hex({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)}); }
Bytes u64le(uint64_t v) { return cat({u32le(static_cast<uint32_t>(v)), u32le(static_cast<uint32_t>(v >> 32))}); }

template <class T>
Bytes record_of(const T& value) {
  Bytes out;
  util::RecordWriter w(out);
  write_record(w, value);
  return out;
}

std::string error_of(const Error& e) { return e.message(); }

// The tables of every construction for the textbook grammars and JSON.
std::vector<std::pair<std::string, GLRTable>> real_tables() {
  std::vector<std::pair<std::string, GLRTable>> out;
  for (const auto& g : parser_dwa::templates::testing::textbook_and_json()) {
    for (GlrTableConstruction c : {GlrTableConstruction::LegacyRowBisim, GlrTableConstruction::Lalr,
                                   GlrTableConstruction::ExperimentalCoreMerged}) {
      auto t = build_table_with_direct_regular_policy(testing::analyzed(g.text, g.terminals), c, false);
      if (!t) continue;
      t->nonterminal_display_names = {"S", "A"};
      out.emplace_back(g.name + " " + construction_name(c), std::move(*t));
    }
  }
  return out;
}

// What a read gives back: the derived rows are not stored.
GLRTable stored_part(GLRTable t) {
  t.unconditional_advance.clear();
  t.guarded_shift_index.clear();
  return t;
}

// ------------------------------------------------------------ records

TEST(GlrTableRecord, GoldenBytesOfTheTableTypes) {
  action::Split accept_only;
  accept_only.accept = true;
  struct Case {
    const char* name;
    Action action;
    Bytes bytes;
  };
  const std::vector<Case> actions = {
      {"accept", Action::accept(), hex({5, 0, 0, 0})},
      {"skip", Action::skip(), hex({7, 0, 0, 0})},
      {"shift", Action::shift(5, false), hex({0, 0, 0, 0, 5, 0, 0, 0, 0})},
      {"split", Action(accept_only), hex({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"reduce", Action::reduce(2, 3), hex({3, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0})},
      {"replace", Action::replace_shifts({9}), cat({u32le(6), u64le(1), u32le(9)})},
  };
  for (const Case& c : actions) {
    EXPECT_EQ(record_of(c.action), c.bytes) << c.name;
    auto back = util::read_record(c.bytes, [](util::RecordReader& r) { return read_action(r); });
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.action) << c.name;
  }
  EXPECT_EQ(record_of(GotoRow()), Bytes(8, 0));
  GotoRow one;
  one.insert(3, {7, true});
  EXPECT_EQ(record_of(one), cat({u64le(1), u32le(3), u32le(7), hex({1})}));
}

TEST(GlrTableRecord, ReadersRejectBadIndexesAndFlags) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<void(util::RecordReader&)> read;
  };
  auto action = [](util::RecordReader& r) { (void)read_action(r); };
  auto row = [](util::RecordReader& r) { (void)read_action_row(r); };
  const std::vector<Case> cases = {
      {"action index 8", u32le(8), action},
      {"row index 3", u32le(3), row},
      {"construction index 3", u32le(3), [](util::RecordReader& r) { (void)read_construction(r); }},
      {"policy index 2", u32le(2), [](util::RecordReader& r) { (void)read_admission_policy(r); }},
      {"shift flag 2", hex({0, 0, 0, 0, 5, 0, 0, 0, 2}), action},
      {"split option tag 2", cat({u32le(4), hex({2})}), action},
      {"shift cut short", hex({0, 0, 0, 0, 5, 0}), action},
      // One entry, but terminal 0's slot names entry 1.
      {"indexed slot past entries",
       cat({u32le(2), u64le(1), hex({1}), hex({255}), u64le(1), u32le(0), u32le(5)}), row},
      {"indexed end-of-input slot past entries",
       cat({u32le(2), u64le(1), hex({0}), hex({3}), u64le(1), u32le(0), u32le(5)}), row},
  };
  for (const Case& c : cases) {
    auto got = util::read_record(c.bytes, [&](util::RecordReader& r) {
      c.read(r);
      return 0;
    });
    EXPECT_FALSE(got) << c.name;
  }
}

TEST(GlrTableRecord, SparseRowsReadBackInlineOrLarge) {
  for (uint32_t n : {8u, 9u}) {
    std::vector<std::pair<uint32_t, Action>> entries;
    for (uint32_t t = 0; t < n; ++t) entries.emplace_back(t, Action::shift(t + 1, false));
    const ActionRow sorted(SparseRow<Action>::from_sorted(entries));
    auto back = util::read_record(record_of(sorted), [](util::RecordReader& r) { return read_action_row(r); });
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sparse()->form(), n <= 8 ? SparseRowForm::Inline : SparseRowForm::Large);
    for (uint32_t t = 0; t <= n; ++t)
      EXPECT_EQ(back->get(t) == nullptr, sorted.get(t) == nullptr) << n << " " << t;
    EXPECT_TRUE(back->same_entries(sorted));
  }
}

TEST(GlrTableRecord, TablesOfRealGrammarsRoundTrip) {
  for (auto& [name, table] : real_tables()) {
    SCOPED_TRACE(name);
    table.rebuild_unconditional_advance_rows();
    table.rebuild_guarded_shift_index();
    auto back = decode_glr_table_record(glr_table_record_bytes(table));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(back->unconditional_advance.empty());
    EXPECT_TRUE(back->guarded_shift_index.empty());
    EXPECT_TRUE(*back == stored_part(table));
    std::vector<std::map<uint32_t, GuardedShiftCellIndex>> index = table.guarded_shift_index;
    Bytes bytes;
    util::RecordWriter w(bytes);
    write_guarded_shift_index(w, index);
    auto index_back = util::read_record(bytes, [](util::RecordReader& r) { return read_guarded_shift_index(r); });
    ASSERT_TRUE(index_back);
    EXPECT_EQ(*index_back, index);
  }
}

// ------------------------------------------------------------ compact form

// `rows` states of simple sparse rows (one with an indexed row when asked),
// or with a stack-shift action when not simple.
GLRTable synthetic_table(uint32_t rows, bool indexed, bool simple = true) {
  GLRTable t;
  t.num_states = rows;
  t.num_terminals = 20;
  t.num_rules = 1;
  t.rules = {grammar::Rule{0, {grammar::Symbol::terminal(0)}}};
  for (uint32_t s = 0; s < rows; ++s) {
    std::vector<std::pair<uint32_t, Action>> entries = {{0, Action::shift(s, false)},
                                                        {1, Action::reduce(0, 1)}};
    if (!simple && s == 0) entries.emplace_back(2, action::StackShifts{{StackShift{1, {2}}}});
    t.action.push_back(ActionRow::from_pairs(entries));
  }
  if (indexed) {
    std::vector<std::pair<uint32_t, Action>> entries;
    for (uint32_t k = 0; k < 10; ++k) entries.emplace_back(k, Action::shift(k, k % 2 == 0));
    t.action[0] = ActionRow::from_indexed_entries(entries);
    EXPECT_EQ(t.action[0].form(), ActionRowForm::Indexed);
  }
  t.rebuild_advance_rows_from_actions();
  return t;
}

// The action section's magic ("plain" without one) and its chunk count.
std::pair<std::string, uint32_t> action_form(const Bytes& container) {
  std::string magic(container.begin() + 36, container.begin() + 40);
  if (magic != "GSA1" && magic != "GTA1") return {"plain", 0};
  uint32_t chunks;
  std::memcpy(&chunks, &container[44], 4);
  return {magic, chunks};
}

TEST(GlrCompactTable, EmptyTableIsTheSmallestContainer) {
  const GLRTable empty;
  const Bytes bytes = to_compact_bytes(empty);
  EXPECT_EQ(bytes, cat({hex({'G', 'T', 'C', '3'}), u64le(8), u64le(8), u64le(20), u64le(68),
                        u64le(0), u64le(0), u32le(0), u64le(0), u64le(0),
                        u32le(0), u32le(0), u32le(0), u64le(0), u64le(0), u32le(0), u32le(0),
                        u64le(0), u64le(0), u64le(0), u64le(0)}));
  EXPECT_EQ(bytes.size(), 140u);
  auto back = from_compact_bytes_deferred(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->table == empty);
  Bytes gtc2 = bytes;
  gtc2[3] = '2';
  EXPECT_TRUE(from_compact_bytes_deferred(gtc2));
}

TEST(GlrCompactTable, ActionSectionFormFollowsTheRowsAndWorkers) {
  struct Case {
    const char* name;
    uint32_t rows;
    bool indexed, simple;
    int workers;
    std::string magic;
    uint32_t chunks;
  };
  const std::vector<Case> cases = {
      {"511 rows, many workers", 511, false, true, 4, "plain", 0},
      {"512 simple rows, many workers", 512, false, true, 4, "GSA1", 8},
      {"indexed row, one worker", 100, true, true, 1, "GSA1", 1},
      {"indexed row, four workers", 100, true, true, 4, "GSA1", 2},
      {"1000 simple rows, four workers", 1000, false, true, 4, "GSA1", 8},
      {"8191 complex rows", 8191, false, false, 2, "plain", 0},
      {"8192 complex rows", 8192, false, false, 2, "GTA1", 4},
      {"8192 complex rows, one worker", 8192, false, false, 1, "plain", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GLRTable table = synthetic_table(c.rows, c.indexed, c.simple);
    tbb::task_arena arena(c.workers);
    Bytes bytes;
    arena.execute([&] { bytes = to_compact_bytes(table); });
    EXPECT_EQ(action_form(bytes), (std::pair{c.magic, c.chunks}));
    auto back = from_compact_bytes_deferred(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(back->table == table);
  }
  // One default-with-exceptions row keeps the whole table out of "GSA1".
  GLRTable with_default = synthetic_table(600, false);
  with_default.action[5] = ActionRow(DefaultActions{Action::reduce(0, 1), {}, 20});
  tbb::task_arena arena(4);
  Bytes bytes;
  arena.execute([&] { bytes = to_compact_bytes(with_default); });
  EXPECT_EQ(action_form(bytes).first, "plain");
}

TEST(GlrCompactTable, RealTablesRoundTripOwnedAndInPlace) {
  for (const auto& [name, table] : real_tables()) {
    SCOPED_TRACE(name);
    const Bytes bytes = to_compact_bytes(table);
    auto back = from_compact_bytes_deferred(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(back->table == stored_part(table));
    EXPECT_FALSE(back->deferred_rules);
    auto backing = std::make_shared<const Bytes>(cat({hex({1, 2, 3}), bytes}));
    auto in_place = from_compact_bytes_deferred_backed(std::span(*backing).subspan(3), backing, 3);
    ASSERT_TRUE(in_place) << in_place.error().message();
    EXPECT_TRUE(in_place->table == stored_part(table));
  }
}

// `n` rules: the augmented rule first, then S -> a^k.
std::vector<grammar::Rule> many_rules(size_t n) {
  std::vector<grammar::Rule> rules = {{1, {grammar::Symbol::nonterminal(0)}}};
  for (size_t k = 1; k < n; ++k)
    rules.push_back({0, std::vector<grammar::Symbol>(k % 7, grammar::Symbol::terminal(0))});
  return rules;
}

TEST(GlrCompactTable, ManyRulesAreDeferred) {
  for (size_t n : {1023u, 1024u}) {
    SCOPED_TRACE(n);
    GLRTable table = synthetic_table(3, false);
    table.rules = many_rules(n);
    table.num_rules = static_cast<uint32_t>(n);
    const Bytes bytes = to_compact_bytes(table);
    uint64_t a, g, v;
    std::memcpy(&a, &bytes[4], 8);
    std::memcpy(&g, &bytes[12], 8);
    std::memcpy(&v, &bytes[20], 8);
    const size_t meta_at = 36 + a + g + v;
    const bool deferred = std::memcmp(&bytes[meta_at], "GTM2", 4) == 0;
    EXPECT_EQ(deferred, n >= 1024);
    auto back = from_compact_bytes_deferred(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->table.num_rules, n);
    if (!deferred) {
      EXPECT_TRUE(back->table == table);
      continue;
    }
    ASSERT_TRUE(back->deferred_rules);
    EXPECT_FALSE(back->deferred_rules->backed);
    EXPECT_EQ(back->table.rules, std::vector<grammar::Rule>{table.rules.front()});
    auto rules = grammar::decode_rule_list(back->deferred_rules->as_slice());
    ASSERT_TRUE(rules);
    EXPECT_EQ(*rules, table.rules);
    // Saved again with the retained rules: the same bytes.
    EXPECT_EQ(artifact_serde::to_compact_bytes_with_rules(back->table, *rules), bytes);
    // In place the rules block stays a range of the buffer.
    auto backing = std::make_shared<const Bytes>(cat({hex({9, 9}), bytes}));
    auto in_place = from_compact_bytes_deferred_backed(std::span(*backing).subspan(2), backing, 2);
    ASSERT_TRUE(in_place) << in_place.error().message();
    ASSERT_TRUE(in_place->deferred_rules && in_place->deferred_rules->backed);
    EXPECT_EQ(in_place->deferred_rules->as_slice().data(), backing->data() + 2 + meta_at + 24);
  }
}

TEST(GlrCompactTable, ReaderErrorTexts) {
  const Bytes good = to_compact_bytes(synthetic_table(2, false));
  auto container = [](const Bytes& action, const Bytes& goto_rows, const Bytes& advance, const Bytes& meta) {
    return cat({hex({'G', 'T', 'C', '3'}), u64le(action.size()), u64le(goto_rows.size()),
                u64le(advance.size()), u64le(meta.size()), action, goto_rows, advance, meta});
  };
  // The sections of a valid two-state table, to swap one out at a time.
  uint64_t lens[4];
  for (int i = 0; i < 4; ++i) std::memcpy(&lens[i], &good[4 + 8 * i], 8);
  std::vector<Bytes> part;
  size_t at = 36;
  for (uint64_t len : lens) {
    part.emplace_back(good.begin() + at, good.begin() + at + len);
    at += len;
  }
  auto with = [&](int index, const Bytes& section) {
    std::vector<Bytes> p = part;
    p[index] = section;
    return container(p[0], p[1], p[2], p[3]);
  };
  auto simple = [](uint32_t rows, std::vector<std::pair<uint32_t, Bytes>> chunks) {
    Bytes out = cat({hex({'G', 'S', 'A', '1'}), u32le(rows), u32le(static_cast<uint32_t>(chunks.size()))});
    for (const auto& [n, payload] : chunks) out = cat({out, u32le(n), u64le(payload.size())});
    for (const auto& c : chunks) out = cat({out, c.second});
    return out;
  };
  const Bytes shift_entry = cat({u32le(0), hex({0}), u32le(1), hex({0})});
  auto gtm2 = [](uint32_t count, const Bytes& rules, const Bytes& record) {
    return cat({hex({'G', 'T', 'M', '2'}), u32le(count), u64le(rules.size()), u64le(record.size()), rules, record});
  };
  // A metadata record without rules: 2 states, 20 terminals, `rules` rules.
  auto no_rules_record = [](uint32_t rules, bool first) {
    Bytes out = cat({u32le(2), u32le(20), u32le(rules)});
    out = first ? cat({out, hex({1}), u32le(0), u64le(0)}) : cat({out, hex({0})});
    return cat({out, u64le(0), u32le(0), u32le(0), u64le(0), u64le(0), u64le(0), u64le(0)});
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short header", hex({'G', 'T', 'C', '3', 0, 0}), "truncated parallel GLR table header"},
      {"length sum overflows", cat({hex({'G', 'T', 'C', '3'}), u64le(~uint64_t{0}), u64le(1), u64le(0), u64le(0)}),
       "parallel GLR table section lengths overflow"},
      {"length sum differs", cat({good, hex({0})}), "invalid parallel GLR table section lengths"},
      {"all sections empty", container({}, {}, {}, {}), "io error: unexpected end of file"},
      {"simple header", with(0, hex({'G', 'S', 'A', '1', 0, 0, 0})), "truncated simple GLR action header"},
      {"simple no chunks", with(0, simple(2, {})), "invalid simple GLR action chunk count"},
      {"simple empty chunk", with(0, simple(2, {{0, {}}, {2, {}}})), "empty chunk in simple GLR action section"},
      {"simple payload past end",
       with(0, cat({hex({'G', 'S', 'A', '1'}), u32le(2), u32le(1), u32le(2), u64le(99)})),
       "truncated simple GLR action payload"},
      {"simple rows differ", with(0, simple(2, {{1, cat({u32le(0)})}})),
       "invalid simple GLR action row count or trailing bytes"},
      {"simple duplicate terminal", with(0, simple(2, {{2, cat({u32le(2), shift_entry, shift_entry, u32le(0)})}})),
       "duplicate terminal in simple GLR action row"},
      {"simple bad tag", with(0, simple(2, {{2, cat({u32le(1), u32le(0), hex({5}), u32le(0)})}})),
       "invalid simple GLR action tag"},
      {"simple split flags", with(0, simple(2, {{2, cat({u32le(1), u32le(0), hex({4, 2}), u32le(0)})}})),
       "invalid simple GLR split flags"},
      {"simple shift flag", with(0, simple(2, {{2, cat({u32le(1), u32le(0), hex({0}), u32le(1), hex({2}), u32le(0)})}})),
       "invalid simple GLR shift replace flag"},
      {"simple reduce cut", with(0, simple(2, {{2, cat({u32le(1), u32le(0), hex({1}), u32le(1), hex({0, 0})})}})),
       "truncated simple GLR reduce length u32"},
      {"simple trailing", with(0, simple(2, {{2, cat({u32le(0), u32le(0), hex({0})})}})),
       "trailing bytes in simple GLR action chunk"},
      {"deferred header", with(3, hex({'G', 'T', 'M', '2', 0})), "truncated deferred GLR metadata header"},
      {"deferred lengths", with(3, cat({gtm2(0, {}, no_rules_record(0, false)), hex({0})})),
       "invalid deferred GLR metadata lengths"},
      {"deferred rules overflow",
       with(3, cat({hex({'G', 'T', 'M', '2'}), u32le(0), u64le(~uint64_t{0}), u64le(0)})),
       "deferred GLR metadata rules overflow"},
      {"deferred count mismatch", with(3, gtm2(5, u64le(0), no_rules_record(1, true))),
       "deferred GLR metadata rule count mismatch"},
      {"deferred first rule missing", with(3, gtm2(1, u64le(0), no_rules_record(1, false))),
       "deferred GLR metadata first-rule mismatch"},
      {"deferred first rule without rules", with(3, gtm2(0, u64le(0), no_rules_record(0, true))),
       "deferred GLR metadata first-rule mismatch"},
      {"action rows differ from states", with(0, cat({u64le(1), u32le(0), u64le(0)})),
       "compact GLR table row count does not match num_states: action=1 goto=0 num_states=2"},
      {"advance narrower than terminals", with(2, cat({u32le(3), u64le(2), u32le(0), u32le(0), u64le(1), u64le(0)})),
       "compact GLR advance width 3 is smaller than 20 terminals"},
      {"advance bit out of range", with(2, cat({u32le(21), u64le(2), u32le(0), u32le(0), u64le(1), u64le(1), u32le(21)})),
       "compact GLR advance terminal 21 is out of range for width 21"},
      {"advance row id", with(2, cat({u32le(21), u64le(2), u32le(0), u32le(1), u64le(1), u64le(0)})),
       "invalid compact GLR advance row id"},
      {"advance rows differ from states", with(2, cat({u32le(21), u64le(1), u32le(0), u64le(1), u64le(0)})),
       "compact GLR advance row count does not match num_states"},
      {"advance wider than the terminals", with(2, cat({u32le(0xFFFFFFFF), u64le(2), u32le(0), u32le(0), u64le(1), u64le(0)})),
       "compact GLR advance width 4294967295 is larger than 20 terminals and the end of input"},
  };
  for (const Case& c : cases) {
    auto got = from_compact_bytes_deferred(c.bytes);
    EXPECT_EQ(got ? std::string("<ok>") : error_of(got.error()), c.error) << c.name;
  }
  auto backing = std::make_shared<const Bytes>(good);
  const std::span<const uint8_t> whole(*backing);
  auto framing = [&](std::span<const uint8_t> bytes, size_t offset) {
    auto got = from_compact_bytes_deferred_backed(bytes, backing, offset);
    return got ? std::string("<ok>") : error_of(got.error());
  };
  EXPECT_EQ(framing(whole, SIZE_MAX), "GLR table backing range overflow");
  EXPECT_EQ(framing(whole, 1), "GLR table section is outside artifact backing");
  const Bytes copy = good;
  EXPECT_EQ(framing(copy, 0), "GLR table section does not match artifact backing");
}

TEST(GlrCompactTableSweep, ReadersSurviveDamage) {
  GLRTable json = real_tables().back().second;
  GLRTable many = synthetic_table(40, true);
  many.rules = many_rules(1024);
  many.num_rules = 1024;
  struct Reader {
    const char* name;
    Bytes valid;
    std::function<void(const Bytes&)> read;
  };
  auto compact = [](const Bytes& b) {
    if (auto r = from_compact_bytes_deferred(b)) (void)r->table.debug_rows();
  };
  const std::vector<Reader> readers = {
      {"compact, plain", to_compact_bytes(json), compact},
      {"compact, simple and deferred", to_compact_bytes(many), compact},
      {"record", glr_table_record_bytes(json), [](const Bytes& b) {
         if (auto r = decode_glr_table_record(b)) (void)r->debug_rows();
       }},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    for (size_t len = 0; len < reader.valid.size(); ++len)
      reader.read(Bytes(reader.valid.begin(), reader.valid.begin() + static_cast<ptrdiff_t>(len)));
    std::mt19937 rng(16110);
    for (int i = 0; i < 3000; ++i) {
      Bytes b = reader.valid;
      for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
      reader.read(b);
    }
  }
}

}  // namespace
}  // namespace zorvane::glr
