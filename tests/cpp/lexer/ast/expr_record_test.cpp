#include "zorvane/lexer/ast/expr_record.hpp"

#include <gtest/gtest.h>

#include <random>

#include "zorvane/lexer/ds/ds_json.hpp"
#include "zorvane/lexer/ds/records.hpp"
#include "test_support/bytes.hpp"

namespace zorvane::lexer {
namespace {

using test_support::Bytes;
using test_support::cat;
using test_support::le64;

Expr S(std::string_view s) { return Expr::u8seq(s); }

template <class F>
Bytes write_with(F&& f) {
  Bytes out;
  util::RecordWriter w(out);
  f(w);
  return out;
}


std::shared_ptr<const DFA> small_dfa() {
  DFA d = DFA::new_(2);
  d.ensure_group_capacity(1);
  d.set_group_u8set(0, U8Set::from_bytes({'a'}));
  d.add_transition(0, 'a', 1);
  d.overwrite_state_metadata(1, BitSet::all(1), BitSet::new_(1));
  d.add_epsilon_transition(0, 1);
  return std::make_shared<const DFA>(std::move(d));
}

// A tree with every variant.
Expr sample_tree() {
  auto shared = std::make_shared<const Expr>(Expr::seq({S("ab"), Expr()}));
  return Expr::choice({
      S("hello"),
      Expr::u8class(U8Set::from_bytes({0, 97, 200, 255})),
      Expr::dfa(small_dfa()),
      Expr::intersect(Expr::shared(shared), Expr::repeat(S("x"), 2, std::nullopt)),
      Expr::exclude(Expr::shared(shared), Expr::repeat(Expr(), 1, 3)),
      Expr::seq({}),
      Expr::choice({}),
  });
}

TEST(ExprRecordTest, GoldenBytes) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  U8Set zero = U8Set::from_bytes({0});
  U8Set top = U8Set::from_bytes({255});
  const Case cases[] = {
      {"bitset {0,2} len 3", write_with([](auto& w) { write_record(w, BitSet::from_sparse_u32(3, std::vector<uint32_t>{0, 2})); }),
       cat({le64(1), le64(5), le64(3)})},
      {"empty bitset", write_with([](auto& w) { write_record(w, BitSet::new_(0)); }), Bytes(16, 0)},
      {"bitset len 64", write_with([](auto& w) { write_record(w, BitSet::new_(64)); }),
       cat({le64(1), le64(0), le64(64)})},
      {"empty u8set", write_with([](auto& w) { write_record(w, U8Set()); }), Bytes(32, 0)},
      {"u8set {0}", write_with([&](auto& w) { write_record(w, zero); }), cat({le64(1), Bytes(24, 0)})},
      {"u8set {255}", write_with([&](auto& w) { write_record(w, top); }),
       cat({Bytes(24, 0), le64(uint64_t{1} << 63)})},
      {"empty transitions", write_with([](auto& w) { write_record(w, CharTransitions<uint32_t>()); }),
       Bytes(8, 0)},
      {"epsilon", *serialize_expr(Expr()), Bytes{9, 0, 0, 0}},
      {"empty seq", *serialize_expr(Expr::seq({})), cat({Bytes{4, 0, 0, 0}, le64(0)})},
      {"empty u8seq", *serialize_expr(S("")), cat({Bytes{0, 0, 0, 0}, le64(0)})},
      {"u8seq hi", *serialize_expr(S("hi")), cat({Bytes{0, 0, 0, 0}, le64(2), Bytes{'h', 'i'}})},
      {"u8class", *serialize_expr(Expr::u8class(zero)), cat({Bytes{1, 0, 0, 0}, le64(1), Bytes(24, 0)})},
      {"repeat no max", *serialize_expr(Expr::repeat(Expr(), 1, std::nullopt)),
       cat({Bytes{7, 0, 0, 0}, Bytes{9, 0, 0, 0}, le64(1), Bytes{0}})},
      {"repeat max 3", *serialize_expr(Expr::repeat(Expr(), 1, 3)),
       cat({Bytes{7, 0, 0, 0}, Bytes{9, 0, 0, 0}, le64(1), Bytes{1}, le64(3)})},
      {"shared", *serialize_expr(Expr::shared(Expr())), Bytes{8, 0, 0, 0, 9, 0, 0, 0}},
      {"exclude", *serialize_expr(Expr::exclude(Expr(), S(""))),
       cat({Bytes{6, 0, 0, 0}, Bytes{9, 0, 0, 0}, Bytes{0, 0, 0, 0}, le64(0)})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(cases[12].want.size(), 17u);
  EXPECT_EQ(cases[13].want.size(), 25u);
}

TEST(ExprRecordTest, RoundTripAndSizes) {
  Expr tree = sample_tree();
  auto bytes = serialize_expr(tree);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(bytes->size(), *expr_record_size(tree));
  EXPECT_EQ(bytes->capacity(), bytes->size());
  auto back = deserialize_expr(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, tree);
  // The shared handle written twice comes back as two separate handles.
  const auto& items = back->as<Expr::ChoiceNode>()->items;
  const auto& h1 = items[3].as<Expr::IntersectNode>()->expr->as<Expr::SharedNode>()->expr;
  const auto& h2 = items[4].as<Expr::ExcludeNode>()->expr->as<Expr::SharedNode>()->expr;
  EXPECT_NE(h1, h2);
  EXPECT_EQ(*h1, *h2);
  // Bytes after the value are the caller's business.
  Bytes longer = *bytes;
  longer.push_back(0xAB);
  EXPECT_EQ(*deserialize_expr(longer), tree);
}

TEST(ExprRecordTest, MalformedRecords) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  const Case cases[] = {
      {"variant 10", Bytes{10, 0, 0, 0},
       "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"repeat tag 2", cat({Bytes{7, 0, 0, 0, 9, 0, 0, 0}, le64(1), Bytes{2}}),
       "tag for enum is not valid, found 2"},
      {"empty input", Bytes{}, "io error: unexpected end of file"},
      {"u8seq claims more bytes", cat({Bytes{0, 0, 0, 0}, le64(1000)}), "io error: unexpected end of file"},
      {"seq claims huge count", cat({Bytes{4, 0, 0, 0}, le64(~uint64_t{0})}), "io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    auto r = deserialize_expr(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), Error::serialization(c.message)) << c.name;
  }
  // A bit set cut one byte short of its length.
  Bytes bits = write_with([](auto& w) { write_record(w, BitSet::new_(3)); });
  bits.pop_back();
  auto r = util::read_record(bits, [](util::RecordReader& rd) { return read_bit_set(rd); });
  EXPECT_EQ(r.error().message(), "io error: unexpected end of file");
}

TEST(ExprRecordTest, NestingDepthIsBounded) {
  auto nested = [](size_t depth) {
    Bytes b;
    for (size_t i = 0; i < depth; ++i) b.insert(b.end(), {8, 0, 0, 0});
    b.insert(b.end(), {9, 0, 0, 0});
    return b;
  };
  EXPECT_TRUE(deserialize_expr(nested(kMaxExprRecordDepth)).has_value());
  auto deep = deserialize_expr(nested(1000000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(deep.error().message(), "expression record nested deeper than 2048 levels");
}

TEST(ExprRecordTest, TruncatedAndBitFlippedRecordsNeverCrash) {
  Bytes good = *serialize_expr(sample_tree());
  for (size_t n = 0; n < good.size(); ++n) {
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = deserialize_expr(cut);
    ASSERT_FALSE(r.has_value()) << "prefix " << n;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
  }
  std::mt19937 rng(1);
  for (int i = 0; i < 5000; ++i) {
    Bytes bad = good;
    int flips = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < flips; ++k) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    auto r = deserialize_expr(bad);
    if (r.has_value()) {
      // Whatever decoded must be usable.
      (void)r->hash();
      (void)r->is_nullable();
      (void)r->debug();
    }
  }
}

TEST(ExprRecordTest, WriteFailurePassesUpAndLeavesBufferUntouched) {
  DFA d = DFA::new_(1);
  d.add_transition(0, 'a', 0xFFFFFFFFu);
  Expr e = Expr::seq({S("a"), Expr::dfa(std::make_shared<const DFA>(std::move(d)))});
  EXPECT_FALSE(serialize_expr(e).has_value());
  EXPECT_FALSE(expr_record_size(e).has_value());
  Bytes buf{1, 2, 3};
  util::RecordWriter w(buf);
  auto r = write_expr_record(w, e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "lexer DFA contains the reserved dead transition target");
  EXPECT_EQ(buf, (Bytes{1, 2, 3}));
}

// ---- JSON ----------------------------------------------------------------------

TEST(ExprJsonTest, Accepted) {
  struct Case {
    const char* json;
    Expr want;
  };
  const Case cases[] = {
      {R"("Epsilon")", Expr()},
      {R"({"Epsilon": null})", Expr()},
      {R"({"U8Seq": [104, 105]})", S("hi")},
      {R"({"U8Class": {"lo": 1, "hi": 0, "extra": true}})", Expr::u8class(U8Set::from_bytes({0}))},
      {R"({"U8Class": [0, 170141183460469231731687303715884105728]})",
       Expr::u8class(U8Set::from_bytes({255}))},
      {R"({"Intersect": {"expr": "Epsilon", "intersect": {"U8Seq": []}}})", Expr::intersect(Expr(), S(""))},
      {R"({"Exclude": ["Epsilon", {"Seq": []}]})", Expr::exclude(Expr(), Expr::seq({}))},
      {R"({"Seq": ["Epsilon", {"Choice": []}]})", Expr::seq({Expr(), Expr::choice({})})},
      {R"({"Repeat": {"expr": "Epsilon", "min": 2}})", Expr::repeat(Expr(), 2, std::nullopt)},
      {R"({"Repeat": {"max": null, "expr": "Epsilon", "min": 2, "note": [1, {"x": 2}]}})",
       Expr::repeat(Expr(), 2, std::nullopt)},
      {R"({"Repeat": ["Epsilon", 1, 3]})", Expr::repeat(Expr(), 1, 3)},
      {R"({"Shared": {"U8Seq": [97]}})", Expr::shared(S("a"))},
  };
  for (const Case& c : cases) {
    auto r = expr_from_json(c.json);
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().display();
    EXPECT_EQ(*r, c.want) << c.json;
  }
}

TEST(ExprJsonTest, Refused) {
  struct Case {
    std::string json;
    std::string message;
  };
  const std::string one_of =
      "one of `U8Seq`, `U8Class`, `Dfa`, `Intersect`, `Seq`, `Choice`, `Exclude`, `Repeat`, "
      "`Shared`, `Epsilon`";
  const Case cases[] = {
      {R"({"Repeat": {"min": 2}})", "missing field `expr`"},
      {R"({"Repeat": {"expr": "Epsilon"}})", "missing field `min`"},
      {R"("Seq")", "invalid type: unit variant, expected newtype variant"},
      {R"("U8Class")", "invalid type: unit variant, expected newtype variant"},
      {R"("Repeat")", "invalid type: unit variant, expected struct variant"},
      {R"("Exclude")", "invalid type: unit variant, expected struct variant"},
      {R"({"U8Set": 1})", "unknown variant `U8Set`, expected " + one_of},
      {R"("Nope")", "unknown variant `Nope`, expected " + one_of},
      {R"({"Seq": [], "Choice": []})", "expected value"},
      {R"({})", "expected value"},
      {R"(5)", "expected value"},
      {R"({"Epsilon": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"Intersect": {"expr": "Epsilon", "expr": "Epsilon", "intersect": "Epsilon"}})",
       "duplicate field `expr`"},
      {R"({"Intersect": ["Epsilon"]})",
       "invalid length 1, expected struct variant Expr::Intersect with 2 elements"},
      {R"({"Exclude": "x"})", "invalid type: string \"x\", expected struct variant Expr::Exclude"},
      {R"({"Repeat": ["Epsilon", 1]})",
       "invalid length 2, expected struct variant Expr::Repeat with 3 elements"},
      {R"({"Repeat": ["Epsilon", 1, 2, 3]})", "trailing characters"},
      {R"({"Repeat": {"expr": "Epsilon", "min": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"Repeat": {"expr": "Epsilon", "min": 1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"U8Seq": [256]})", "invalid value: integer `256`, expected u8"},
      {R"({"U8Seq": {}})", "invalid type: map, expected a sequence"},
      {R"({"U8Class": {"lo": 340282366920938463463374607431768211456, "hi": 0}})", "number out of range"},
      {R"({"U8Class": {"lo": "1", "hi": 0}})", "invalid number"},
      {R"({"U8Class": [1]})", "invalid length 1, expected struct U8Set with 2 elements"},
      {R"({"Seq": ["Epsilon"]} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto r = expr_from_json(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
    EXPECT_GT(r.error().pos.line, 0u) << c.json;
  }
}

TEST(ExprJsonTest, NestingLimit) {
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"Seq":[)";
    s += R"("Epsilon")";
    for (int i = 0; i < levels; ++i) s += "]}";
    return s;
  };
  EXPECT_TRUE(expr_from_json(nested(63)).has_value());  // 126 open levels
  auto r = expr_from_json(nested(64));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_FALSE(expr_from_json(std::string(1000000, '[')).has_value());
}

TEST(ExprJsonTest, DfaNodeAndByteSetForms) {
  // The small DFA: state 0 --a--> 1, 1 final, one epsilon edge 0 -> 1.
  const char* json = R"({"Dfa": {"states": [
      {"transitions": {"entries": [[97, 1]]}, "finalizers": {"words": [0], "len": 1},
       "possible_future_group_ids": {"words": [1], "len": 1}},
      {"transitions": [[]], "finalizers": [[1], 1], "possible_future_group_ids": [[0], 1]},
      {"transitions": {"entries": [[0, 4294967295], [1, 1162892101], [2, 0], [3, 1]]},
       "finalizers": [[], 0], "possible_future_group_ids": [[], 0]},
      {"transitions": {"entries": [[0, 4294967295], [1, 1162892116], [2, 2], [3, 1]]},
       "finalizers": [[], 0], "possible_future_group_ids": [[], 0]}],
    "group_id_to_u8set": [{"lo": 158456325028528675187087900672, "hi": 0}]}})";
  auto r = expr_from_json(json);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto* node = r->as<Expr::DfaNode>();
  ASSERT_NE(node, nullptr);
  DFA want = DFA::new_(2);
  want.ensure_group_capacity(1);
  want.set_group_u8set(0, U8Set::from_bytes({'a'}));
  want.add_transition(0, 'a', 1);
  want.overwrite_state_metadata(0, BitSet::new_(1), BitSet::all(1));
  want.overwrite_state_metadata(1, BitSet::all(1), BitSet::new_(1));
  want.add_epsilon_transition(0, 1);
  EXPECT_EQ(*node->dfa, want);
  EXPECT_FALSE(r->is_nullable());

