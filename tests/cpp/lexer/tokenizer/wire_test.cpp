// The tokenizer's saved forms: golden bytes, reader messages, round trips of
// real tokenizers in every layout, and a truncation/corruption sweep per
// reader.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "test_support/json_terminals.hpp"
#include "tokenizer_test_support.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/lexer/tokenizer_wire/tokenizer_wire.hpp"

namespace zorvane::lexer::wire {
namespace {

using testing::build_dfa;
using testing::StateSpec;
using Bytes = std::vector<uint8_t>;

Bytes hex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size() + 1;) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// ---- Fixtures ----

// Terminal 0 = "a": 0 -a-> 1, state 1 accepts.
Tokenizer tiny() {
  DFA dfa = build_dfa(1, {{{{'a', 1}}, {}, {}, {0}}, {{}, {}, {0}, {}}});
  dfa.set_group_u8set(0, U8Set::from_bytes({'a'}));
  return Tokenizer::from_parts(std::move(dfa), 1, nullptr);
}

using test_support::json_terminals;

Tokenizer json_tokenizer() {
  auto exprs = json_terminals();
  std::vector<uint32_t> parts{0, 1, 2, 2, 2, 3, 4, 4, 4, 4, 4, 4};
  return build_regex_partitioned_with_adaptive(exprs, parts, false).into_tokenizer(12, nullptr);
}

// JSON plus one terminal of thousands of states (a long bounded repeat).
Tokenizer giant_terminal_tokenizer() {
  auto exprs = json_terminals();
  exprs.push_back(parse_regex("#[0-9a-f]{1,3000}", false));
  std::vector<uint32_t> parts{0, 1, 2, 2, 2, 3, 4, 4, 4, 4, 4, 4, 5};
  return build_regex_partitioned_with_adaptive(exprs, parts, false).into_tokenizer(13, nullptr);
}

// A chain of more than 65536 states (4-byte state ids): state i reads 'a'
// to i + 1 and 'b' to 0; the last state accepts.
Tokenizer wide_chain() {
  const uint32_t n = 70000;
  DFA dfa = DFA::new_(n);
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, U8Set::from_bytes({'a', 'b'}));
  for (uint32_t i = 0; i < n; ++i) {
    if (i + 1 < n) dfa.add_transition(i, 'a', i + 1);
    dfa.add_transition(i, 'b', 0);
    dfa.overwrite_state_metadata(i, BitSet::from_sparse_u32(1, std::vector<uint32_t>(i + 1 == n ? 1 : 0, 0)),
                                 BitSet::from_sparse_u32(1, std::vector<uint32_t>{0}));
  }
  return Tokenizer::from_parts(std::move(dfa), 1, nullptr);
}

// The tokenizer with its largest closed suffix of states (every transition
// from the suffix stays in it; the components of a partitioned lexer follow
// state 0) held in one compressed segment.
Tokenizer with_segment(const Tokenizer& base) {
  DFA dfa = base.dfa();
  const uint32_t n = static_cast<uint32_t>(dfa.num_states());
  uint32_t best_lo = n, min_target = n;
  for (uint32_t lo = n; lo-- > 1;) {
    for (const auto& e : dfa.states()[lo].transitions.entries()) min_target = std::min(min_target, e.second);
    if (min_target >= lo) best_lo = lo;
  }
  const uint32_t best_hi = n;
  EXPECT_GT(best_hi - best_lo, 2u);
  // Classes: bytes that every state of the run treats alike.
  std::array<uint8_t, 256> byte_to_class{};
  std::vector<std::vector<uint32_t>> signature(256);
  std::map<std::vector<uint32_t>, uint8_t> class_of;
  std::vector<SharedByteList> members;
  std::vector<std::vector<uint8_t>> member_lists;
  for (int b = 0; b < 256; ++b) {
    std::vector<uint32_t> sig;
    for (uint32_t s = best_lo; s < best_hi; ++s) sig.push_back(dfa.step(s, static_cast<uint8_t>(b)).value_or(UINT32_MAX));
    auto [it, fresh] = class_of.try_emplace(sig, static_cast<uint8_t>(class_of.size()));
    if (fresh) member_lists.emplace_back();
    byte_to_class[b] = it->second;
    member_lists[it->second].push_back(static_cast<uint8_t>(b));
  }
  for (auto& m : member_lists) members.push_back(std::make_shared<const std::vector<uint8_t>>(m));
  std::vector<uint32_t> row_offsets{0};
  std::vector<uint8_t> classes;
  std::vector<uint32_t> targets;
  for (uint32_t s = best_lo; s < best_hi; ++s) {
    for (size_t c = 0; c < member_lists.size(); ++c) {
      if (auto t = dfa.step(s, member_lists[c][0])) {
        classes.push_back(static_cast<uint8_t>(c));
        targets.push_back(*t - best_lo);
      }
    }
    row_offsets.push_back(static_cast<uint32_t>(classes.size()));
    dfa.set_transitions_from_sorted_entries(s, {});  // the segment holds them now
  }
  auto seg = CompressedTransitionSegment::from_rows(best_lo, byte_to_class, std::move(members), std::move(row_offsets),
                                                    CompressedTransitionEntries::from_parts(classes, targets));
  return Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), base.num_terminals(), nullptr, {seg});
}

// ---- Equivalence of a tokenizer read back ----

const std::vector<std::string>& sample_texts() {
  static const std::vector<std::string> texts = {
      R"({"a": [1, -2.5e+3, true, false, null], "b\u00e9": "x\"y"})", "  \t\n", "[]", "0012", "\"unterminated",
      "#0123456789abcdef", "#" + std::string(2999, 'a') + "ff", "tru", "aaaaab", std::string(300, 'a'), "",
  };
  return texts;
}

