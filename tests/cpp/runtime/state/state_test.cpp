// Start, commit, end tokens, rejection, generation counter and clones of a
// constraint state; acceptance and forced continuations.
#include <gtest/gtest.h>

#include "runtime/state/state_test_support.hpp"
#include "zorvane/runtime/state/commit_validation.hpp"
#include "zorvane/runtime/state/decode_guard.hpp"
#include "zorvane/runtime/commit/token_bytes.hpp"

namespace zorvane::runtime {
namespace {

using state_testing::build;
using state_testing::started;
using zorvane::testing::vocab_of;

constexpr const char* kRejected = "Constraint state error: commit rejected: no valid parser states remain";
constexpr const char* kTerminated = "Constraint state error: sequence has already terminated";

// "ab" then end; tokens 0 "a", 1 "b", 2 "ab", 3 "x", 4 "" ; end token 5.
struct AbFixture {
  vocab::Vocab vocab = vocab_of({"a", "b", "ab", "x", ""});
  std::shared_ptr<const Constraint> c = build("start s;\nnt s ::= 'a' 'b';\n", vocab, {5});
};

TEST(ConstraintState, CommitTerminateAndRejectMessages) {
  AbFixture f;
  ASSERT_TRUE(f.c);
  ConstraintState s = started(f.c);
  EXPECT_EQ(s.generation(), 0u);
  EXPECT_FALSE(s.terminated());
  EXPECT_FALSE(s.is_rejected());
  EXPECT_FALSE(*s.is_accepting());

  ASSERT_TRUE(s.commit_token(0));
  EXPECT_EQ(s.generation(), 1u);
  EXPECT_FALSE(*s.is_accepting());
  ASSERT_TRUE(s.commit_bytes("b"));
  EXPECT_EQ(s.generation(), 2u);
  EXPECT_TRUE(*s.is_accepting());

  // End token while accepting: terminated; every later commit is refused
  // and changes nothing.
  ASSERT_TRUE(s.commit_token(5));
  EXPECT_TRUE(s.terminated());
  EXPECT_EQ(s.generation(), 3u);
  EXPECT_TRUE(*s.is_accepting());
  Result<void> again = s.commit_token(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), kTerminated);
  Result<void> bytes = s.commit_bytes("a");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().display(), kTerminated);
  EXPECT_EQ(s.generation(), 3u);
  EXPECT_TRUE(*s.is_accepting());

  // A token no parse can take rejects the state; the generation still steps.
  ConstraintState r = started(f.c);
  Result<void> bad = r.commit_token(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), kRejected);
  EXPECT_TRUE(r.is_rejected());
  EXPECT_EQ(r.generation(), 1u);
  Result<void> after = r.commit_token(0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), kRejected);
  EXPECT_EQ(r.generation(), 2u);
}

TEST(ConstraintState, RefusedCommitsLeaveTheStateAlone) {
  AbFixture f;
  ASSERT_TRUE(f.c);
  ConstraintState s = started(f.c);
  Result<void> unknown = s.commit_token(99);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            Error::state("commit_token: token_id 99 not in vocabulary or special-token terminals"));
  EXPECT_EQ(s.generation(), 0u);
  EXPECT_FALSE(s.is_rejected());
  EXPECT_TRUE(s.knows_token_id(4));   // empty bytes: a known token
  EXPECT_FALSE(s.knows_token_id(5));  // end tokens are not vocabulary tokens
  EXPECT_FALSE(s.knows_token_id(99));
  // An empty byte string still steps the generation.
  ASSERT_TRUE(s.commit_bytes(""));
  EXPECT_EQ(s.generation(), 1u);
  EXPECT_FALSE(s.is_rejected());
}

TEST(ConstraintState, StartWithoutAParserIsAnError) {
  EXPECT_FALSE(start(std::shared_ptr<const Constraint>()));
  auto bare = std::make_shared<Constraint>();
  bare->runtime_backend = ConstraintRuntimeBackend::Dynamic;
  Result<ConstraintState> s = start(std::shared_ptr<const Constraint>(bare));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::InternalInvariant);
}

