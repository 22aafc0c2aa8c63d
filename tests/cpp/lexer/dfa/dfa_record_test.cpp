#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zorvane/error/catch.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/dfa/dfa_wire.hpp"
#include "zorvane/lexer/ds/records.hpp"
#include "zorvane/util/json_reader.hpp"

namespace zorvane::lexer {
namespace {

BitSet bits(uint64_t len, std::initializer_list<uint32_t> members) {
  std::vector<uint32_t> m(members);
  return BitSet::from_sparse_u32(len, m);
}

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The worked example: two states, one group, one epsilon edge 0 -> 1.
DFA example_dfa() {
  DFA d = DFA::new_(2);
  d.ensure_group_capacity(1);
  d.set_group_u8set(0, U8Set::from_bytes({0x61}));
  d.add_transition(0, 0x61, 1);
  d.overwrite_state_metadata(0, BitSet(1), bits(1, {0}));
  d.overwrite_state_metadata(1, bits(1, {0}), BitSet(1));
  d.add_epsilon_transition(0, 1);
  return d;
}

TEST(DfaRecord, WorkedExampleBytes) {
  const std::vector<uint8_t> expected = concat({
      hex("04 00 00 00 00 00 00 00"),
      hex("01 00 00 00 00 00 00 00  61 01 00 00 00"),
      hex("01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00"),
      hex("01 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00"),
      hex("00 00 00 00 00 00 00 00"),
      hex("01 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00"),
      hex("01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00"),
      hex("04 00 00 00 00 00 00 00  00 FF FF FF FF  01 45 53 50 45  02 00 00 00 00  03 01 00 00 00"),
      zeros(32),
      hex("04 00 00 00 00 00 00 00  00 FF FF FF FF  01 54 53 50 45  02 02 00 00 00  03 01 00 00 00"),
      zeros(32),
      hex("01 00 00 00 00 00 00 00"),
      hex("00 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00"),
      zeros(16),
  });
  ASSERT_EQ(expected.size(), 285u);
  const DFA dfa = example_dfa();
  auto bytes = serialize_dfa(dfa);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(dfa_record_size(dfa), 285u);
  auto back = deserialize_dfa(expected);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, dfa);
  EXPECT_FALSE(back->structural_hash_cached_for_testing());
  EXPECT_EQ(back->min_match_byte_len(), 0u);
}

DFA with_epsilon_fanout(std::vector<std::pair<uint32_t, size_t>> sources, size_t n) {
  DFA d = DFA::new_(n);
  d.ensure_group_capacity(2);
  for (uint32_t s = 0; s < n; ++s) d.add_transition(s, 'x', (s + 1) % n);
  for (auto [src, count] : sources) {
    // Targets in a scrambled order that writing must keep.
    for (size_t k = 0; k < count; ++k) d.add_epsilon_transition(src, static_cast<uint32_t>((k * 7 + 3) % n));
  }
  return d;
}

TEST(DfaRecord, RoundTripsAndLayout) {
  struct Case {
    const char* name;
    DFA dfa;
    size_t wire_states;  // N
  };
  DFA plain = DFA::new_(2);
  plain.ensure_group_capacity(1);
  plain.add_transition(0, 'a', 1);
  const Case cases[] = {
      {"no states", DFA::new_(0), 0},
      {"no epsilon edges", plain, 2},
      {"253 targets: one metadata state", with_epsilon_fanout({{1, 253}}, 300), 302},
      {"254 targets: two metadata states", with_epsilon_fanout({{1, 254}}, 300), 303},
      {"several sources", with_epsilon_fanout({{5, 3}, {0, 300}, {2, 1}}, 400), 400 + 2 + 1 + 1 + 1},
  };
  for (const Case& c : cases) {
    auto bytes = serialize_dfa(c.dfa);
    ASSERT_TRUE(bytes.has_value()) << c.name;
    EXPECT_EQ(dfa_record_size(c.dfa), bytes->size()) << c.name;
    util::RecordReader r(*bytes);
    EXPECT_EQ(r.u64(), c.wire_states) << c.name;
    auto back = deserialize_dfa(*bytes);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().display();
    EXPECT_EQ(*back, c.dfa) << c.name;
  }

  // Metadata states follow the real states by increasing source, each
  // source's chunks adjacent: sources 0 (2 chunks), 2, 5.
  auto bytes = *serialize_dfa(with_epsilon_fanout({{5, 3}, {0, 300}, {2, 1}}, 400));
  auto wire = util::read_record(bytes, [](util::RecordReader& r) {
    std::vector<DfaStateWire> states(r.u64());
    for (auto& s : states) {
      s.transitions = read_char_transitions(r);
      s.finalizers = read_bit_set(r);
      s.possible_future_group_ids = read_bit_set(r);
    }
    return states;
  });
  ASSERT_TRUE(wire.has_value());
  std::vector<uint32_t> sources;
  std::vector<size_t> sizes;
  for (size_t i = 400; i + 1 < wire->size(); ++i) {
    sources.push_back(*(*wire)[i].transitions.get(2));
    sizes.push_back((*wire)[i].transitions.size());
  }
  EXPECT_EQ(sources, (std::vector<uint32_t>{0, 0, 2, 5}));
  EXPECT_EQ(sizes, (std::vector<size_t>{256, 3 + 47, 4, 6}));
  EXPECT_EQ(*wire->back().transitions.get(3), 4u);
}

TEST(DfaRecord, WriterRefusesReservedTarget) {
  DFA d = DFA::new_(1);
  d.add_transition(0, 'a', kDeadTransitionTarget);
  std::vector<uint8_t> out = {7};
  util::RecordWriter w(out);
  auto written = write_dfa_record(w, d);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(),
            Error::serialization("lexer DFA contains the reserved dead transition target"));
  EXPECT_EQ(out, std::vector<uint8_t>{7});
  EXPECT_EQ(dfa_record_size(d).error(), written.error());

