// Common-atom preclasses: the suffix universe, families and the trace
// machine, root observations, the two classification paths and the entry's
// gates. Soundness against brute force is held in the epsilon-road tests
// (combined/epsilon_road_test.cpp), where the exact pass checks the
// preclasses through its strict reference.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "test_support/scoped_env.hpp"
#include "test_support/vocab_of.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/common_atom/common_atom.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::equivalence::common_atom {
namespace {

using lexer::Expr;
using test_support::ScopedEnv;

Expr byte_class(std::string_view bytes) {
  lexer::U8Set set;
  for (unsigned char b : bytes) set.insert(b);
  return Expr::u8class(set);
}
Expr digit() { return byte_class("0123456789"); }
Expr lit(std::string_view s) { return Expr::u8seq(s); }
Expr rep(Expr e, uint64_t lo, std::optional<uint64_t> hi) { return Expr::repeat(std::move(e), lo, hi); }

lexer::Tokenizer tokenizer_of(std::vector<Expr> exprs) {
  auto shared = std::make_shared<const std::vector<Expr>>(exprs);
  return lexer::build_regex_monolithic(*shared).into_tokenizer(static_cast<uint32_t>(exprs.size()), shared);
}

std::vector<std::string> all_strings(std::string_view alphabet, size_t max_len) {
  std::vector<std::string> out{""};
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].size() == max_len) continue;
    for (char c : alphabet) out.push_back(out[i] + c);
  }
  return out;
}

std::vector<std::string_view> views(const std::vector<std::string>& s) { return {s.begin(), s.end()}; }

// ---- suffix universe ------------------------------------------------------

// Every slot's id is the id of its bytes; ids are dense, the empty suffix is
// 0, and every suffix without its first byte has a smaller id.
void expect_universe_sound(const std::vector<std::string>& tokens) {
  const auto u = CommonAtomSuffixUniverse::build(std::span<const std::string>(tokens));
  ASSERT_EQ(u.token_slot_starts.size(), tokens.size() + 1);
  std::map<std::string, uint32_t> id_of;
  for (size_t i = 0; i < tokens.size(); ++i) {
    for (size_t s = 0; s <= tokens[i].size(); ++s) {
      const std::string suffix = tokens[i].substr(s);
      const uint32_t id = u.suffix_id(i, s);
      auto [it, fresh] = id_of.emplace(suffix, id);
      EXPECT_EQ(it->second, id) << "suffix '" << suffix << "' has two ids";
      ASSERT_LT(id, u.suffix_lengths.size());
      EXPECT_EQ(u.suffix_lengths[id], suffix.size());
      const auto [pos, start] = u.suffix_sources[id];
      if (id != 0) EXPECT_EQ(tokens[pos].substr(start), suffix);
      if (!suffix.empty()) EXPECT_LT(u.suffix_id(i, s + 1), id);
    }
  }
  EXPECT_EQ(id_of.size() + (tokens.empty() ? 1 : 0), u.suffix_lengths.size());
  EXPECT_EQ(u.suffix_lengths[0], 0u);
}

TEST(CommonAtomSuffixUniverse, NumbersEveryDistinctSuffixOnce) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"ab", "ab"},
      {"ab", "b"},
      {"ba", "ab"},
      {""},
      {std::string("a\xff"), std::string("a\x01"), "", "\xff"},
  };
  for (const auto& c : cases) expect_universe_sound(c);
  std::mt19937 rng(7);
  std::vector<std::string> random;
  for (int i = 0; i < 300; ++i) {
    std::string t;
    for (size_t n = rng() % 6; n > 0; --n) t.push_back("ab\xff"[rng() % 3]);
    random.push_back(t);
  }
  expect_universe_sound(random);
}