void expect_same_tokenizer(const Tokenizer& want, const Tokenizer& got) {
  ASSERT_EQ(got.num_states(), want.num_states());
  ASSERT_EQ(got.num_terminals(), want.num_terminals());
  EXPECT_EQ(got.transition_count(), want.transition_count());
  for (uint32_t t = 0; t < want.num_terminals(); ++t) EXPECT_EQ(got.terminal_byte_support(t), want.terminal_byte_support(t));
  for (uint32_t s = 0; s < want.num_states(); ++s) {
    ASSERT_EQ(got.transition_row(s), want.transition_row(s)) << "state " << s;
    ASSERT_EQ(got.state_finalizers(s), want.state_finalizers(s)) << "state " << s;
    ASSERT_EQ(got.state_futures(s), want.state_futures(s)) << "state " << s;
    ASSERT_EQ(got.singleton_epsilon_closure(s), want.singleton_epsilon_closure(s)) << "state " << s;
    auto a = got.matched_terminals_slice(s), b = want.matched_terminals_slice(s);
    ASSERT_EQ(std::vector<uint32_t>(a.begin(), a.end()), std::vector<uint32_t>(b.begin(), b.end())) << "state " << s;
  }
  for (const auto& text : sample_texts()) {
    auto bytes = testing::bytes_of(text);
    EXPECT_EQ(got.execute_from_state(bytes, 0), want.execute_from_state(bytes, 0)) << text;
  }
}

// ---- The readers and writers under test, as one table ----

struct Form {
  const char* name;
  std::function<Bytes(const Tokenizer&)> write;
  // A value, or the error text.
  std::function<std::expected<Tokenizer, std::string>(std::span<const uint8_t>)> read;
};

std::expected<Tokenizer, std::string> via_record(std::span<const uint8_t> b,
                                                 const std::function<Tokenizer(util::RecordReader&)>& f) {
  auto t = util::read_record(b, f);
  if (!t) return std::unexpected(t.error().message());
  return std::move(*t);
}

template <class F>
Bytes record_bytes(F&& write) {
  Bytes out;
  util::RecordWriter w(out);
  auto ok = write(w);
  EXPECT_TRUE(ok.has_value());
  return out;
}

// Runs `f` with this thread's two switches set, restoring them afterwards.
template <class F>
auto with_switches(bool compact, bool external, F&& f) {
  const bool c = set_compact_artifact_serde(compact);
  const bool e = set_external_artifact_serde(external);
  auto out = f();
  set_compact_artifact_serde(c);
  set_external_artifact_serde(e);
  return out;
}

const std::vector<Form>& forms() {
  static const std::vector<Form> table = {
      {"plain field",
       [](const Tokenizer& t) { return record_bytes([&](auto& w) { return serialize_field(t, w); }); },
       [](std::span<const uint8_t> b) { return via_record(b, deserialize_field); }},
      {"packed field",
       [](const Tokenizer& t) {
         return with_switches(true, false, [&] { return record_bytes([&](auto& w) { return serialize_field(t, w); }); });
       },
       [](std::span<const uint8_t> b) {
         return with_switches(true, false, [&] { return via_record(b, deserialize_field); });
       }},
      {"compact artifact",
       [](const Tokenizer& t) { return record_bytes([&](auto& w) { return compact_serialize(t, w); }); },
       [](std::span<const uint8_t> b) { return via_record(b, compact_deserialize); }},
      {"TKP1", to_packed_bytes, from_fast_bytes},
      {"TKF2", to_fast_bytes, from_fast_bytes},
      {"TKF3", to_fast_bytes_with_packed_metadata, from_fast_bytes},
      {"TKF2 backed", to_fast_bytes,
       [](std::span<const uint8_t> b) {
         // Two bytes in front: views start at odd offsets inside the backing.
         auto backing = std::make_shared<std::vector<uint8_t>>(2, 0xEE);
         backing->insert(backing->end(), b.begin(), b.end());
         return from_fast_bytes_backed(std::span<const uint8_t>(*backing).subspan(2), backing, 2);
       }},
      {"TKF3 backed", to_fast_bytes_with_packed_metadata,
       [](std::span<const uint8_t> b) {
         auto backing = std::make_shared<std::vector<uint8_t>>(b.begin(), b.end());
         return from_fast_bytes_backed(*backing, backing, 0);
       }},
      {"TKS2", to_segment_bytes, from_fast_bytes},
      // The giant layout where it applies, TKS2 where it declines (as the
      // savers do).
      {"TKS3", [](const Tokenizer& t) { return build_huge_bytes(t).value_or(to_segment_bytes(t)); }, from_fast_bytes},
      {"TKS3 backed", [](const Tokenizer& t) { return build_huge_bytes(t).value_or(to_segment_bytes(t)); },
       [](std::span<const uint8_t> b) {
         auto backing = std::make_shared<std::vector<uint8_t>>(3, 0xEE);
         backing->insert(backing->end(), b.begin(), b.end());
         return from_fast_bytes_backed(std::span<const uint8_t>(*backing).subspan(3), backing, 3);
       }},
  };
  return table;
}

// ---- Golden bytes ----

TEST(TokenizerWire, TargetRowsGoldenAndDecodeFaults) {
  const std::pair<std::vector<uint32_t>, const char*> golden[] = {
      {{5, 6, 7}, "00 05 06 07"},        // plain 3 bytes, delta 3 bytes: plain wins ties
      {{1000, 1001, 1002}, "01 D0 0F 02 02"},
      {{}, "00"},
      {{300, 1}, "00 AC 02 01"},
  };
  for (const auto& [targets, want] : golden) {
    Bytes row;
    encode_targets(targets, row);
    EXPECT_EQ(row, hex(want)) << want;
    std::vector<uint32_t> back;
    EXPECT_EQ(decode_targets_into(row, targets.size(), 5000, back), std::nullopt);
    EXPECT_EQ(back, targets);
  }
  struct Case {
    const char* row;
    uint64_t count, bound;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"", 0, 10, "missing packed tokenizer target mode"},
      {"02", 0, 10, "invalid packed tokenizer target mode"},
      {"00 FF FF FF FF 0F", 1, UINT64_MAX, std::nullopt},
      {"00 FF FF FF FF 10", 1, UINT64_MAX, "overflowing packed tokenizer target"},
      {"00 05", 2, 10, "truncated packed tokenizer target"},
      {"00 85", 1, 10, "truncated packed tokenizer target"},
      {"01 03", 1, 10, "invalid packed tokenizer target"},  // zigzag 3 = -2
      {"01 02", 2, 10, "truncated packed tokenizer target delta"},
      {"01 FF FF FF FF FF FF FF FF FF 02", 1, 10, "overflowing packed tokenizer target delta"},
      {"00 05 06", 1, 10, "trailing bytes in packed tokenizer target row"},  // before the range check
      {"00 0A 0A", 1, 10, "trailing bytes in packed tokenizer target row"},
      {"00 0A", 1, 10, "packed tokenizer transition target is out of range"},
      {"00", 0, 0, std::nullopt},
      {"00 00", 0, 10, "trailing bytes in packed tokenizer target row"},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> out;
    EXPECT_EQ(decode_targets_into(hex(c.row), c.count, c.bound, out), c.error) << c.row;
  }
}