TEST(ConstraintState, EndTokenWhereTheTextCannotEndIsARejectedCommit) {
  AbFixture f;
  ASSERT_TRUE(f.c);
  ConstraintState s = started(f.c);
  ASSERT_TRUE(s.commit_token(0));
  Result<void> end = s.commit_token(5);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().display(), kRejected);
  EXPECT_TRUE(s.is_rejected());
  EXPECT_FALSE(s.terminated());
  EXPECT_EQ(s.generation(), 2u);
  EXPECT_FALSE(s.cached_mask_for_testing().has_value());
}

TEST(ConstraintState, ClonesAreIndependent) {
  AbFixture f;
  ASSERT_TRUE(f.c);
  ConstraintState s = started(f.c);
  ASSERT_TRUE(s.commit_token(0));
  ASSERT_TRUE(s.mask());  // fills the source's cache
  ASSERT_TRUE(s.cached_mask_for_testing().has_value());
  ConstraintState c = *s.clone();
  EXPECT_EQ(c.generation(), 1u);
  EXPECT_FALSE(c.cached_mask_for_testing().has_value());
  EXPECT_EQ(c.state_map().debug_string(), s.state_map().debug_string());

  ASSERT_TRUE(c.commit_token(1));
  EXPECT_TRUE(*c.is_accepting());
  EXPECT_FALSE(*s.is_accepting());
  EXPECT_EQ(s.generation(), 1u);
  ASSERT_TRUE(s.cached_mask_for_testing().has_value());
  EXPECT_EQ(s.cached_mask_for_testing()->generation, 1u);

  ASSERT_FALSE(s.commit_token(3));  // the reverse: rejecting the source
  EXPECT_TRUE(s.is_rejected());
  EXPECT_FALSE(c.is_rejected());
  EXPECT_TRUE(*c.is_accepting());

  ConstraintState rejected_clone = *s.clone();
  EXPECT_TRUE(rejected_clone.is_rejected());
  ASSERT_TRUE(c.commit_token(5));
  ConstraintState terminated_clone = *c.clone();
  EXPECT_TRUE(terminated_clone.terminated());
  EXPECT_TRUE(*terminated_clone.is_accepting());
}

TEST(ConstraintState, ProfiledCommitsFollowTheTokenCommit) {
  AbFixture f;
  ASSERT_TRUE(f.c);
  ConstraintState s = started(f.c);
  auto profiled = commit_token_profiled(s, 0);
  ASSERT_TRUE(profiled) << profiled.error();
  EXPECT_EQ(s.generation(), 1u);
  auto per_advance = commit_token_per_advance(s, 1);
  ASSERT_TRUE(per_advance) << per_advance.error();
  EXPECT_FALSE(per_advance->entries.empty());
  EXPECT_FALSE(per_advance->final_stacks.empty());
  EXPECT_TRUE(*s.is_accepting());
  // An end token in an accepting state: terminated, an all-zero profile.
  auto end = commit_token_profiled(s, 5);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->total_ns, 0u);
  EXPECT_TRUE(s.terminated());

  ConstraintState r = started(f.c);
  auto bad = commit_token_profiled(r, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), kRejected);
  EXPECT_TRUE(r.is_rejected());
}

TEST(ConstraintState, ReferenceCommitAgreesWithThePlainCommit) {
  AbFixture f;
  ASSERT_TRUE(f.c);
  for (uint32_t first : {0u, 1u, 2u, 3u, 4u}) {
    ConstraintState s = started(f.c);
    ParserStateMap reference = s.state_map();
    bool plain = s.commit_token(first).has_value();
    bool slow = commit::commit_token_no_fast_path_reference(*f.c, reference, first).has_value();
    EXPECT_EQ(plain, slow) << "token " << first;
    EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(s.state_map()),
              commit::canonical_commit_state_for_equivalence_assert(reference))
        << "token " << first;
  }
}