TEST(CommonAtomSuffixUniverse, EdgeCases) {
  const auto empty = CommonAtomSuffixUniverse::build(std::span<const std::string>());
  EXPECT_EQ(empty.token_slot_starts, std::vector<uint64_t>{0});
  EXPECT_TRUE(empty.slot_suffix_ids.empty());
  EXPECT_EQ(empty.suffix_sources, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
  EXPECT_EQ(suffixes_grouped_by_length(empty), (std::vector<std::vector<uint32_t>>{{0}}));
  // "b" is a suffix of "ab" and sorts first: "b" gets id 1, "ab" id 2.
  const std::vector<std::string> ab_b = {"ab", "b"};
  const auto u = CommonAtomSuffixUniverse::build(std::span<const std::string>(ab_b));
  EXPECT_EQ(u.slot_suffix_ids, (std::vector<uint32_t>{2, 1, 0, 1, 0}));
  EXPECT_EQ(u.suffix_sources[1], (std::pair<uint64_t, uint64_t>{1, 0}));
  // Bytes compare unsigned: the token ending in 0x01 is numbered first.
  const std::vector<std::string> hi_lo = {"\xff", "\x01"};
  const auto v = CommonAtomSuffixUniverse::build(std::span<const std::string>(hi_lo));
  EXPECT_EQ(v.suffix_id(1, 0), 1u);
  EXPECT_EQ(v.suffix_id(0, 0), 2u);
}

TEST(CommonAtomSuffixIndex, PrepareAndInheritThroughViews) {
  const vocab::Vocab root = test_support::vocab_of({"a", "ba", "cba", "x"});
  const vocab::Vocab child = test_support::vocab_of({"ba", "x"});
  const vocab::Vocab grandchild = test_support::vocab_of({"x"});
  const vocab::Vocab orphan = test_support::vocab_of({"q"});

  inherit_vocab_suffix_index(root, child, {1, 3});  // the root has nothing yet
  EXPECT_EQ(child.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixView>(), nullptr);

  prepare_vocab_suffix_index(root);
  const auto index = root.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixIndex>();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->tokens, (std::vector<std::string>{"a", "ba", "cba", "x"}));
  prepare_vocab_suffix_index(root);
  EXPECT_EQ(root.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixIndex>(), index);

  inherit_vocab_suffix_index(root, child, {1, 3});
  inherit_vocab_suffix_index(child, grandchild, {1});
  const auto view = grandchild.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixView>();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->index, index);
  EXPECT_EQ(view->token_positions, std::vector<uint64_t>{3});
  inherit_vocab_suffix_index(orphan, grandchild, {0});  // nothing to inherit; the view stays
  EXPECT_EQ(grandchild.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixView>(), view);
  EXPECT_THROW(inherit_vocab_suffix_index(child, orphan, {2}), invariant::InternalInvariantViolation);
  // A vocabulary holding only a view gets a full index of its own.
  prepare_vocab_suffix_index(child);
  EXPECT_NE(child.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixIndex>(), nullptr);
}

// ---- families and the trace machine --------------------------------------------