  auto bits = util::read_json(R"({"words": [1], "len": 3})", bit_set_from_json);
  ASSERT_TRUE(bits.has_value());
  EXPECT_TRUE(bits->contains(0));
  auto short_words = util::read_json(R"([[], 3])", bit_set_from_json);
  EXPECT_EQ(short_words.error().message, "invalid value: 0 words for length 3, expected 1 words");
  EXPECT_EQ(util::read_json(R"([[1]])", bit_set_from_json).error().message,
            "invalid length 1, expected struct BitSet with 2 elements");
  EXPECT_EQ(util::read_json(R"(true)", bit_set_from_json).error().message,
            "invalid type: boolean `true`, expected struct BitSet");
  EXPECT_EQ(util::read_json(R"([])", char_transitions_from_json).error().message,
            "invalid length 0, expected struct CharTransitions with 1 element");
  EXPECT_EQ(util::read_json(R"({"entries": [[98, 1], [97, 2]]})", char_transitions_from_json)
                .error()
                .message,
            "invalid value: transition byte 97 after byte 98, expected transition bytes in "
            "strictly increasing order");
  auto t = util::read_json(R"({"entries": [[97, 1], [98, 7]]})", char_transitions_from_json);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t->get('b'), 7u);
  auto u = util::read_json(R"({"lo": 340282366920938463463374607431768211455, "hi": 0})",
                           u8_set_from_json);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->count(), 128u);
}

}  // namespace
}  // namespace zorvane::lexer
