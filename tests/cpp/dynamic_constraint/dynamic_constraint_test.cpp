// Dynamic constraints end to end: GrammarDef + Vocab -> DynamicConstraint ->
// commit / fill_mask / forced, masks against a brute-force commit of every
// token, unions of alternatives, and the record operations.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/scoped_env.hpp"
#include "zorvane/dynamic_constraint/dynamic_compile.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/grammar/zorv/entry.hpp"

namespace zorvane::dynamic_constraint {
namespace {

using test_support::ScopedEnv;

constexpr const char* kJson = R"zv(zorv 1;
start value;
ignore ws;
t ws = [ \t\n\r]+;
nt value = object | array | string | number | "true" | "false" | "null";
nt object = "{" (member ("," member)*)? "}";
nt member = string ":" value;
nt array = "[" (value ("," value)*)? "]";
t string = "\"" ([^"\\] | "\\" ["\\/bfnrt] | "\\u" [0-9a-fA-F]{4})* "\"";
t number = "-"? ("0" | [1-9] [0-9]*) ("." [0-9]+)? ([eE] [+\-]? [0-9]+)?;
)zv";

constexpr const char* kArithmetic = R"zv(zorv 1;
start expr;
ignore ws;
t ws = " "+;
nt expr = term (("+" | "-") term)*;
nt term = factor (("*" | "/") factor)*;
nt factor = num | "(" expr ")";
t num = [0-9]+;
)zv";

constexpr const char* kLexerGroups = R"zv(zorv 1;
start s;
ignore ws;
t ws = " "+;
nt s = kw name ("," name)*;
t kw = "let";
t name = [a-z]+;
pragma zorvane { lexer group words = kw, name; lexer group lits = @literals; }
)zv";

// Every printable ASCII character, white space, and some longer tokens.
vocab::Vocab small_vocab() {
  std::vector<vocab::TokenBytes> pairs;
  uint32_t id = 0;
  for (int c = 0x20; c < 0x7F; ++c) pairs.emplace_back(id++, std::vector<uint8_t>{static_cast<uint8_t>(c)});
  for (const char* s : {"\n", "true", "false", "null", "{\"", "\":", "\",", ", ", "12", "3.5", "let", "ab", "a,",
                        "1+", "+(", "))", "[1", "\"\"", "e5", "x y"}) {
    const std::string t(s);
    pairs.emplace_back(id++, std::vector<uint8_t>(t.begin(), t.end()));
  }
  return vocab::Vocab::new_(std::move(pairs));
}

const vocab::Vocab& vocab_fixture() {
  static const vocab::Vocab v = small_vocab();
  return v;
}

grammar::GrammarDef lowered(const char* zorv) {
  auto named = grammar::zorv::from_zorv(zorv);
  if (!named) {
    ADD_FAILURE() << named.error().message();
    return {};
  }
  auto def = grammar::lower(*named);
  if (!def) {
    ADD_FAILURE() << def.error().message();
    return {};
  }
  return *def;
}

DynamicConstraint compiled(grammar::GrammarDef def, const vocab::Vocab& v = vocab_fixture()) {
  auto dc = compile_dynamic(std::move(def), v);
  EXPECT_TRUE(dc.has_value()) << dc.error().message();
  return std::move(*dc);
}

// A grammar over the terminals 'a' (0) and 'b' (1) served by its
// direct-regular automaton: a b*.
grammar::GrammarDef direct_regular_ab_star() {
  grammar::GrammarDef g;
  g.terminals.push_back(grammar::Terminal::literal(0, {'a'}));
  g.terminals.push_back(grammar::Terminal::literal(1, {'b'}));
  grammar::DirectRegularAutomaton dra;
  dra.states.resize(2);
  dra.states[0].transitions[0] = {1};
  dra.states[1].transitions[1] = {1};
  dra.states[1].is_accepting = true;
  dra.start_states = {0};
  g.direct_regular_automaton = dra;
  return g;
}

uint32_t id_of(const vocab::Vocab& v, std::string_view bytes) {
  for (const vocab::VocabEntry e : v.entries()) {
    if (std::string_view(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size()) == bytes) return e.id;
  }
  ADD_FAILURE() << "no token " << bytes;
  return 0;
}

std::vector<uint32_t> mask_of(const DynamicConstraintState& s) {
  std::vector<uint32_t> words(s.mask_len(), 0);
  auto done = s.fill_mask(words);
  EXPECT_TRUE(done.has_value()) << done.error().message();
  return words;
}