  // An epsilon target past the state count is written unchanged and refused on reading.
  DFA e = DFA::new_(1);
  e.add_epsilon_transition(0, 5);
  auto bytes = serialize_dfa(e);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(deserialize_dfa(*bytes).error(),
            Error::serialization("lexer epsilon metadata target is out of range"));
}

// A hand-built wire record: real states without content, then the given rows.
struct Row {
  std::vector<std::pair<uint8_t, uint32_t>> entries;
  BitSet fin = BitSet();
};

std::vector<uint8_t> wire_record(size_t real, const std::vector<Row>& rows) {
  std::vector<uint8_t> out;
  util::RecordWriter w(out);
  w.u64(real + rows.size());
  for (size_t i = 0; i < real; ++i) {
    write_record(w, CharTransitions<uint32_t>());
    write_record(w, BitSet());
    write_record(w, BitSet());
  }
  for (const Row& row : rows) {
    write_record(w, CharTransitions<uint32_t>(row.entries));
    write_record(w, row.fin);
    write_record(w, BitSet());
  }
  w.u64(0);
  return out;
}

constexpr uint32_t kDead = kDeadTransitionTarget;
constexpr uint32_t kEdge = kEpsilonEdgeTag;
constexpr uint32_t kTrail = kEpsilonTrailerTag;

Row meta(uint32_t src, std::vector<std::pair<uint8_t, uint32_t>> targets) {
  Row r{{{0, kDead}, {1, kEdge}, {2, src}}};
  r.entries.insert(r.entries.end(), targets.begin(), targets.end());
  return r;
}
Row trailer(uint32_t real, uint32_t m) { return Row{{{0, kDead}, {1, kTrail}, {2, real}, {3, m}}}; }

