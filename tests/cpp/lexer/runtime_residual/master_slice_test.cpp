// Slice atoms, repeat radii and master-slice artifacts: preparation,
// snapshots, restores (with their refusals) and reduced oracles.
#include "zorvane/lexer/runtime_residual/master_slice.hpp"

#include <gtest/gtest.h>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kPhysical = 5;
constexpr uint32_t kRoot = 2;

VirtualResidualRuntimeParams params() {
  return {.terminal = 1,
          .terminal_count = 3,
          .physical_state_count = kPhysical,
          .root_state = kRoot,
          .state_allocator = std::make_shared<VirtualStateAllocator>(kPhysical),
          .state_owners = *VirtualRuntimeStateOwners::new_(kPhysical, std::vector<uint32_t>{kRoot})};
}

// "<letters>" of at most `max` letters, intersected with `pattern`.
Expr quoted(uint64_t min, uint64_t max, std::string_view pattern) {
  return Expr::intersect(Expr::seq({Expr::u8seq("\""),
                                    Expr::repeat(parse_regex("[a-z]", false), min, max),
                                    Expr::u8seq("\"")}),
                         parse_regex(pattern, false));
}

std::shared_ptr<VirtualResidualRuntime> runtime(const Expr& e) {
  auto rt = VirtualResidualRuntime::new_impl(e, params());
  EXPECT_TRUE(rt && (*rt)->has_bounded_code_liveness_oracle());
  return *rt;
}

