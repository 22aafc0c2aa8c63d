// "BCO2": round trips through the runtime, the dense form, refusals of
// unsound or hostile bytes.
#include "zorvane/lexer/runtime_residual/oracle_wire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/records.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kPhysical = 5;
constexpr uint32_t kRoot = 2;

Expr lit(std::string_view s) { return Expr::u8seq(s); }
Expr envelope(Expr body, uint64_t min, uint64_t max) {
  return Expr::seq({lit("<"), Expr::repeat(std::move(body), min, max), lit(">")});
}
Expr code() { return Expr::choice({lit("x"), lit("yz")}); }

VirtualResidualRuntimeParams params(uint32_t runtime_index = 0) {
  return {.runtime_index = runtime_index,
          .terminal = 1,
          .terminal_count = 3,
          .physical_state_count = kPhysical,
          .root_state = kRoot,
          .state_allocator = std::make_shared<VirtualStateAllocator>(kPhysical),
          .state_owners = *VirtualRuntimeStateOwners::new_(kPhysical, std::vector<uint32_t>{kRoot})};
}

std::vector<Expr> oracle_exprs() {
  std::vector<Expr> out;
  out.push_back(Expr::intersect(envelope(code(), 1, 6), parse_regex(".*y.*", false)));
  // Crossing bounds after merging: an oracle whose language is empty.
  out.push_back(Expr::intersect(envelope(code(), 4, 6), envelope(code(), 1, 3)));
  out.push_back(Expr::intersect(envelope(code(), 0, 1000000), parse_regex("[<>xyz]{0,40}", false)));
  return out;
}

std::shared_ptr<VirtualResidualRuntime> with_oracle(const Expr& e) {
  auto rt = VirtualResidualRuntime::new_impl(e, params());
  EXPECT_TRUE(rt && (*rt)->has_bounded_code_liveness_oracle());
  return *rt;
}

std::vector<uint8_t> dense_record(const BoundedCodeIntersectionOracle& o) {
  std::vector<uint8_t> out;
  util::RecordWriter w(out);
  EXPECT_TRUE(write_dfa_record(w, *o.pattern));
  EXPECT_TRUE(write_dfa_record(w, *o.body));
  w.len(o.body_productive->size());
  for (bool f : *o.body_productive) w.boolean(f);
  w.bytes(*o.prefix);
  w.bytes(*o.suffix);
  w.u64(o.min);
  w.u64(o.max);
  write_record(w, o.suffix_accepting);
  w.len(o.completion_relations.size());
  for (const auto& r : o.completion_relations) {
    w.tag(r.has_value());
    if (r) write_dense_relation(w, *r);
  }
  w.len(o.exact_powers.size());
  for (const auto& r : o.exact_powers) write_dense_relation(w, r);
  w.len(o.prefix_sums.size());
  for (const auto& r : o.prefix_sums) write_dense_relation(w, r);
  return out;
}

// Accepting and exact futures along random strings over the terminal's bytes.
void expect_same_answers(const VirtualResidualRuntime& a, const VirtualResidualRuntime& b) {
  const std::string alphabet = "<>xyz";
  std::mt19937 rng(3);
  for (int walk = 0; walk < 40; ++walk) {
    uint32_t sa = kRoot, sb = kRoot;
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(a.accepting_now(sa), b.accepting_now(sb));
      EXPECT_EQ(a.exact_has_future(sa), b.exact_has_future(sb));
      EXPECT_EQ(a.futures(sa) == &a.live_set(), b.futures(sb) == &b.live_set());
      const uint8_t byte = alphabet[rng() % alphabet.size()];
      auto na = a.step(sa, byte).value();
      auto nb = b.step(sb, byte).value();
      ASSERT_EQ(na.has_value(), nb.has_value());
      if (!na) break;
      sa = *na;
      sb = *nb;
    }
  }
}