TEST(TokenizerWire, OffsetChecks) {
  struct Case {
    std::vector<uint32_t> offsets;
    uint64_t count, end;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{0, 2, 1, 3}, 3, 3, "x offsets are not monotonic"},
      {{0, 1, 2}, 3, 2, "x offsets have length 3, expected 4"},
      {{1, 1}, 1, 1, "x offsets do not start at zero"},
      {{0, 7}, 1, 9, "x offsets end at Some(7), expected 9"},
      {{0}, 0, 0, std::nullopt},
      {{0, 0, 5}, 2, 5, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_offsets(c.offsets, c.count, c.end, "x"), c.error);
  EXPECT_EQ(offset(4294967295ull, "x"), 4294967295u);
  EXPECT_EQ(offset(4294967296ull, "tokenizer future").error(), "tokenizer future count exceeds u32");
}

// Every layout of the one-terminal tokenizer "a", byte for byte.
TEST(TokenizerWire, GoldenLayoutsOfATinyTokenizer) {
  const std::string group = "0000000000000000 0000000002000000 0000000000000000 0000000000000000";
  const std::pair<const char*, std::string> golden[] = {
      {"TKF2",
       "544B4632 01000000 02000000 01000000 00000000 01000000 01000000 02 02 00 00" + group +
           "00000000 01000000 01000000 61 0100"  // transitions
           "00000000 00000000 00000000"          // epsilon
           "00000000 00000000 01000000 0000"     // finalizers
           "00000000 01000000 01000000 0000"},   // futures
      {"TKF3",
       "544B4633 01000000 02000000 01000000 00000000 01000000 01000000 02 02 00 00" + group +
           "00000000 01000000 01000000 61 0100"
           "0200000000000000 0000000000000000 0100000000000000 00000000"  // finalizer rows [], [0]
           "0200000000000000 00000000 01000000"                           // finalizer row ids
           "0200000000000000 0100000000000000 00000000 0000000000000000"  // future rows [0], []
           "0200000000000000 00000000 01000000"                           // future row ids
           "0000000000000000 0100000000000000 00000000 0000000000000000"},  // no epsilon states
      {"TKS2",
       "544B5332 01000000 02000000 01000000 00000000 01000000 01000000 0800000000000000" + group +
           "00000000 01000000 01000000 61 0100"
           "00000000 00000000 00000000"
           "00000000 00000000 01000000 0000"
           "00000000 01000000 01000000 0000"
           "0000000000000000"},
      {"TKP1",
       "544B5031 01000000 02000000 0100000000000000" + group +
           "0200000000000000 0100000000000000 61 0000000000000000"  // byte rows ["a"], []
           "0200000000000000 00000000 01000000"                     // row ids
           "0300000000000000 00000000 02000000 03000000"            // target offsets
           "0300000000000000 000100"                                // target rows 00 01 | 00
           "0300000000000000 00000000 00000000 00000000 0000000000000000"  // epsilon
           "0300000000000000 00000000 00000000 01000000 0100000000000000 00000000"
           "0300000000000000 00000000 01000000 01000000 0100000000000000 00000000"
           "0000000000000000"},
  };
  const Tokenizer t = tiny();
  for (const auto& [name, text] : golden) {
    const Form& form = *std::find_if(forms().begin(), forms().end(), [&](const Form& f) { return f.name == std::string(name); });
    EXPECT_EQ(form.write(t), hex(text)) << name;
    auto back = form.read(hex(text));
    ASSERT_TRUE(back.has_value()) << name << ": " << back.error();
    expect_same_tokenizer(t, *back);
  }
  // The compact artifact: the same metadata as offset/value lists, plain
  // (byte, target) transitions.
  const Bytes compact = hex("01000000 02000000 0100000000000000" + group +
                            "0300000000000000 00000000 01000000 01000000 0100000000000000 61"
                            "0100000000000000 01000000"
                            "0300000000000000 00000000 00000000 00000000 0000000000000000"
                            "0300000000000000 00000000 00000000 01000000 0100000000000000 00000000"
                            "0300000000000000 00000000 01000000 01000000 0100000000000000 00000000"
                            "0000000000000000");
  EXPECT_EQ(forms()[2].write(t), compact);
  // Both switches on: the single placeholder byte, and only it reads back.
  EXPECT_EQ(with_switches(true, true, [&] { return record_bytes([&](auto& w) { return serialize_field(t, w); }); }),
            Bytes{0});
  auto placeholder = with_switches(true, true, [] { return via_record(Bytes{0}, deserialize_field); });
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->num_states(), 1u);
  EXPECT_EQ(placeholder->num_terminals(), 0u);
  EXPECT_EQ(placeholder->transition_count(), 0u);
  EXPECT_EQ(with_switches(false, true, [] { return via_record(Bytes{1}, deserialize_field); }).error(),
            "invalid external tokenizer placeholder");
  EXPECT_FALSE(set_compact_artifact_serde(true));
  EXPECT_TRUE(set_compact_artifact_serde(false));
  EXPECT_FALSE(compact_artifact_serde_enabled());
}

// ---- Round trips of real tokenizers ----