// The tokens whose commit a fresh state replaying `prefix` accepts.
std::vector<uint32_t> brute_force_mask(const DynamicConstraint& dc, const std::vector<uint32_t>& prefix,
                                       const vocab::Vocab& v) {
  std::vector<uint32_t> words(dc.mask_len(), 0);
  for (const vocab::VocabEntry e : v.entries()) {
    auto s = dc.start();
    EXPECT_TRUE(s.has_value());
    for (uint32_t t : prefix) EXPECT_TRUE(s->commit_token(t).has_value());
    if (s->commit_token(e.id).has_value()) words[e.id / 32] |= uint32_t{1} << (e.id % 32);
  }
  return words;
}

std::string listed(const std::vector<uint32_t>& words, const vocab::Vocab& v) {
  std::string out;
  for (const vocab::VocabEntry e : v.entries()) {
    if (e.id / 32 < words.size() && (words[e.id / 32] >> (e.id % 32) & 1)) {
      out += fmt::format("[{}]", std::string(e.bytes.begin(), e.bytes.end()));
    }
  }
  return out;
}

// Commits the tokens one by one, checking every mask against brute force.
void walk_and_check(const DynamicConstraint& dc, const std::vector<std::string>& tokens, bool accepting_at_end) {
  const vocab::Vocab& v = vocab_fixture();
  auto s = dc.start();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::vector<uint32_t> prefix;
  for (const std::string& tok : tokens) {
    const auto got = mask_of(*s);
    const auto want = brute_force_mask(dc, prefix, v);
    EXPECT_EQ(listed(got, v), listed(want, v)) << "after " << prefix.size() << " tokens";
    const uint32_t id = id_of(v, tok);
    ASSERT_TRUE(s->commit_token(id).has_value()) << tok;
    prefix.push_back(id);
  }
  EXPECT_EQ(listed(mask_of(*s), v), listed(brute_force_mask(dc, prefix, v), v));
  EXPECT_EQ(s->is_accepting().value_or(!accepting_at_end), accepting_at_end);
}

struct GrammarCase {
  const char* name;
  const char* zorv;  // null: the direct-regular grammar
  std::vector<std::string> walk;
};

class DynamicGrammars : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(DynamicGrammars, MasksEqualBruteForceAlongAWalk) {
  const GrammarCase& c = GetParam();
  grammar::GrammarDef def = c.zorv ? lowered(c.zorv) : direct_regular_ab_star();
  for (const char* disable : {"1", "0"}) {
    // The staged road with sequential and with parallel fan-outs.
    ScopedEnv macro("ZORVANE_DISABLE_MACRO_PARALLELISM", disable);
    ASSERT_FALSE(compiler::early_overlap_selected(def));
    walk_and_check(compiled(def.clone()), c.walk, true);
  }
  if (!c.zorv) return;  // a direct-regular grammar never overlaps
  // The early-overlap road: 65 unreachable rules lift the grammar over the
  // rule threshold; the shared transforms prune them again.
  grammar::GrammarDef padded = def.clone();
  const uint32_t base = padded.num_nonterminals() + 1;
  for (uint32_t i = 0; i < 65; ++i) padded.rules.push_back(grammar::Rule{base + i, {grammar::Symbol::terminal(0)}});
  ASSERT_TRUE(compiler::early_overlap_selected(padded));
  walk_and_check(compiled(std::move(padded)), c.walk, true);
}