TEST(BoundedCodeOracleWire, RoundTripThroughRuntimes) {
  for (const Expr& e : oracle_exprs()) {
    auto original = with_oracle(e);
    auto bytes = original->serialized_bounded_code_oracle();
    ASSERT_TRUE(bytes.has_value());
    ASSERT_GE(bytes->size(), 4u);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "BCO2");
    auto decoded = decode_bounded_code_oracle(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->same_core(*original->oracle_snapshot()));
    EXPECT_TRUE(decoded->completion_row_cache.empty());
    // Bytes after the record are ignored; the dense record reads alike.
    auto padded = *bytes;
    padded.insert(padded.end(), {1, 2, 3});
    EXPECT_TRUE(decode_bounded_code_oracle(padded)->same_core(*decoded));
    EXPECT_TRUE(decode_bounded_code_oracle(dense_record(*decoded))->same_core(*decoded));

    auto residual = VirtualResidualRuntime::new_from_oracle_bytes(e, *bytes, params());
    auto preserve =
        VirtualResidualRuntime::new_preserving_oracle_coordinate_from_oracle_bytes(e, *bytes, params());
    ASSERT_TRUE(residual && preserve);
    EXPECT_FALSE((*residual)->preserve_oracle_coordinate());
    EXPECT_TRUE((*preserve)->preserve_oracle_coordinate());
    expect_same_answers(*original, **residual);
    expect_same_answers(*original, **preserve);
    EXPECT_TRUE((*residual)->dead_set().is_empty());
  }
}

TEST(BoundedCodeOracleWire, RecordLayout) {
  auto rt = with_oracle(oracle_exprs()[0]);
  auto bytes = *rt->serialized_bounded_code_oracle();
  auto o = *rt->oracle_snapshot();
  size_t at = 4 + *dfa_record_size(*o.pattern) + *dfa_record_size(*o.body);
  util::RecordReader r(std::span<const uint8_t>(bytes).subspan(at));
  EXPECT_EQ(r.len(), o.body->num_states());  // body_productive
  for (size_t i = 0; i < o.body->num_states(); ++i) EXPECT_EQ(r.boolean(), (*o.body_productive)[i]);
  EXPECT_EQ(r.bytes(), std::vector<uint8_t>{'<'});
  EXPECT_EQ(r.bytes(), std::vector<uint8_t>{'>'});
  EXPECT_EQ(r.u64(), 1u);  // min
  EXPECT_EQ(r.u64(), 6u);  // max
  EXPECT_EQ(read_bit_set(r), o.suffix_accepting);
  EXPECT_EQ(r.len(), o.body->num_states());
  EXPECT_TRUE(r.tag());  // C is stored
  auto c = SparseBoolRelationWire::read(r);
  EXPECT_EQ(c.state_count, o.pattern->num_states());
  for (size_t i = 1; i < o.body->num_states(); ++i) EXPECT_FALSE(r.tag());
  EXPECT_EQ(r.len(), 3u);  // bits of max + 1 = 7
  for (int i = 0; i < 3; ++i) SparseBoolRelationWire::read(r);
  EXPECT_EQ(r.len(), 3u);
  for (int i = 0; i < 3; ++i) SparseBoolRelationWire::read(r);
  EXPECT_TRUE(r.at_end());
}