TEST(TokenizerWire, RealTokenizersRoundTripInEveryLayout) {
  const std::pair<const char*, Tokenizer> cases[] = {
      {"json", json_tokenizer()},
      {"giant terminal", giant_terminal_tokenizer()},
      {"json with a compressed segment", with_segment(json_tokenizer())},
      {"giant terminal with a compressed segment", with_segment(giant_terminal_tokenizer())},
  };
  for (const auto& [name, original] : cases) {
    for (const Form& form : forms()) {
      SCOPED_TRACE(std::string(name) + " / " + form.name);
      const Bytes bytes = form.write(original);
      auto back = form.read(bytes);
      ASSERT_TRUE(back.has_value()) << back.error();
      expect_same_tokenizer(original, *back);
      // Writing what was read gives the same bytes again, whatever tables
      // the reader built (packed rows, backed views, metadata rows).
      EXPECT_EQ(form.write(*back), bytes);
    }
    // Every layout reads what every other layout's reader built.
    for (const Form& a : forms()) {
      auto first = a.read(a.write(original));
      ASSERT_TRUE(first);
      for (const Form& b : forms()) {
        auto second = b.read(b.write(*first));
        ASSERT_TRUE(second) << a.name << " -> " << b.name;
        EXPECT_EQ(second->materialized_dfa(), original.materialized_dfa()) << a.name << " -> " << b.name;
      }
    }
    // The Tokenizer record holds the materialised automaton and nothing else.
    Bytes rec = record_bytes([&](auto& w) { return write_tokenizer_record(original, w); });
    auto t = via_record(rec, read_tokenizer_record);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->compressed_transition_segments().empty());
    EXPECT_EQ(t->dfa(), original.materialized_dfa());
    Bytes opt = record_bytes([&](auto& w) { return write_optional_tokenizer(&original, w); });
    EXPECT_EQ(opt[0], 1);
    EXPECT_EQ(Bytes(opt.begin() + 1, opt.end()), rec);
  }
}

TEST(TokenizerWire, SegmentsStayApartInThePlainFormsAndExpandInTheOthers) {
  const Tokenizer seg = with_segment(json_tokenizer());
  ASSERT_EQ(seg.compressed_transition_segments().size(), 1u);
  for (const char* kept : {"plain field", "compact artifact", "TKS2"}) {
    const Form& f = *std::find_if(forms().begin(), forms().end(), [&](const Form& x) { return x.name == std::string(kept); });
    auto back = f.read(f.write(seg));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->compressed_transition_segments().size(), 1u) << kept;
    EXPECT_EQ(back->dfa(), seg.dfa()) << kept;  // covered states keep no transitions
  }
  for (const char* expanded : {"packed field", "TKP1", "TKF2", "TKF3"}) {
    const Form& f = *std::find_if(forms().begin(), forms().end(), [&](const Form& x) { return x.name == std::string(expanded); });
    auto back = f.read(f.write(seg));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->compressed_transition_segments().empty()) << expanded;
  }
  EXPECT_EQ(fast_layout_for_write(seg), std::nullopt);
  Bytes buf(16);
  EXPECT_EQ(write_fast_bytes_with_layout(seg, FastTokenizerLayout{}, buf),
            "direct fast tokenizer write requires materialized transitions");
}

TEST(TokenizerWire, WideStateIdsAndCompactedRuntimes) {
  // 70000 states: 4-byte state ids everywhere, the parallel target check.
  const Tokenizer chain = wide_chain();
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    const Bytes bytes = form.write(chain);
    if (std::string_view(form.name).starts_with("TKF")) {
      EXPECT_EQ(bytes[28], 4);
    }
    auto back = form.read(bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->materialized_dfa(), chain.dfa());
    const std::string text = "aaab" + std::string(69999, 'a');
    EXPECT_EQ(back->execute_from_state(testing::bytes_of(text), 0), chain.execute_from_state(testing::bytes_of(text), 0));
  }
  // The fast compaction: thresholds, then the packed rows answer in place.
  auto dense = [](uint32_t states, uint32_t per_state) {
    DFA dfa = DFA::new_(states);
    dfa.ensure_group_capacity(1);
    for (uint32_t s = 0; s < states; ++s) {
      CharTransitions<uint32_t>::Entries row;
      for (uint32_t b = 0; b < per_state; ++b) row.emplace_back(static_cast<uint8_t>(b), (s + b) % states);
      dfa.set_transitions_from_sorted_entries(s, std::move(row));
    }
    return Tokenizer::from_parts(std::move(dfa), 1, nullptr);
  };
  Tokenizer small = dense(3906, 256);
  EXPECT_FALSE(compact_large_fast_runtime(small));
  EXPECT_FALSE(small.dfa().derived_stats_cached_for_testing());  // never counted
  Tokenizer under = dense(3907, 255);  // 996285 transitions
  EXPECT_FALSE(compact_large_fast_runtime(under));
  Tokenizer big = dense(3907, 256);
  ASSERT_TRUE(compact_large_fast_runtime(big));
  ASSERT_TRUE(big.packed_runtime_transitions());
  EXPECT_EQ(big.packed_runtime_transitions()->targets.kind(), PackedUints::Kind::U16);
  EXPECT_FALSE(compact_large_fast_runtime(big));
  for (uint32_t s : {0u, 1234u, 3906u}) EXPECT_EQ(big.transition_row(s), dense(3907, 256).transition_row(s));
  // The fast writer copies the compacted columns in bulk: same bytes.
  EXPECT_EQ(to_fast_bytes(big), to_fast_bytes(dense(3907, 256)));
}