TEST(CommonAtomFamily, Shapes) {
  const Expr c = digit();
  struct Case {
    const char* name;
    Expr expr;
    std::optional<TerminalShape> shape;  // terminal id 5
  };
  auto shape = [](uint64_t lo, std::optional<uint64_t> hi, std::optional<uint8_t> pre, std::optional<uint8_t> suf) {
    return TerminalShape{hi, lo, 5, pre, suf};
  };
  const Case cases[] = {
      {"atom", c.clone(), shape(1, 1, {}, {})},
      {"repeat", rep(c.clone(), 2, 2), shape(2, 2, {}, {})},
      {"shared repeat", Expr::shared(rep(c.clone(), 1, 3)), shape(1, 3, {}, {})},
      {"prefix and suffix", Expr::seq({lit("x"), rep(c.clone(), 1, 4), lit("y")}), shape(1, 4, 'x', 'y')},
      {"epsilon and empty literals", Expr::seq({Expr::epsilon(), lit(""), lit("x"), c.clone(), lit(""), Expr::epsilon()}),
       shape(1, 1, 'x', {})},
      {"two prefix bytes", Expr::seq({lit("xy"), rep(c.clone(), 1, 4)}), std::nullopt},
      {"two atom pieces", Expr::seq({c.clone(), lit("-"), c.clone()}), std::nullopt},
      {"no atom", Expr::seq({lit("x"), lit("y")}), std::nullopt},
      {"other atom", rep(byte_class("ab"), 1, 2), std::nullopt},
      {"choice", Expr::choice({c.clone(), lit("x")}), std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(terminal_shape(5, k.expr, c), k.shape) << k.name;
}

TEST(CommonAtomFamily, Candidates) {
  const Expr a = digit(), b = byte_class("ab");
  using Terms = std::vector<std::pair<uint32_t, Expr>>;
  // Both atoms are counted twice; neither fits the terminal holding both.
  Terms mixed;
  mixed.emplace_back(0, Expr::seq({rep(a.clone(), 1, 2), rep(b.clone(), 1, 2)}));
  mixed.emplace_back(1, rep(b.clone(), 0, 3));
  mixed.emplace_back(2, rep(a.clone(), 0, 3));
  EXPECT_FALSE(find_common_atom_family(mixed));
  Terms family;
  family.emplace_back(1, rep(b.clone(), 1, 2));
  family.emplace_back(2, Expr::shared(rep(b.clone(), 2, 3)));
  family.emplace_back(3, b.clone());
  const auto fam = find_common_atom_family(family);
  ASSERT_TRUE(fam);
  EXPECT_EQ(fam->atom, b);
  EXPECT_EQ(fam->shapes, (std::vector<TerminalShape>{{2, 1, 1, {}, {}}, {3, 2, 2, {}, {}}, {1, 1, 3, {}, {}}}));
  Terms once;
  once.emplace_back(0, rep(a.clone(), 1, 3));
  once.emplace_back(1, a.clone());
  EXPECT_FALSE(find_common_atom_family(once)) << "an atom repeated once overall is no family";
}

TEST(CommonAtomTraceMachine, BuildRejections) {
  const Expr c = digit();
  auto shapes = [](std::optional<uint64_t> max, std::optional<uint8_t> suffix = {}) {
    return std::vector<TerminalShape>{TerminalShape{max, 1, 0, std::nullopt, suffix}};
  };
  struct Case {
    const char* name;
    Expr atom;
    std::vector<TerminalShape> shapes;
    bool builds;
  };
  const Case cases[] = {
      {"digits", c.clone(), shapes(3, 'y'), true},
      {"unbounded terminal", c.clone(), shapes(std::nullopt), false},
      {"nullable atom", rep(c.clone(), 0, 1), shapes(3), false},
      {"self-extending atom", Expr::choice({lit("a"), lit("ab")}), shapes(3), false},
      {"suffix byte continues the atom", c.clone(), shapes(3, '7'), false},
  };
  for (const auto& k : cases) {
    const auto m = build_trace_machine(k.atom.clone(), k.shapes);
    EXPECT_EQ(m.has_value(), k.builds) << k.name;
    if (m) {
      EXPECT_EQ(m->root_state, 0u);
      EXPECT_EQ(m->suffix_slots['y'], 0);
      EXPECT_EQ(m->suffix_slots['x'], kNoSuffixSlot);
    }
  }
}

// ---- root observations ---------------------------------------------------------

TraceMachine machine_of(std::vector<TerminalShape> shapes) {
  auto m = build_trace_machine(digit(), std::move(shapes));
  EXPECT_TRUE(m);
  return std::move(*m);
}

TEST(CommonAtomTraces, RootObservations) {
  using Ends = std::vector<std::pair<uint32_t, uint64_t>>;
  struct Case {
    const char* name;
    std::vector<TerminalShape> shapes;
    std::string input;
    RootObservation expected;
  };
  const TerminalShape bounded{3, 1, 0, {}, {}};
  const TerminalShape suffixed{2, 1, 0, {}, 'y'};
  const TerminalShape prefixed{2, 0, 0, 'x', {}};
  const Case cases[] = {
      {"four atoms, max 3", {bounded}, "1234", {{}, Ends{{0, 3}}}},
      {"two atoms", {bounded}, "12", {{0}, Ends{{0, 2}}}},
      {"dead first byte", {bounded}, "a1", {{}, {}}},
      {"suffix stop", {suffixed}, "12y", {{}, Ends{{0, 3}}}},
      {"too many atoms before the suffix", {suffixed}, "123y", {{}, {}}},
      {"max atoms, suffix may follow", {suffixed}, "12", {{0}, {}}},
      {"prefix then a dead byte: early end", {prefixed}, "xa", {{}, Ends{{0, 1}}}},
      {"prefix, one atom", {prefixed}, "x5", {{0}, Ends{{0, 2}}}},
      {"empty string: prefix shapes alive", {prefixed, bounded}, "", {{0, 0}, {}}},
  };
  for (const auto& k : cases) {
    const TraceMachine m = machine_of(k.shapes);
    RootObservation got = root_observation(m, k.input);
    EXPECT_EQ(got.alive_progress.size(), got.alive.size()) << k.name;
    got.alive_progress.clear();
    EXPECT_EQ(got, k.expected) << k.name;
  }
  // Where an alive terminal stands: "" has read no atom, "0" one, and "-"
  // has read the prefix byte that "" still waits for.
  const TraceMachine m = machine_of({bounded, prefixed});
  EXPECT_NE(root_observation(m, ""), root_observation(m, "0"));
  EXPECT_EQ(root_observation(m, "0").alive_progress,
            (std::vector<std::pair<uint32_t, uint64_t>>{{0, 1}}));
}

TEST(CommonAtomTraces, CompactAndFullTraces) {
  const TraceMachine m = machine_of({TerminalShape{2, 1, 0, 'x', 'y'}, TerminalShape{3, 1, 1, {}, {}}});
  const auto empty = common_atom_partial_trace(m, "");
  EXPECT_EQ(empty.cut_mask, 0u);
  for (uint32_t s = 0; s < m.num_states; ++s) {
    EXPECT_EQ(empty.states[s].kind, CompactTrace::End);
    EXPECT_EQ(empty.states[s].slot_or_state, s);
  }
  for (const auto& p : empty.prefixed) EXPECT_FALSE(p);
  // Dead runs that stop on different bytes compare equal.
  EXPECT_EQ(common_atom_partial_trace(m, "1a"), common_atom_partial_trace(m, "1b"));
  EXPECT_NE(common_atom_partial_trace(m, "1y"), common_atom_partial_trace(m, "1a"));
  // The full trace lists every cut once: 2 (the root after "x1") and 3 (the
  // suffix byte).
  SemanticBySignature by_sig;
  SemanticByBytes by_bytes;
  const auto words = full_trace(m, "x1y", by_sig, by_bytes);
  const auto at13 = std::find(words.begin(), words.end(), 13u);
  ASSERT_NE(at13, words.end());
  ASSERT_EQ(words.end() - at13, 6);  // 13, count, then (cut, semantic id) twice
  EXPECT_EQ(at13[1], 2u);
  EXPECT_EQ(at13[2], 2u);
  EXPECT_EQ(at13[4], 3u);
}

// ---- classification ------------------------------------------------------------

TEST(CommonAtomClassify, PathsAgreeAndSeparateByWhatFollowsACut) {
  const TraceMachine m = machine_of({TerminalShape{2, 1, 0, 'x', 'y'}, TerminalShape{3, 1, 1, {}, {}},
                                     TerminalShape{1, 0, 2, '-', {}}});
  const auto strings = all_strings("07xy-", 6);  // enough traces to group in parallel
  const auto tokens = views(strings);
  std::vector<std::vector<uint64_t>> sequential;
  {
    ScopedEnv off("ZORVANE_DISABLE_COMMON_ATOM_PARALLEL_PHASED", "");
    sequential = classify_tokens(m, tokens, std::nullopt);
  }
  EXPECT_TRUE(std::is_sorted(sequential.begin(), sequential.end()));
  size_t members = 0;
  for (const auto& c : sequential) {
    EXPECT_TRUE(std::is_sorted(c.begin(), c.end()));
    members += c.size();
  }
  EXPECT_EQ(members, tokens.size());
  // Digits are interchangeable: "07" and "70" share a class.
  auto class_of = [&](std::string_view t) {
    const auto pos = static_cast<uint64_t>(std::find(tokens.begin(), tokens.end(), t) - tokens.begin());
    for (size_t k = 0; k < sequential.size(); ++k) {
      if (std::binary_search(sequential[k].begin(), sequential[k].end(), pos)) return k;
    }
    return sequential.size();
  };
  EXPECT_EQ(class_of("07"), class_of("70"));
  // Same runs from every state (both die on their second byte), but after
  // the cut at 1 the rest "-" is a whole terminal while "x" only starts one.
  EXPECT_NE(class_of("0-"), class_of("0x"));
  // "-" alone is a whole terminal (it needs no atom), so both tokens may end
  // one match after their first byte; the rests "x" and "-" then differ.
  EXPECT_NE(class_of("-x"), class_of("--"));
  // Both stop on the suffix byte "y" at 1; after it "0y" and "0y0" end one
  // match at 2, and the rests "" and "0" leave the same terminals alive, but
  // "0" has read an atom of them already.
  const TraceMachine suffixed = machine_of({TerminalShape{2, 1, 0, {}, 'y'}, TerminalShape{3, 1, 1, {}, ','}});
  const std::vector<std::string_view> pair = {"y0y", "y0y0"};
  EXPECT_EQ(classify_tokens(suffixed, pair, std::nullopt).size(), 2u);

  ScopedEnv phased("ZORVANE_COMMON_ATOM_PARALLEL_PHASED", "1");
  for (const char* root : {static_cast<const char*>(nullptr), ""}) {
    for (const char* group : {static_cast<const char*>(nullptr), ""}) {
      ScopedEnv r("ZORVANE_DISABLE_COMMON_ATOM_CUT_FILTERED_ROOT", root);
      ScopedEnv g("ZORVANE_DISABLE_COMMON_ATOM_PARALLEL_GROUP", group);
      EXPECT_EQ(classify_tokens(m, tokens, std::nullopt), sequential);
      // Through a vocabulary-wide index, the positions of the tokens in it.
      std::vector<std::string> wider = strings;
      wider.insert(wider.begin(), "99");
      const vocab::Vocab vocab = test_support::vocab_of(wider);
      prepare_vocab_suffix_index(vocab);
      const auto index = vocab.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixIndex>();
      std::vector<uint64_t> positions;
      for (const auto& s : strings) {
        positions.push_back(static_cast<uint64_t>(std::find(index->tokens.begin(), index->tokens.end(), s) -
                                                  index->tokens.begin()));
      }
      EXPECT_EQ(classify_tokens(m, tokens, SuffixArgument{index.get(), positions}), sequential);
    }
  }
}

// ---- the entry -----------------------------------------------------------------

TEST(CommonAtomPreclasses, Gates) {
  std::vector<Expr> exprs;
  for (uint64_t k = 1; k <= 65; ++k) exprs.push_back(rep(digit(), 1, k));
  const lexer::Tokenizer tok = tokenizer_of(exprs);
  const auto strings = all_strings("0123456789", 4);  // 11111 tokens, 5 preclasses
  const auto all = views(strings);
  auto first = [&](size_t n) { return std::span<const std::string_view>(all).first(n); };
  auto filter_of = [](size_t set) {
    std::vector<bool> f(65, false);
    for (size_t i = 0; i < set; ++i) f[i] = true;
    return f;
  };
  const auto two = filter_of(2);
  auto tried = [&](std::span<const std::string_view> tokens, const std::vector<bool>* filter = nullptr) {
    return try_find_common_atom_preclasses_impl(tok, filter ? filter : &two, tokens, std::nullopt).has_value();
  };
  EXPECT_FALSE(tried(first(4095)));
  {
    ScopedEnv bad("ZORVANE_L2P_COMMON_ATOM_MAX_TOKENS", "x");
    EXPECT_TRUE(tried(first(4096)));
  }
  struct Limit {
    const char* value;
    uint64_t max;
  };
  const Limit limits[] = {{nullptr, 100000}, {"5000", 5000},  {"+5000", 5000},   {" 5000", 100000},
                          {"-5000", 100000}, {"1000", 100000}, {"abc", 100000}, {"4096", 4096}};
  for (const auto& l : limits) {
    ScopedEnv env("ZORVANE_L2P_COMMON_ATOM_MAX_TOKENS", l.value);
    EXPECT_EQ(max_tokens(), l.max) << (l.value ? l.value : "unset");
  }
  {
    ScopedEnv env("ZORVANE_L2P_COMMON_ATOM_MAX_TOKENS", "5000");
    EXPECT_TRUE(tried(first(5000)));
    EXPECT_FALSE(tried(first(5001)));
  }
  for (const char* off : {"0", ""}) {
    ScopedEnv env("ZORVANE_DISABLE_L2P_COMMON_ATOM_PRECLASS", off);
    EXPECT_FALSE(tried(first(5000))) << "'" << off << "'";
  }
  for (size_t set : {size_t{1}, size_t{65}}) {
    const auto f = filter_of(set);
    EXPECT_FALSE(tried(first(5000), &f)) << set;
  }
  const auto f64 = filter_of(64);
  EXPECT_TRUE(tried(first(5000), &f64));
  const std::vector<bool> none;
  EXPECT_FALSE(tried(first(5000), &none));
  EXPECT_FALSE(try_find_common_atom_preclasses_impl(tok, nullptr, first(5000), std::nullopt));
  // A flag beyond the expression table, and a tokenizer without one.
  std::vector<bool> beyond = two;
  beyond.push_back(true);
  EXPECT_FALSE(tried(first(5000), &beyond));
  lexer::Tokenizer bare = lexer::build_regex_monolithic(exprs).into_tokenizer(65, nullptr);
  EXPECT_FALSE(try_find_common_atom_preclasses_impl(bare, &two, first(5000), std::nullopt));

  // The classes found: one per token length.
  const auto pre = try_find_common_atom_preclasses_impl(tok, &two, all, std::nullopt);
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->classes.size(), 5u);
  EXPECT_EQ(pre->active_terminals, 2u);
  EXPECT_EQ(pre->atom_states, 1u);
}

TEST(CommonAtomPreclasses, VocabularySuffixArgument) {
  std::vector<Expr> exprs = {rep(digit(), 1, 2), rep(digit(), 1, 3)};
  const lexer::Tokenizer tok = tokenizer_of(exprs);
  const std::vector<bool> filter = {true, true};
  auto strings = all_strings("0123456789", 4);
  const vocab::Vocab vocab = test_support::vocab_of(strings);
  // The call sees every second token, in vocabulary order.
  std::vector<std::string_view> tokens;
  std::vector<size_t> positions;
  size_t p = 0;
  for (const auto& entry : vocab.entries()) {
    if (p % 2 == 0) {
      tokens.emplace_back(reinterpret_cast<const char*>(entry.bytes.data()), entry.bytes.size());
      positions.push_back(p);
    }
    ++p;
  }
  const auto plain = try_find_common_atom_preclasses_with_vocab(tok, &filter, tokens, vocab, positions);
  ASSERT_TRUE(plain);
  prepare_vocab_suffix_index(vocab);
  ScopedEnv phased("ZORVANE_COMMON_ATOM_PARALLEL_PHASED", "1");
  const auto indexed = try_find_common_atom_preclasses_with_vocab(tok, &filter, tokens, vocab, positions);
  ASSERT_TRUE(indexed);
  EXPECT_EQ(indexed->classes, plain->classes);
  // Through a view: the child's token i is the parent's token positions[i].
  const vocab::Vocab child = test_support::vocab_of(std::vector<std::string>(tokens.begin(), tokens.end()));
  inherit_vocab_suffix_index(vocab, child, std::vector<uint64_t>(positions.begin(), positions.end()));
  std::vector<size_t> all_child(tokens.size());
  for (size_t i = 0; i < all_child.size(); ++i) all_child[i] = i;
  const auto viewed = try_find_common_atom_preclasses_with_vocab(tok, &filter, tokens, child, all_child);
  ASSERT_TRUE(viewed);
  EXPECT_EQ(viewed->classes, plain->classes);
  const std::vector<size_t> outside = {tokens.size()};
  EXPECT_THROW(try_find_common_atom_preclasses_with_vocab(tok, &filter, tokens, child, outside),
               invariant::InternalInvariantViolation);
}

TEST(CommonAtomPreclasses, RepresentativesAndExpansion) {
  CommonAtomPreclasses pre;
  pre.classes = {{0, 5}, {1}, {3, 4}};
  const std::vector<std::string> strings = {"a", "b", "c", "d", "e", "f"};
  const auto tokens = views(strings);
  EXPECT_EQ(pre.representative_tokens(tokens), (std::vector<std::string_view>{"a", "b", "d"}));
  EXPECT_EQ(pre.expand_exact_classes({{0, 2}, {1}}), (std::set<std::vector<size_t>>{{0, 3, 4, 5}, {1}}));
  EXPECT_THROW(pre.expand_exact_classes({{3}}), invariant::InternalInvariantViolation);
  pre.classes.push_back({});
  EXPECT_THROW(pre.representative_tokens(tokens), invariant::InternalInvariantViolation);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::equivalence::common_atom