// One letter: state 0 --[a-z]--> 1 (accepting); class 0 is the letters.
struct LetterAtom {
  std::array<uint8_t, 256> byte_to_class{};
  std::vector<uint32_t> transitions{1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  bool accepting[2] = {false, true};
  bool live[2] = {true, true};
  LetterAtom() {
    byte_to_class.fill(1);
    for (int b = 'a'; b <= 'z'; ++b) byte_to_class[b] = 0;
  }
  SliceAtom atom() const {
    return {.start = 0, .class_count = 2, .byte_to_class = byte_to_class,
            .transitions = transitions, .accepting = accepting, .can_reach_accepting = live};
  }
};

const char* kNoDoubleZ = "([^z]|z[^z])*z?";

TEST(SliceAtoms, ExactCodesAndRadii) {
  LetterAtom letter;
  auto o = *BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(
      quoted(0, 100, kNoDoubleZ), false);
  EXPECT_TRUE(o.slice_atom_is_exact_body_code(letter.atom()));
  // Two letters at a time is not one code.
  LetterAtom pair;
  pair.transitions = {2, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  bool acc3[3] = {false, true, false}, live3[3] = {true, true, true};
  SliceAtom two{.start = 0, .class_count = 2, .byte_to_class = pair.byte_to_class,
                .transitions = pair.transitions, .accepting = acc3, .can_reach_accepting = live3};
  EXPECT_FALSE(o.slice_atom_is_exact_body_code(two));

  auto after_quote = *o.step_coordinate(BoundedCodeOracleCoordinate::start(), '"');
  AtomTargetCache cache;
  const uint64_t key = slice_atom_key(letter.atom());
  // After any letter a 'z' may follow, but then another 'z' kills the
  // pattern: one code is safe, not two.
  EXPECT_EQ(o.uniform_slice_repeat_radius(after_quote, true, key, cache, std::nullopt,
                                          letter.atom(), 50),
            1u);
  EXPECT_FALSE(cache.empty());
  // With a pattern that every letter string meets, the count bound decides.
  auto free = *BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(
      quoted(0, 100, "[a-z\"]*"), false);
  AtomTargetCache cache2;
  auto start = *free.step_coordinate(BoundedCodeOracleCoordinate::start(), '"');
  EXPECT_EQ(free.uniform_slice_repeat_radius(start, true, key, cache2, std::nullopt, letter.atom(), 500),
            100u);
  EXPECT_EQ(free.uniform_slice_repeat_radius(start, true, key, cache2, std::nullopt, letter.atom(), 7),
            7u);
  EXPECT_EQ(free.uniform_slice_repeat_radius(start, false, key, cache2, std::nullopt, letter.atom(), 7),
            std::nullopt);
  // Inside a code or before the prefix: none; past max: 0.
  EXPECT_EQ(free.uniform_slice_repeat_radius(BoundedCodeOracleCoordinate::start(), true, key, cache2,
                                             std::nullopt, letter.atom(), 7),
            std::nullopt);
  auto past = start;
  past.envelope.value = BoundedCodeEnvelopeState::Body{101, 0};
  EXPECT_EQ(free.uniform_slice_repeat_radius(past, true, key, cache2, std::nullopt, letter.atom(), 7), 0u);
  EXPECT_EQ(free.invariant_body_repeat_radius(start, true, true, 9), 9u);
  EXPECT_EQ(free.invariant_body_repeat_radius(start, true, false, 9), std::nullopt);

  LetterAtom other;
  other.byte_to_class['0'] = 0;
  EXPECT_NE(slice_atom_key(other.atom()), key);
  EXPECT_EQ(slice_atom_key(LetterAtom().atom()), key);
}

TEST(CompactResidualDfa, RoundTripAndRefusals) {
  auto o = *BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(
      quoted(0, 100, kNoDoubleZ), false);
  auto compact = CompactResidualDfaArtifact::from_dfa(*o.pattern);
  ASSERT_TRUE(compact);
  auto back = compact->into_dfa();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->num_states(), o.pattern->num_states());
  for (uint32_t s = 0; s < back->num_states(); ++s) {
    EXPECT_EQ(back->states()[s].transitions, o.pattern->states()[s].transitions);
    EXPECT_EQ(back->states()[s].finalizers.is_empty(), o.pattern->states()[s].finalizers.is_empty());
  }
  DFA eps = DFA::new_(2);
  eps.add_epsilon_transition(0, 1);
  EXPECT_FALSE(CompactResidualDfaArtifact::from_dfa(eps));

  std::vector<std::pair<const char*, std::function<void(CompactResidualDfaArtifact&)>>> bad = {
      {"no states", [](auto& c) { c.state_count = 0; }},
      {"repeated byte", [](auto& c) { c.bytes[1] = c.bytes[0]; }},
      {"target at count", [](auto& c) { c.targets[0] = static_cast<uint16_t>(c.state_count); }},
      {"future words short", [](auto& c) { c.future_words.pop_back(); }},
  };
  for (auto& [what, mutate] : bad) {
    auto c = *compact;
    mutate(c);
    EXPECT_FALSE(c.into_dfa()) << what;
  }
}

struct Prepared {
  std::shared_ptr<VirtualResidualRuntime> rt;
  VirtualResidualMasterSliceArtifact artifact;
};

Prepared prepared(const Expr& e) {
  LetterAtom letter;
  auto rt = runtime(e);
  EXPECT_FALSE(rt->master_slice_artifact());
  rt->prepare_master_slice_artifacts(letter.atom(), 64);
  auto artifact = rt->master_slice_artifact();
  EXPECT_TRUE(artifact);
  return {rt, std::move(*artifact)};
}

TEST(MasterSliceArtifact, PrepareSnapshotRestore) {
  const Expr e = quoted(0, 100, kNoDoubleZ);
  auto [rt, artifact] = prepared(e);
  EXPECT_EQ(artifact.rows, 101u);
  EXPECT_EQ(artifact.body_exact.size(), 1u);
  EXPECT_FALSE(artifact.pattern_targets.empty());

  // Bad arguments change nothing.
  LetterAtom letter;
  auto fresh = runtime(e);
  fresh->prepare_master_slice_artifacts(letter.atom(), 0);
  LetterAtom starts_accepting;
  starts_accepting.accepting[0] = true;
  fresh->prepare_master_slice_artifacts(starts_accepting.atom(), 64);
  LetterAtom out_of_range;
  out_of_range.byte_to_class[7] = 2;
  fresh->prepare_master_slice_artifacts(out_of_range.atom(), 64);
  EXPECT_FALSE(fresh->master_slice_artifact());

  // Restoring into a runtime of the same terminal gives back equal data.
  ASSERT_TRUE(fresh->restore_master_slice_artifact(artifact).has_value());
  EXPECT_EQ(fresh->master_slice_artifact(), artifact);

  // Records round trip; a cut record fails to decode.
  std::vector<uint8_t> bytes;
  util::RecordWriter w(bytes);
  write_master_slice_artifacts(w, std::span(&artifact, 1));
  auto read = util::read_record(bytes, [](util::RecordReader& r) { return read_master_slice_artifacts(r); });
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0], artifact);
  EXPECT_FALSE(util::read_record(std::span(bytes).first(bytes.size() - 3),
                                 [](util::RecordReader& r) { return read_master_slice_artifacts(r); }));
}