TEST(TokenizerWire, RowIdTablesInByteLayouts) {
  const Bytes bytes{0x34, 0x12, 0x78, 0x56, 0x01, 0x00};
  struct Case {
    uint64_t count;
    size_t width;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {0, 2, std::nullopt},                                  // reads nothing
      {3, 2, std::nullopt},
      {2, 3, "invalid packed tokenizer row-id width"},        // 6 bytes are there
      {3, 3, "truncated packed tokenizer row ids"},           // length before width
      {UINT64_MAX, 4, "packed tokenizer row-id offset overflow"},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    auto got = read_packed_row_ids(bytes, pos, c.count, c.width, nullptr, 0);
    EXPECT_EQ(got ? std::nullopt : std::optional(got.error()), c.error) << c.count << " x " << c.width;
    EXPECT_EQ(pos, got ? c.count * c.width : 0);
  }
  // Owned and backed tables of the same bytes answer alike.
  auto backing = std::make_shared<const std::vector<uint8_t>>(bytes);
  size_t a = 0, b = 0;
  auto owned = read_packed_row_ids(bytes, a, 3, 2, nullptr, 0);
  auto backed = read_packed_row_ids(*backing, b, 3, 2, backing, 0);
  ASSERT_TRUE(owned && backed);
  EXPECT_EQ(backed->kind(), PackedUints::Kind::BackedU16);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(owned->get(i), backed->get(i));
  size_t far = 2;  // the cursor past the start makes offset + cursor overflow
  EXPECT_EQ(read_packed_row_ids(*backing, far, 1, 2, backing, SIZE_MAX).error(), "packed tokenizer backing offset overflow");
  // Written at its own width the table is copied; wider, entry by entry.
  Bytes same, wide;
  write_packed_row_ids_any(same, *owned, 2);
  write_packed_row_ids_any(wide, *backed, 4);
  EXPECT_EQ(same, bytes);
  EXPECT_EQ(wide, hex("34120000 78560000 01000000"));
  Bytes narrow;
  write_packed_row_ids(narrow, std::vector<uint32_t>{0x1FF, 2}, 1);
  EXPECT_EQ(narrow, hex("FF 02"));
}

// ---- Reader messages ----

Bytes tkf_header(const char* magic, uint32_t g, uint32_t s, uint32_t t, std::initializer_list<uint8_t> tail) {
  Bytes b(magic, magic + 4);
  for (uint32_t v : {g, s, t, 0u, 0u, 0u}) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  b.insert(b.end(), tail);
  return b;
}

TEST(TokenizerWire, FastReaderMessages) {
  const Bytes tkf2 = to_fast_bytes(tiny());
  const Bytes tkf3 = to_fast_bytes_with_packed_metadata(tiny());
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto plus = [](Bytes b, std::initializer_list<uint8_t> more) {
    b.insert(b.end(), more);
    return b;
  };
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes{'T', 'K', 'F'}, "invalid fast tokenizer header"},
      {Bytes(tkf2.begin(), tkf2.begin() + 27), "invalid fast tokenizer header"},
      {with(Bytes(tkf2), 0, 'X'), "invalid fast tokenizer header"},
      {tkf_header("TKF2", 0, 0, 0, {}), "fast tokenizer has no states"},
      {tkf_header("TKF2", 0, 1, 0, {}), "truncated fast tokenizer state-id width"},
      {tkf_header("TKF2", 0, 1, 0, {2}), "truncated fast tokenizer terminal-id width"},
      {tkf_header("TKF2", 0, 1, 0, {2, 2}), "truncated fast tokenizer flags"},
      {tkf_header("TKF2", 0, 1, 0, {2, 2, 0}), "truncated fast tokenizer reserved byte"},
      {with(tkf2, 30, 1), "invalid fast tokenizer id widths or flags"},
      {with(tkf2, 28, 3), "invalid fast tokenizer id widths or flags"},
      {with(tkf2, 31, 1), "invalid fast tokenizer id widths or flags"},
      {with(tkf3, 30, 2), "invalid fast tokenizer id widths or flags"},
      {tkf_header("TKF2", 0, 65537, 0, {2, 4, 0, 0}), "fast tokenizer u16 state ids cannot address all states"},
      {tkf_header("TKF2", 65537, 1, 0, {4, 2, 0, 0}), "fast tokenizer u16 terminal ids cannot address all terminals"},
      {tkf_header("TKF2", 1, 1, 0, {2, 2, 0, 0}), "truncated fast tokenizer groups"},
      {tkf_header("TKF2", 0, 1, 0, {2, 2, 0, 0, 0, 0, 0, 0}), "truncated fast tokenizer vector"},
      {with(tkf2, 68, 2), "invalid fast tokenizer transition offsets"},  // offsets 0, 2, 1
      {with(tkf2, 78, 2), "fast tokenizer transition target out of range"},
      {with(tkf2, 100, 1), "invalid fast tokenizer metadata offsets"},
      {with(tkf2, 103, 1), "fast tokenizer terminal id out of range"},
      {plus(tkf2, {0}), "trailing bytes in fast tokenizer"},
      {Bytes(tkf2.begin(), tkf2.end() - 1), "truncated fast tokenizer u16 vector"},
      {with(tkf3, 103, 1), "invalid TKF3 packed metadata"},  // finalizer row [1] with one terminal
      {Bytes(tkf3.begin(), tkf3.end() - 1), "invalid TKF3 metadata: io error: unexpected end of file"},
      {Bytes{'T', 'K', 'S', '3'}, "invalid giant tokenizer header"},
  };
  for (const auto& [input, message] : cases) {
    auto got = from_fast_bytes(input);
    ASSERT_FALSE(got.has_value()) << message;
    EXPECT_EQ(got.error(), message);
  }
  // Bytes after a TKF3 metadata record are ignored; its flag presets the
  // scalar-dispatch cache.
  auto flagged = from_fast_bytes(plus(with(tkf3, 30, 1), {1, 2, 3}));
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->scalar_deterministic_dispatch_known_true());
  Bytes marked = tkf3;
  mark_fast_wire_scalar_deterministic_dispatch(marked);
  EXPECT_EQ(marked, with(tkf3, 30, 1));
  // TKF1: 28-byte header, 4-byte ids.
  Bytes tkf1 = tkf_header("TKF1", 1, 2, 1, {});
  tkf1[20] = 1;
  tkf1[24] = 1;
  Bytes body(tkf2.begin() + 32, tkf2.begin() + 64);
  tkf1.insert(tkf1.end(), body.begin(), body.end());
  for (uint32_t v : {0u, 1u, 1u}) tkf1.insert(tkf1.end(), {static_cast<uint8_t>(v), 0, 0, 0});
  tkf1.push_back('a');
  for (uint32_t v : {1u, 0u, 0u, 0u, 0u, 0u, 1u, 0u, 0u, 1u, 1u, 0u}) tkf1.insert(tkf1.end(), {static_cast<uint8_t>(v), 0, 0, 0});
  auto v1 = from_fast_bytes(tkf1);
  ASSERT_TRUE(v1) << v1.error();
  expect_same_tokenizer(tiny(), *v1);
  // Backed reads need the very range of the backing.
  auto backing = std::make_shared<const std::vector<uint8_t>>(tkf2);
  Bytes copy = tkf2;
  EXPECT_EQ(from_fast_bytes_backed(copy, backing, 0).error(), "fast tokenizer section does not match artifact backing");
  EXPECT_EQ(from_fast_bytes_backed(*backing, backing, 1).error(), "fast tokenizer section is outside artifact backing");
  EXPECT_EQ(from_fast_bytes_backed(*backing, backing, SIZE_MAX).error(), "fast tokenizer backing range overflow");
  // A buffer one byte too long is refused with both lengths.
  auto layout = fast_layout_for_write(tiny());
  ASSERT_TRUE(layout);
  Bytes out(layout->total_len + 1, 0xAB);
  EXPECT_EQ(write_fast_bytes_with_layout(tiny(), *layout, out), "fast tokenizer output has length 120, expected 119");
  EXPECT_EQ(out, Bytes(120, 0xAB));
}