TEST(DfaRecord, DecodeMessages) {
  struct Case {
    const char* message;  // "" = reads fine
    size_t real;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"", 2, {meta(0, {{3, 1}, {4, 0}}), trailer(2, 1)}},
      {"", 2, {meta(1, {{3, 1}}), trailer(2, 1)}},  // self edge
      {"malformed lexer epsilon metadata trailer", 2,
       {meta(0, {{3, 1}}), Row{{{0, kDead}, {1, kTrail}, {2, 2}, {3, 1}}, bits(1, {0})}}},
      {"malformed lexer epsilon metadata trailer", 2,
       {meta(0, {{3, 1}}), Row{{{0, kDead}, {1, kTrail}, {2, 2}, {3, 1}, {4, 0}}}}},
      {"lexer epsilon metadata trailer omitted real-state count", 2,
       {meta(0, {{3, 1}}), Row{{{0, kDead}, {1, kTrail}, {3, 1}, {4, 0}}}}},
      {"lexer epsilon metadata trailer omitted metadata-state count", 2,
       {meta(0, {{3, 1}}), Row{{{0, kDead}, {1, kTrail}, {2, 2}, {4, 0}}}}},
      {"lexer epsilon metadata counts do not match serialized state count", 2,
       {meta(0, {{3, 1}}), trailer(2, 0)}},
      {"lexer epsilon metadata counts do not match serialized state count", 2,
       {meta(0, {{3, 1}}), trailer(1, 1)}},
      {"malformed lexer epsilon metadata state", 2,
       {Row{{{0, kDead}, {1, kEdge}, {2, 0}, {3, 1}}, bits(2, {1})}, trailer(2, 1)}},
      {"malformed lexer epsilon metadata state", 2,
       {Row{{{0, kDead}, {1, kEdge}, {2, 0}}}, trailer(2, 1)}},
      {"malformed lexer epsilon metadata state", 2,
       {Row{{{0, 0}, {1, kEdge}, {2, 0}, {3, 1}}}, trailer(2, 1)}},
      {"malformed lexer epsilon metadata state", 2,
       {Row{{{0, kDead}, {1, kTrail}, {2, 0}, {3, 1}}}, trailer(2, 1)}},
      {"lexer epsilon metadata omitted source state", 2,
       {Row{{{0, kDead}, {1, kEdge}, {3, 1}, {4, 0}}}, trailer(2, 1)}},
      {"lexer epsilon metadata source is out of range", 2, {meta(2, {{3, 1}}), trailer(2, 1)}},
      {"lexer epsilon metadata target slots are not contiguous", 3,
       {meta(0, {{3, 1}, {4, 2}, {6, 0}}), trailer(3, 1)}},
      {"lexer epsilon metadata target is out of range", 2, {meta(0, {{3, 2}}), trailer(2, 1)}},
      {"lexer epsilon metadata contains a duplicate edge", 2,
       {meta(0, {{3, 1}, {4, 1}}), trailer(2, 1)}},
      {"lexer epsilon metadata contains a duplicate edge", 2,
       {meta(0, {{3, 1}}), meta(0, {{3, 1}}), trailer(2, 2)}},
      // Mended: a real transition must name a real state.
      {"lexer DFA transition target is out of range", 0,
       {Row{{{'a', 1}}, BitSet()}}},
  };
  for (const Case& c : cases) {
    auto result = deserialize_dfa(wire_record(c.real, c.rows));
    if (c.message[0] == '\0') {
      EXPECT_TRUE(result.has_value()) << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value()) << c.message;
      EXPECT_EQ(result.error(), Error::serialization(c.message));
    }
  }
  // A last state without both markers: every state is real.
  auto plain = deserialize_dfa(wire_record(0, {Row{{{0, kDead}}}}));
  EXPECT_EQ(plain.error(), Error::serialization("lexer DFA transition target is out of range"));
  auto real = deserialize_dfa(wire_record(2, {Row{{{0, 1}, {1, kTrail}, {2, 2}, {3, 1}}}}));
  EXPECT_EQ(real.error(), Error::serialization("lexer DFA transition target is out of range"));
  auto ok = deserialize_dfa(wire_record(2, {Row{{{0, 1}, {1, 0}}}}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->num_states(), 3u);
}

TEST(DfaRecord, SharedHandlesComeBackSeparate) {
  auto bytes = *serialize_dfa(example_dfa());
  bytes.insert(bytes.end(), bytes.begin(), bytes.end());
  auto pair = util::read_record(bytes, [](util::RecordReader& r) {
    auto a = read_shared_dfa_record(r);
    auto b = read_shared_dfa_record(r);
    EXPECT_TRUE(r.at_end());
    return std::pair{a, b};
  });
  ASSERT_TRUE(pair.has_value());
  EXPECT_NE(pair->first.get(), pair->second.get());
  EXPECT_EQ(*pair->first, *pair->second);
}

// Whatever the bytes, reading ends in a Serialization error or a DFA that
// every query can walk without breaking an invariant.
void expect_safe(std::span<const uint8_t> bytes) {
  auto result = error::catch_internal_invariant([&]() -> Result<DFA> {
    auto dfa = deserialize_dfa(bytes);
    if (!dfa) return dfa;
    (void)dfa->min_match_byte_len();
    (void)dfa->all_singleton_epsilon_closures();
    for (uint32_t s = 0; s < dfa->num_states(); ++s) {
      const uint32_t one[] = {s};
      (void)dfa->step_all(one, 'a');
    }
    DFA copy = *dfa;
    copy.recompute_possible_futures();
    auto again = serialize_dfa(*dfa);
    if (again) {
      auto back = deserialize_dfa(*again);
      if (!back || !(*back == *dfa)) ADD_FAILURE() << "re-read differs";
    }
    return dfa;
  });
  if (!result) {
    EXPECT_EQ(result.error().kind(), ErrorKind::Serialization) << result.error().display();
  }
}