TEST(MasterSliceArtifact, RestoreRefusalsChangeNothing) {
  const Expr e = quoted(0, 100, kNoDoubleZ);
  auto [source, artifact] = prepared(e);
  auto [target, before] = prepared(e);
  // Another oracle with the same pattern state count and bounds.
  auto [other, foreign] = prepared(quoted(0, 100, "([^y]|y[^y])*y?"));
  ASSERT_EQ(foreign.pattern_states, artifact.pattern_states);
  ASSERT_EQ(foreign.rows, artifact.rows);

  const uint64_t row_words = (artifact.pattern_states + 63) / 64;
  struct Case {
    std::string text;
    std::function<void(VirtualResidualMasterSliceArtifact&)> mutate;
  };
  const std::vector<Case> cases = {
      {"virtual residual master-slice artifact runtime mismatch", [](auto& a) { a.root_state = 3; }},
      {"virtual residual master-slice artifact shape mismatch", [](auto& a) { a.rows -= 1; }},
      {"virtual residual master-slice artifact oracle mismatch", [&](auto& a) { a = foreign; }},
      {"virtual residual master-slice artifact oracle mismatch", [](auto& a) { a.min = 1; }},
      {"virtual residual master-slice artifact word count mismatch", [](auto& a) { a.words.pop_back(); }},
      {"virtual residual master-slice artifact has invalid dense row",
       [&](auto& a) { a.words[row_words - 1] |= uint64_t{1} << 63; }},
      {"virtual residual master-slice artifact pattern state is out of range",
       [](auto& a) { a.pattern_targets[0].pattern_state = a.pattern_states; }},
      {"virtual residual master-slice artifact has invalid target row",
       [](auto& a) { a.pattern_targets.push_back({7, 0, std::vector<uint64_t>{}}); }},
  };
  for (const Case& c : cases) {
    auto a = artifact;
    c.mutate(a);
    auto r = target->restore_master_slice_artifact(std::move(a));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(target->master_slice_artifact(), before) << c.text;
  }
  auto plain = VirtualResidualRuntime::new_impl(e, [] {
    auto p = params();
    p.skip_liveness_oracle = true;
    return p;
  }());
  EXPECT_EQ((*plain)->restore_master_slice_artifact(artifact).error(),
            "virtual residual master-slice artifact has no liveness oracle");
}

// The reduced oracle answers futures through the restored table as the full
// oracle does through its powers; crossing bounds are read back.
TEST(MasterSliceArtifact, ReducedOracle) {
  for (const Expr& e : {quoted(0, 100, kNoDoubleZ), quoted(3, 40, "[a-y\"]*"),
                        Expr::intersect(quoted(50, 60, "[a-z\"]*"), quoted(10, 20, "[a-z\"]*"))}) {
    auto [rt, artifact] = prepared(e);
    auto full = *rt->oracle_snapshot();
    auto reduced = compact_liveness_oracle_from_master_slice_artifact(artifact);
    ASSERT_TRUE(reduced);
    EXPECT_TRUE(reduced->exact_powers.empty());
    std::vector<BitSet> table;
    const uint64_t row_words = (artifact.pattern_states + 63) / 64;
    for (uint32_t r = 0; r < artifact.rows; ++r) {
      table.push_back(*BitSet::from_dense_words(
          artifact.pattern_states,
          std::span<const uint64_t>(artifact.words.data() + r * row_words, row_words)));
    }
    std::optional<BoundedCodeOracleCoordinate> x = BoundedCodeOracleCoordinate::start();
    const std::string walk = "\"abzazqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq\"";
    for (char ch : walk) {
      EXPECT_EQ(reduced->has_future_for_slice_proof(*x, table), full.has_future(*x));
      EXPECT_EQ(reduced->has_future_for_slice_proof(*x, std::nullopt), std::nullopt);
      x = full.step_coordinate(*x, static_cast<uint8_t>(ch));
      if (!x) break;
    }
  }
  auto [rt, artifact] = prepared(quoted(0, 100, kNoDoubleZ));
  auto no_prefix = artifact;
  no_prefix.prefix.clear();
  auto wrong_rows = artifact;
  wrong_rows.max = 99;
  EXPECT_FALSE(compact_liveness_oracle_from_master_slice_artifact(no_prefix));
  EXPECT_FALSE(compact_liveness_oracle_from_master_slice_artifact(wrong_rows));
}

}  // namespace
}  // namespace zorvane::lexer