TEST(TokenizerWire, FastMetadataRowsFollowStoredOrder) {
  // TKF2 lists stored as 1, 3 and as 3, 1 become two rows; TKF3 refuses 3, 1.
  DFA dfa = build_dfa(4, {{{}, {}, {1, 3}, {}}, {{}, {}, {1, 3}, {}}, {{}, {}, {}, {}}});
  const Bytes tkf2 = to_fast_bytes(Tokenizer::from_parts(dfa, 4, nullptr));
  Bytes swapped = tkf2;
  // Finalizer ids of state 1 (after 32 + 128 group bytes, 16 transition
  // offset bytes, 16 epsilon offset bytes, 16 finalizer offset bytes and
  // state 0's two ids).
  const size_t at = 32 + 128 + 16 + 16 + 16 + 4;
  ASSERT_EQ(swapped[at], 1);
  std::swap(swapped[at], swapped[at + 2]);
  auto same = from_fast_bytes(tkf2), distinct = from_fast_bytes(swapped);
  ASSERT_TRUE(same && distinct);
  EXPECT_EQ(same->packed_runtime_metadata()->finalizer_rows->size(), 2u);  // {1,3} and {}
  EXPECT_EQ(distinct->packed_runtime_metadata()->finalizer_rows->size(), 3u);
  EXPECT_EQ(same->packed_runtime_metadata()->finalizer_row_ids.get(1), 0u);  // first state's set is row 0
  EXPECT_EQ(same->packed_runtime_metadata()->epsilon_states->size(), 0u);
}

TEST(TokenizerWire, RecordReaderMessages) {
  const Tokenizer t = tiny();
  auto packed = [&](auto edit) {
    Bytes b = to_packed_bytes(t);
    edit(b);
    return from_fast_bytes(b);
  };
  auto compact = [&](auto edit) {
    Bytes b = forms()[2].write(t);
    edit(b);
    return forms()[2].read(b);
  };
  // Offsets inside the golden records above.
  const std::pair<std::expected<Tokenizer, std::string>, std::string> cases[] = {
      {packed([](Bytes& b) { b[4] = 2; }), "packed tokenizer has 1 group byte sets for 2 terminals"},
      {packed([](Bytes& b) { b[85] = 2; }), "packed tokenizer byte-row id is out of range"},
      {packed([](Bytes& b) { b[122] = 2; }), "packed tokenizer transition target is out of range"},
      {packed([](Bytes& b) { b[121] = 2; }), "invalid packed tokenizer target mode"},
      {packed([](Bytes& b) { b[b.size() - 12] = 1; }), "packed tokenizer terminal is out of range"},
      {packed([](Bytes& b) { b[b.size() - 28] = 2; }), "future offsets are not monotonic"},
      {compact([](Bytes& b) { b[85] = 2; }), "compact tokenizer transition target 2 is out of range for 2 states"},
      {compact([](Bytes& b) { b[b.size() - 12] = 1; }), "compact tokenizer terminal 1 is out of range for 1 terminals"},
      {compact([](Bytes& b) { b[0] = 0; }), "compact tokenizer has 1 group byte sets for 0 terminals"},
  };
  for (const auto& [got, message] : cases) {
    ASSERT_FALSE(got.has_value()) << message;
    EXPECT_EQ(got.error(), message);
  }
  // Segments: one that ends exactly at S is accepted, one whose range
  // overflows or runs past S is refused.
  const Tokenizer seg = with_segment(json_tokenizer());
  const auto& s0 = seg.compressed_transition_segments()[0];
  for (auto [offset, count, message] : {std::tuple<uint32_t, uint32_t, const char*>{4294967295u, 1, "compressed tokenizer segment state range overflow"},
                                        {seg.num_states() - s0.state_count + 1, s0.state_count, nullptr}}) {
    CompressedTransitionSegment moved = s0.placed_at(offset);
    moved.state_count = count;
    DFA dfa = seg.dfa();
    Tokenizer t2 = Tokenizer::from_packed_parts(dfa, seg.num_terminals(), nullptr, nullptr, {moved});
    auto back = forms()[2].read(forms()[2].write(t2));
    ASSERT_FALSE(back);
    if (message) {
      EXPECT_EQ(back.error(), message);
    } else {
      EXPECT_TRUE(back.error().starts_with("compressed tokenizer segment ends at")) << back.error();
    }
  }
  Tokenizer at_end = Tokenizer::from_packed_parts(seg.dfa(), seg.num_terminals(), nullptr, nullptr,
                                                  {s0.placed_at(seg.num_states() - s0.state_count)});
  EXPECT_TRUE(forms()[2].read(forms()[2].write(at_end)));
}