INSTANTIATE_TEST_SUITE_P(
    Grammars, DynamicGrammars,
    ::testing::Values(GrammarCase{"json", kJson, {"{\"", "a", "\":", " ", "[1", ",", "true", "]", "}"}},
                      GrammarCase{"arithmetic", kArithmetic, {"1+", "(", "12", "*", "3", ")"}},
                      GrammarCase{"lexer_groups", kLexerGroups, {"let", " ", "ab", ",", "x"}},
                      GrammarCase{"direct_regular", nullptr, {"a", "b", "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DynamicConstraintRoad, RejectedCommitsAndUnknownTokens) {
  DynamicConstraint dc = compiled(lowered(kArithmetic));
  auto s = dc.start();
  ASSERT_TRUE(s.has_value());
  auto unknown = s->commit_token(100000);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::State);
  EXPECT_EQ(unknown.error().message(), "commit_token: token_id 100000 not in vocabulary or special-token terminals");
  EXPECT_EQ(s->alive_count(), 1u);
  auto bad = s->commit_token(id_of(vocab_fixture(), ")"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "commit rejected: no valid parser states remain");
  EXPECT_TRUE(s->is_rejected());
  EXPECT_EQ(s->commit_bytes("1").error().message(), "commit rejected: no valid parser states remain");
  EXPECT_EQ(s->commit_token(0).error().message(), "commit rejected: no valid parser states remain");
  EXPECT_FALSE(*s->is_accepting());
  EXPECT_TRUE(s->forced()->empty());
  std::vector<uint32_t> words(dc.mask_len() + 2, 0xFFFFFFFFu);
  ASSERT_TRUE(s->fill_mask(words).has_value());
  EXPECT_EQ(words, std::vector<uint32_t>(words.size(), 0));
}

TEST(DynamicConstraintRoad, BufferLengths) {
  DynamicConstraint dc = compiled(lowered(kArithmetic));
  auto s = dc.start();
  ASSERT_TRUE(s.has_value());
  std::vector<uint32_t> longer(dc.mask_len() + 3, 0xFFFFFFFFu);
  ASSERT_TRUE(s->fill_mask(longer).has_value());
  EXPECT_EQ(longer[dc.mask_len() + 2], 0u);  // the whole buffer is written
  std::vector<uint32_t> shorter(dc.mask_len() - 1, 7);
  auto refused = s->fill_mask(shorter);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "mask buffer is smaller than constraint mask");
  EXPECT_EQ(shorter, std::vector<uint32_t>(dc.mask_len() - 1, 7));
}

TEST(DynamicConstraintRoad, CommitBytesAndForcedContinuation) {
  DynamicConstraint dc = compiled(lowered("zorv 1;\nstart s;\nnt s = \"let\" \"!\";\n"));
  auto s = dc.start();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->commit_bytes("le").has_value());
  const auto forced = s->forced();
  ASSERT_TRUE(forced.has_value());
  // A union of the same grammar twice forces what one alternative forces.
  std::vector<DynamicConstraint> two{dc, compiled(lowered("zorv 1;\nstart s;\nnt s = \"let\" \"!\";\n"))};
  DynamicConstraint both = DynamicConstraint::from_alternatives(std::move(two));
  auto u = both.start();
  ASSERT_TRUE(u.has_value());
  ASSERT_TRUE(u->commit_bytes("le").has_value());
  EXPECT_EQ(*u->forced(), *forced);
  ASSERT_TRUE(s->commit_bytes("t!").has_value());
  EXPECT_TRUE(*s->is_accepting());
}

TEST(DynamicConstraintUnion, MaskIsTheUnionAndCommitsDropRejectingAlternatives) {
  const vocab::Vocab& v = vocab_fixture();
  DynamicConstraint ab = compiled(lowered("zorv 1;\nstart s;\nnt s = \"a\" \"b\";\n"));
  DynamicConstraint ac = compiled(lowered("zorv 1;\nstart s;\nnt s = \"a\" \"c\";\n"));
  std::vector<DynamicConstraint> parts{ab, ac};
  DynamicConstraint both = DynamicConstraint::from_alternatives(std::move(parts));
  ASSERT_EQ(both.alternative_count(), 2u);
  auto s = both.start();
  ASSERT_TRUE(s.has_value());
  auto profiled = s->commit_token_profiled(id_of(v, "a"));
  ASSERT_FALSE(profiled.has_value());
  EXPECT_EQ(profiled.error().message(), "profiled dynamic commit requires exactly one alternative (have 2)");
  EXPECT_EQ(s->alive_count(), 2u);
  ASSERT_TRUE(s->commit_token(id_of(v, "a")).has_value());
  EXPECT_EQ(listed(mask_of(*s), v), "[b][c]");
  EXPECT_TRUE(s->forced()->empty());  // the alternatives force different tokens
  // A token only one alternative accepts drops the other.
  ASSERT_TRUE(s->commit_token(id_of(v, "c")).has_value());
  EXPECT_EQ(s->alive_count(), 1u);
  EXPECT_TRUE(*s->is_accepting());
  EXPECT_FALSE(s->commit_token_profiled(id_of(v, "c")).has_value());  // past the end: refused,
  EXPECT_EQ(s->alive_count(), 1u);                                     // but the state is kept
  auto alone = ac.start();
  ASSERT_TRUE(alone->commit_token(id_of(v, "a")).has_value());
  ASSERT_TRUE(alone->commit_token(id_of(v, "c")).has_value());
  EXPECT_EQ(mask_of(*s), mask_of(*alone));
}

runtime::Constraint constraint_with_tokens(std::vector<vocab::TokenBytes> pairs) {
  runtime::Constraint c;
  const vocab::Vocab v = vocab::Vocab::new_(std::move(pairs));
  auto owner = std::make_shared<const vocab::Vocab>(v);
  c.token_bytes = std::shared_ptr<const vocab::VocabEntries>(owner, &owner->entries());
  return c;
}

TEST(DynamicConstraintRecord, MaskLenAndAlternativeOrder) {
  std::vector<runtime::Constraint> two;
  two.push_back(constraint_with_tokens({{31, {'a'}}}));
  two.push_back(constraint_with_tokens({{32, {'b'}}}));
  DynamicConstraint d = DynamicConstraint::from_constraints(std::move(two));
  EXPECT_EQ(d.mask_len(), 2u);
  EXPECT_EQ(d.composition_grammars().size(), 2u);
  std::vector<runtime::Constraint> none;
  none.emplace_back();
  EXPECT_EQ(DynamicConstraint::from_constraints(std::move(none)).mask_len(), 0u);
  auto with_end = runtime::Constraint::with_end_tokens(runtime::Constraint(), std::vector<uint32_t>{3, 40});
  ASSERT_TRUE(with_end.has_value());
  std::vector<runtime::Constraint> ends;
  ends.push_back(std::move(*with_end));
  EXPECT_EQ(DynamicConstraint::from_constraints(std::move(ends)).mask_len(), 2u);

  std::vector<runtime::Constraint> three;
  for (uint32_t id : {1u, 2u, 3u}) three.push_back(constraint_with_tokens({{id, {'x'}}}));
  DynamicConstraint a = DynamicConstraint::from_constraints(std::move(three));
  EXPECT_EQ(a.alternative(2).body_max_original_token_id(), std::optional<uint32_t>(3));
  std::vector<runtime::Constraint> one;
  one.push_back(constraint_with_tokens({{9, {'y'}}}));
  DynamicConstraint b = DynamicConstraint::from_constraints(std::move(one));
  b.set_composition_grammar(lowered("zorv 1;\nstart s;\nnt s = \"q\";\n"));
  std::vector<DynamicConstraint> parts{a, b};
  DynamicConstraint joined = DynamicConstraint::from_alternatives(std::move(parts));
  ASSERT_EQ(joined.alternative_count(), 4u);
  EXPECT_EQ(joined.alternative(3).body_max_original_token_id(), std::optional<uint32_t>(9));
  EXPECT_FALSE(joined.composition_grammars()[0].has_value());
  EXPECT_TRUE(joined.composition_grammars()[3].has_value());
  EXPECT_EQ(joined.external_vocab_artifact_cache(), nullptr);
  auto all = std::move(joined).into_constraints();
  EXPECT_EQ(all.size(), 4u);
}

TEST(DynamicConstraintRecord, LateGrammarPlaceholders) {
  runtime::Constraint c = constraint_with_tokens({{1, {'a'}}});
  c.special_token_terminals = {{4, 50}, {5, 51}, {6, 51}};
  std::vector<runtime::Constraint> one;
  one.push_back(c);
  DynamicConstraint d = DynamicConstraint::from_constraints(std::move(one));
  ASSERT_TRUE(d.attach_late_grammar_placeholders({{50, "sub"}, {60, "absent"}}).has_value());
  EXPECT_EQ(d.first().late_grammar_slots, (std::vector<runtime::LateGrammarSlot>{{"sub", 4}}));
  auto twice = d.attach_late_grammar_placeholders({{51, "two\"x"}});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind(), ErrorKind::Compilation);
  EXPECT_EQ(twice.error().message(),
            "compiled ZORV external subgrammar \"two\\\"x\" has multiple hidden linker terminals");
  ASSERT_TRUE(d.attach_late_grammar_placeholders({}).has_value());
  EXPECT_TRUE(d.first().late_grammar_slots.empty());
}

TEST(DynamicConstraintRecord, StatesKeepTheirAlternativesAlive) {
  std::optional<DynamicConstraintState> s;
  {
    DynamicConstraint dc = compiled(lowered(kArithmetic));
    s.emplace(*dc.start());
    // Mutating the constraint after a start changes a copy, not the state's.
    (void)dc.constraints_mut();
  }
  ASSERT_TRUE(s->commit_token(id_of(vocab_fixture(), "12")).has_value());
  EXPECT_TRUE(*s->is_accepting());
}

}  // namespace
}  // namespace zorvane::dynamic_constraint