// Each mutation breaks one thing that later queries rely on.
TEST(BoundedCodeOracleWire, UnsoundOraclesGiveNone) {
  auto base = *with_oracle(oracle_exprs()[0])->oracle_snapshot();
  auto copy = [&] { return *decode_bounded_code_oracle(*serialize_bounded_code_oracle(base)); };
  struct Mutation {
    const char* what;
    std::function<void(BoundedCodeIntersectionOracle&)> apply;
  };
  const std::vector<Mutation> mutations = {
      {"productive flags short",
       [](auto& o) {
         auto f = *o.body_productive;
         f.pop_back();
         o.body_productive = std::make_shared<const std::vector<bool>>(f);
       }},
      {"productive flags wrong",
       [](auto& o) {
         auto f = *o.body_productive;
         f[0] = !f[0];
         o.body_productive = std::make_shared<const std::vector<bool>>(f);
       }},
      {"completion list short", [](auto& o) { o.completion_relations.pop_back(); }},
      {"empty prefix", [](auto& o) { o.prefix = std::make_shared<const std::vector<uint8_t>>(); }},
      {"empty suffix", [](auto& o) { o.suffix = std::make_shared<const std::vector<uint8_t>>(); }},
      {"power missing", [](auto& o) { o.exact_powers.pop_back(); }},
      {"prefix sum missing", [](auto& o) { o.prefix_sums.pop_back(); }},
      {"max grows past powers", [](auto& o) { o.max = 1000; }},
      {"max all ones", [](auto& o) { o.max = UINT64_MAX; }},
      {"suffix set length", [](auto& o) { o.suffix_accepting = BitSet(o.pattern->num_states() + 1); }},
      {"relation over other states",
       [](auto& o) { o.exact_powers[0] = BoolRelation::identity(o.pattern->num_states() + 1); }},
      {"no pattern states", [](auto& o) { o.pattern = std::make_shared<const DFA>(DFA::new_(0)); }},
  };
  for (const auto& m : mutations) {
    auto o = copy();
    m.apply(o);
    auto bytes = serialize_bounded_code_oracle(o);
    if (!bytes) continue;  // some mutations cannot even be written
    EXPECT_FALSE(decode_bounded_code_oracle(*bytes)) << m.what;
    EXPECT_FALSE(decode_bounded_code_oracle(dense_record(o))) << m.what;
  }
  // Crossing bounds are read back (equal bounds too).
  auto crossing = copy();
  crossing.min = 5;
  crossing.max = 4;
  EXPECT_TRUE(decode_bounded_code_oracle(*serialize_bounded_code_oracle(crossing)));

  // A stored relation naming a target at the state count.
  auto bytes = *serialize_bounded_code_oracle(base);
  auto wire = *SparseBoolRelationWire::from_relation(BoolRelation::identity(3));
  wire.targets[0] = 3;
  EXPECT_FALSE(SparseBoolRelationWire::into_relation(wire, 3));
  for (size_t cut : {size_t{0}, size_t{3}, size_t{4}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(decode_bounded_code_oracle(std::span(bytes).first(cut))) << cut;
  }
}

TEST(BoundedCodeOracleWire, RuntimeRefusals) {
  const Expr e = oracle_exprs()[0];
  auto bytes = *with_oracle(e)->serialized_bounded_code_oracle();
  auto bad_root = params();
  bad_root.root_state = kPhysical;
  auto bad_terminal = params();
  bad_terminal.terminal = 3;
  auto other_owner = params(1);
  for (const auto& p : {bad_root, bad_terminal, other_owner}) {
    EXPECT_FALSE(VirtualResidualRuntime::new_from_oracle_bytes(e, bytes, p));
  }
  auto plain = VirtualResidualRuntime::new_impl(lit("ab"), params());
  auto none = (*plain)->serialized_bounded_code_oracle();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Static residual projection requires bounded-code oracle");
}

// Random damage never crashes the reader; whatever it accepts is sound
// enough to answer queries.
TEST(BoundedCodeOracleWire, FuzzedBytes) {
  const Expr e = oracle_exprs()[0];
  auto bytes = *with_oracle(e)->serialized_bounded_code_oracle();
  std::mt19937 rng(11);
  int accepted = 0;
  for (int round = 0; round < 1500; ++round) {
    auto damaged = bytes;
    const int edits = 1 + rng() % 4;
    for (int k = 0; k < edits; ++k) {
      const size_t at = rng() % damaged.size();
      switch (rng() % 3) {
        case 0: damaged[at] = static_cast<uint8_t>(rng()); break;
        case 1: damaged.resize(at + 1); break;
        default: damaged[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      }
    }
    auto rt = VirtualResidualRuntime::new_from_oracle_bytes(e, damaged, params());
    if (!rt) continue;
    ++accepted;
    uint32_t s = kRoot;
    for (uint8_t b : std::string("<xyzyz>")) {
      (void)(*rt)->exact_has_future(s);
      auto next = (*rt)->step(s, b);
      if (!next || !*next) break;
      s = **next;
    }
  }
  EXPECT_LT(accepted, 1500);
}

}  // namespace
}  // namespace zorvane::lexer