TEST(DfaRecord, TruncatedAndBitFlippedRecords) {
  DFA mixed = with_epsilon_fanout({{1, 5}, {3, 2}}, 6);
  mixed.overwrite_state_metadata(2, bits(2, {1}), bits(2, {0, 1}));
  for (const DFA& dfa : {example_dfa(), mixed}) {
    const std::vector<uint8_t> bytes = *serialize_dfa(dfa);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      auto r = deserialize_dfa(std::span<const uint8_t>(bytes.data(), cut));
      ASSERT_FALSE(r.has_value()) << "cut " << cut;
      EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
    }
    for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
      std::vector<uint8_t> flipped = bytes;
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      expect_safe(flipped);
    }
    std::mt19937 rng(7);
    for (int round = 0; round < 500; ++round) {
      std::vector<uint8_t> noisy = bytes;
      for (int k = 0; k < 3; ++k) noisy[rng() % noisy.size()] = static_cast<uint8_t>(rng());
      expect_safe(noisy);
    }
  }
  // A huge state count is refused before anything is reserved.
  std::vector<uint8_t> huge = hex("FF FF FF FF FF FF FF 7F 00");
  EXPECT_EQ(deserialize_dfa(huge).error(), Error::serialization("io error: unexpected end of file"));
}

constexpr const char* kExampleJson = R"({
  "states": [
    {"transitions": {"entries": [[97, 1]]}, "finalizers": {"words": [0], "len": 1},
     "possible_future_group_ids": {"words": [1], "len": 1}, "extra": true},
    {"transitions": {"entries": []}, "finalizers": [[1], 1],
     "possible_future_group_ids": {"words": [0], "len": 1}},
    [{"entries": [[0, 4294967295], [1, 1162892101], [2, 0], [3, 1]]},
     {"words": [], "len": 0}, {"words": [], "len": 0}],
    {"transitions": [[[0, 4294967295], [1, 1162892116], [2, 2], [3, 1]]],
     "finalizers": {"words": [], "len": 0}, "possible_future_group_ids": {"words": [], "len": 0}}
  ],
  "group_id_to_u8set": [{"lo": 158456325028528675187087900672, "hi": 0}]
})";

TEST(DfaJson, ReadsTheSameDfa) {
  auto dfa = dfa_from_json(kExampleJson);
  ASSERT_TRUE(dfa.has_value()) << dfa.error().display();
  EXPECT_EQ(*dfa, example_dfa());
  auto array_form = dfa_from_json(R"([[[{"entries": []}, [[], 0], [[], 0]]], [[0, 0]]])");
  ASSERT_TRUE(array_form.has_value()) << array_form.error().display();
  EXPECT_EQ(array_form->num_states(), 1u);
  EXPECT_EQ(array_form->num_groups(), 1u);
}

TEST(DfaJson, Errors) {
  struct Case {
    const char* json;
    const char* message;  // before " at line ..."
  };
  const Case cases[] = {
      {R"({"group_id_to_u8set": []})", "missing field `states`"},
      {R"({"states": [], "states": [], "group_id_to_u8set": []})", "duplicate field `states`"},
      {R"(5)", "invalid type: integer `5`, expected struct DfaWire"},
      {R"({"states": 5, "group_id_to_u8set": []})", "invalid type: integer `5`, expected a sequence"},
      {R"({"states": [7], "group_id_to_u8set": []})",
       "invalid type: integer `7`, expected struct DfaStateWire"},
      {R"({"states": [[{"entries": []}, [[], 0], [[], 0]], [{"entries": [[0, 4294967295], [1, 1162892116], [2, 1], [3, 0]]}, [[], 0], [[], 0]]], "group_id_to_u8set": []})",
       "lexer epsilon metadata counts do not match serialized state count"},
      {R"({"states": [[{"entries": [[2, 0], [1, 0]]}, [[], 0], [[], 0]]], "group_id_to_u8set": []})",
       "invalid value: transition byte 1 after byte 2, expected transition bytes in strictly "
       "increasing order"},
  };
  for (const Case& c : cases) {
    auto result = dfa_from_json(c.json);
    ASSERT_FALSE(result.has_value()) << c.json;
    EXPECT_EQ(result.error().kind(), ErrorKind::Serialization);
    EXPECT_EQ(result.error().message().rfind(std::string(c.message) + " at line ", 0), 0u)
        << result.error().message();
  }
}

}  // namespace
}  // namespace zorvane::lexer