TEST(TokenizerWire, SegmentLayoutMessages) {
  const Bytes tks2 = to_segment_bytes(with_segment(json_tokenizer()));
  auto header = [](uint32_t s, uint32_t g) {
    Bytes b{'T', 'K', 'S', '2'};
    for (uint32_t v : {g, s, 0u, 0u, 0u, 0u, 8u, 0u}) {
      for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    return b;
  };
  // Two segments: touching is accepted, one state of overlap is refused.
  const Tokenizer base = with_segment(json_tokenizer());
  const auto& s0 = base.compressed_transition_segments()[0];
  // Room for two copies of the segment after the automaton's states.
  const uint32_t first = base.num_states();
  auto two = [&](uint32_t gap) {
    CompressedTransitionSegment a = s0.placed_at(first), b = s0.placed_at(first + gap);
    DFA dfa = base.dfa();
    for (uint32_t k = 0; k < 2 * s0.state_count; ++k) dfa.add_state();
    return to_segment_bytes(Tokenizer::from_packed_parts(dfa, base.num_terminals(), nullptr, nullptr, {a, b}));
  };
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes(tks2.begin(), tks2.begin() + 35), "invalid compressed tokenizer header"},
      {header(0, 0), "compressed tokenizer has no states"},
      {header(1, 0), "truncated compressed tokenizer vector"},
      {header(1, 1), "truncated compressed tokenizer groups"},
      {[&] { Bytes b = tks2; b.push_back(0); return b; }(), "trailing bytes in compressed tokenizer"},
      {Bytes(tks2.begin(), tks2.end() - 1), "truncated compressed tokenizer segments"},
      {two(s0.state_count - 1), "invalid compressed tokenizer segment state range"},
  };
  for (const auto& [input, message] : cases) {
    auto got = from_fast_bytes(input);
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(got.error(), message);
  }
  auto touching = from_fast_bytes(two(s0.state_count));
  EXPECT_TRUE(touching) << touching.error();
}

// The plain form used to attach whatever segment list it read; stepping
// trusts a segment's layout, so a damaged one must be refused.
TEST(TokenizerWire, PlainFormRefusesDamagedSegments) {
  const Tokenizer seg = with_segment(json_tokenizer());
  Bytes good = forms()[0].write(seg);
  ASSERT_TRUE(forms()[0].read(good));
  // The last entry's target (4 bytes before the trailing u64 count) points
  // far past the segment.
  Bytes bad = good;
  bad[bad.size() - 9] = 0x7F;
  auto got = forms()[0].read(bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "compressed tokenizer segment is not well formed");
}

// State 0 reads 'x' into a segment of `count` states: local state l reads
// 'a' to l + 1 and, for l < count - 35000, 'z' to l + 35000 (a delta beyond
// 16 bits). The last state accepts.
Tokenizer jump_segment(uint32_t count, uint32_t terminals = 1) {
  DFA dfa = DFA::new_(count + 1);
  dfa.ensure_group_capacity(terminals);
  dfa.set_group_u8set(0, U8Set::from_bytes({'a', 'x', 'z'}));
  dfa.add_transition(0, 'x', 1);
  for (uint32_t s = 0; s <= count; ++s) {
    dfa.overwrite_state_metadata(s, BitSet::from_sparse_u32(terminals, std::vector<uint32_t>(s == count ? 1 : 0, 0)),
                                 BitSet::from_sparse_u32(terminals, std::vector<uint32_t>(s == count ? 0 : 1, 0)));
  }
  std::array<uint8_t, 256> map;
  map.fill(2);
  map['a'] = 0;
  map['z'] = 1;
  std::vector<SharedByteList> members = {std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'a'}),
                                         std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'z'})};
  std::vector<uint8_t> rest;
  for (int b = 0; b < 256; ++b) {
    if (b != 'a' && b != 'z') rest.push_back(static_cast<uint8_t>(b));
  }
  members.push_back(std::make_shared<const std::vector<uint8_t>>(rest));
  std::vector<uint32_t> offsets{0};
  std::vector<uint8_t> cls;
  std::vector<uint32_t> targets;
  for (uint32_t l = 0; l < count; ++l) {
    if (l + 1 < count) {
      cls.push_back(0);
      targets.push_back(l + 1);
    }
    if (l + 35000 < count) {
      cls.push_back(1);
      targets.push_back(l + 35000);
    }
    offsets.push_back(static_cast<uint32_t>(cls.size()));
  }
  auto seg = CompressedTransitionSegment::from_rows(1, map, std::move(members), std::move(offsets),
                                                    CompressedTransitionEntries::from_parts(cls, targets));
  return Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), terminals, nullptr, {seg});
}