TEST(ConstraintState, ResourceLimitRejectionRenewsTheState) {
  AbFixture f;
  ASSERT_TRUE(f.c);
  ConstraintState s = started(f.c);
  ASSERT_TRUE(s.commit_token(0));
  ASSERT_TRUE(s.mask());
  EXPECT_EQ(s.reject_control_resource_limit("closure budget"), "parser resource limit: closure budget");
  EXPECT_TRUE(s.is_rejected());
  EXPECT_FALSE(s.terminated());
  EXPECT_EQ(s.generation(), 2u);
  EXPECT_FALSE(s.cached_mask_for_testing().has_value());
}

TEST(ConstraintState, TokenMaskOracleNamesTheToken) {
  AbFixture f;
  ASSERT_TRUE(f.c);
  ConstraintState s = started(f.c);
  Result<void> agree = decode_guard([&] {
    commit::assert_commit_oracles(*f.c, 3, commit::token_bytes_for_id(*f.c, 3),
                                  commit::MaskMembership::kNotInMask, std::nullopt, s, false);
  });
  EXPECT_TRUE(agree);
  Result<void> mismatch = decode_guard([&] {
    commit::assert_commit_oracles(*f.c, 3, commit::token_bytes_for_id(*f.c, 3),
                                  commit::MaskMembership::kInMask, std::nullopt, s, false);
  });
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), Error::internal_invariant("commit/mask mismatch for token_id 3 bytes b\"x\": "
                                                        "token_in_mask=true commit_succeeded=false"));
  // The fast-path check against the reference commit passes for a real commit.
  ParserStateMap before = s.state_map();
  ASSERT_TRUE(s.commit_token(0));
  EXPECT_TRUE(decode_guard([&] { commit::assert_commit_fast_path_equivalence(*f.c, before, 0, s, true); }));
}

TEST(ConstraintStateForced, HelloIsSplitLongestFirst) {
  vocab::Vocab v = vocab_of({"h", "e", "l", "o", "he", "hell"});
  auto c = build("start s;\nnt s ::= 'hello';\n", v);
  ASSERT_TRUE(c);
  ConstraintState s = started(c);
  Result<std::vector<uint32_t>> forced = s.forced();
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(*forced, (std::vector<uint32_t>{5, 3}));  // "hell", "o"
  EXPECT_EQ(s.generation(), 0u);                       // the state itself is untouched
  ASSERT_TRUE(s.commit_bytes("hello"));
  EXPECT_TRUE(s.forced()->empty());  // accepting forces nothing
}

TEST(ConstraintStateForced, ALongerTokenThatBeginsWithTheForcedBytesStopsTheSplit) {
  vocab::Vocab v = vocab_of({"a", "ab", "abc", "b"});
  auto c = build("start s;\nnt s ::= 'ab';\n", v);
  ASSERT_TRUE(c);
  ConstraintState s = started(c);
  // Bytes "ab" are forced, but "abc" begins with them: no token from the
  // bytes, and two allowed tokens leave the token phase empty too.
  EXPECT_TRUE(s.forced()->empty());
  ASSERT_FALSE(s.commit_token(3));
  EXPECT_TRUE(s.forced()->empty());  // rejected forces nothing
}

TEST(ConstraintStateForced, AGrammarWithoutFiniteCompletionStops) {
  vocab::Vocab v = vocab_of({"a"});
  Result<Constraint> record = state_testing::build_record("start s;\nnt s ::= 'a' s;\n", v);
  if (!record) GTEST_SKIP() << "grammar without a finite completion does not compile: " << record.error();
  auto c = std::make_shared<const Constraint>(std::move(*record));
  ConstraintState s = started(c);
  Result<std::vector<uint32_t>> forced = s.forced();
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_FALSE(forced->empty());
  EXPECT_LE(forced->size(), 10000u);
}

}  // namespace
}  // namespace zorvane::runtime