TEST(TokenizerWire, GiantLayoutWritesDeltaRowsAndChecksThem) {
  const Tokenizer t = jump_segment(40000);
  const auto tks3 = build_huge_bytes(t);
  ASSERT_TRUE(tks3);
  // Rows: (a +1, z +35000), (a +1), (): one overflow entry; 1-byte row ids.
  const size_t seg = tks3->size() - (28 + 256 + 40000 + 4 * 4 + 3 * 3 + 8);
  auto u32_at = [&](size_t p) { return uint32_t{(*tks3)[p]} | (uint32_t{(*tks3)[p + 1]} << 8); };
  ASSERT_EQ(u32_at(seg), 1u);         // state offset
  ASSERT_EQ(u32_at(seg + 12), 3u);    // rows
  ASSERT_EQ(u32_at(seg + 20), 1u);    // overflow records
  const size_t row_ids = seg + 284, deltas = row_ids + 40000 + 16 + 3, overflow = deltas + 6;
  ASSERT_EQ((*tks3)[deltas + 2], 0x00);
  ASSERT_EQ((*tks3)[deltas + 3], 0x80);  // the sentinel
  ASSERT_EQ(u32_at(overflow), 1u);
  auto patched = [&](std::initializer_list<std::pair<size_t, uint8_t>> edits) {
    Bytes b = *tks3;
    for (auto [at, v] : edits) b[at] = v;
    return b;
  };
  auto read_backed = [](const Bytes& b) {
    auto backing = std::make_shared<const std::vector<uint8_t>>(b);
    return from_fast_bytes_backed(*backing, backing, 0);
  };
  struct Case {
    Bytes input;
    std::optional<std::string> owned, backed;  // absent: loads
  };
  const Case cases[] = {
      {Bytes(tks3->begin(), tks3->begin() + 51), "invalid giant tokenizer header", "invalid giant tokenizer header"},
      {patched({{50, 2}}), "invalid giant tokenizer row-id widths", "invalid giant tokenizer row-id widths"},
      {patched({{20, static_cast<uint8_t>((*tks3)[20] + 1)}}), "invalid giant tokenizer coverage or trailing bytes",
       "invalid giant tokenizer coverage or trailing bytes"},
      {[&] { Bytes b = *tks3; b.push_back(0); return b; }(), "invalid giant tokenizer coverage or trailing bytes",
       "invalid giant tokenizer coverage or trailing bytes"},
      // The last state takes the first row: 'a' leaves the segment.
      {patched({{row_ids + 39999, 0}}), "giant tokenizer transition row or target out of range",
       "giant tokenizer transition row or target out of range"},
      // A second sentinel after the last overflow record.
      {patched({{deltas + 4, 0x00}, {deltas + 5, 0x80}}), "invalid giant tokenizer row delta",
       "missing giant tokenizer overflow record"},
      // The record names an entry whose delta is plain (+1 now): only the
      // strict scan of borrowed deltas sees it.
      {patched({{deltas + 2, 0x01}, {deltas + 3, 0x00}}), std::nullopt, "invalid giant tokenizer overflow table"},
      {patched({{seg + 28 + 'q', 3}}), "giant tokenizer byte class out of range", "giant tokenizer byte class out of range"},
      {patched({{seg + 24, 0}}), "invalid giant tokenizer segment header", "invalid giant tokenizer segment header"},
  };
  for (const Case& c : cases) {
    auto owned = from_fast_bytes(c.input);
    auto backed = read_backed(c.input);
    EXPECT_EQ(owned ? std::nullopt : std::optional(owned.error()), c.owned);
    EXPECT_EQ(backed ? std::nullopt : std::optional(backed.error()), c.backed);
  }
  // A byte class of 255 means "no class" even with 255 classes.
  auto back = read_backed(*tks3);
  ASSERT_TRUE(back);
  expect_same_tokenizer(t, *back);
  ASSERT_EQ(back->packed_compressed_transition_segments().size(), 1u);
  EXPECT_TRUE(back->packed_compressed_transition_segments()[0].deltas.is_backed());
  EXPECT_EQ(back->transition_count(), t.transition_count());
  // A segment that does not reach the last state: the giant writer declines.
  Tokenizer gap = Tokenizer::from_packed_parts(t.dfa(), 1, nullptr, nullptr,
                                               {t.compressed_transition_segments()[0].placed_at(0)});
  EXPECT_EQ(build_huge_bytes(gap), std::nullopt);
  EXPECT_EQ(build_huge_bytes(json_tokenizer()), std::nullopt);
}

TEST(TokenizerWire, LargeSegmentedRuntimesCompactIntoPackedTables) {
  Tokenizer small = jump_segment(99999);
  EXPECT_FALSE(compact_large_runtime(small));
  Tokenizer many_terminals = jump_segment(100000, 129);
  EXPECT_FALSE(compact_large_runtime(many_terminals));
  EXPECT_FALSE(compact_large_fast_runtime(many_terminals));
  const Tokenizer original = jump_segment(100000);
  Tokenizer t = original;
  ASSERT_TRUE(compact_large_runtime(t));
  EXPECT_TRUE(t.compressed_transition_segments().empty());
  ASSERT_EQ(t.packed_compressed_transition_segments().size(), 1u);
  ASSERT_TRUE(t.packed_runtime_metadata());
  // Equal sets share a row: every state but the last has the same sets.
  EXPECT_EQ(t.packed_runtime_metadata()->finalizer_rows->size(), 2u);
  EXPECT_EQ(t.packed_runtime_metadata()->finalizer_row_ids.get(0), t.packed_runtime_metadata()->finalizer_row_ids.get(5));
  EXPECT_FALSE(compact_large_runtime(t));
  for (uint32_t s : {0u, 1u, 2u, 64999u, 65000u, 99999u, 100000u}) {
    EXPECT_EQ(t.transition_row(s), original.transition_row(s)) << s;
    EXPECT_EQ(t.state_finalizers(s), original.state_finalizers(s)) << s;
  }
  const std::string text = "x" + std::string(20, 'a') + "z" + std::string(64979, 'a');
  EXPECT_EQ(t.execute_from_state(testing::bytes_of(text), 0), original.execute_from_state(testing::bytes_of(text), 0));
  // The compacted tokenizer writes TKS3 from its packed tables, with the
  // same bytes as from the segments it came from.
  auto from_packed = build_huge_bytes(t);
  ASSERT_TRUE(from_packed);
  EXPECT_EQ(*from_packed, *build_huge_bytes(original));
}
// ---- Truncation and corruption sweep ----

// Touches every answer a loaded tokenizer gives, so that a reader that let
// a bad count or id through shows up here (and under the sanitizers).
void exercise(const Tokenizer& t) {
  const uint32_t n = std::min<uint32_t>(t.num_states(), 2000);
  for (uint32_t s = 0; s < n; ++s) {
    (void)t.transition_row(s);
    (void)t.singleton_epsilon_closure(s);
    (void)t.matched_terminals_slice(s);
    (void)t.state_futures(s).count_ones();
  }
  (void)t.transition_count();
  (void)t.materialized_dfa();
  for (const auto& text : sample_texts()) (void)t.execute_from_state(testing::bytes_of(text), 0);
}

TEST(TokenizerWire, EveryPrefixAndRandomFlipEndsInAValueOrAnError) {
  const Tokenizer sources[] = {tiny(), with_segment(json_tokenizer())};
  std::mt19937 rng(52);
  for (const Form& form : forms()) {
    for (const Tokenizer& source : sources) {
      SCOPED_TRACE(form.name);
      const Bytes valid = form.write(source);
      ASSERT_TRUE(form.read(valid));
      // Every proper prefix fails (the forms have no optional tail).
      const size_t step = valid.size() > 4000 ? 7 : 1;
      for (size_t len = 0; len < valid.size(); len += step) {
        auto got = form.read(std::span<const uint8_t>(valid).first(len));
        if (got) exercise(*got);
        EXPECT_FALSE(got) << len;
      }
      for (int round = 0; round < 1500; ++round) {
        Bytes b = valid;
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < flips; ++k) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        auto got = form.read(b);
        if (got) exercise(*got);
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::lexer::wire
