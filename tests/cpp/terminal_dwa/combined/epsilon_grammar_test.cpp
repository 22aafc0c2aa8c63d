// The combined analysis on the lexers of real grammars: the JSON grammar, a
// JSON Schema and a keyword grammar with an IGNORE terminal, each with its
// own disallowed follows, against brute force (combined/nfa_oracle.hpp) with
// a small synthetic vocabulary and with GPT-2. Each grammar runs with the
// lexer the compiler builds (the schema's joins components by epsilon
// edges; the JSON and keyword grammars compile to deterministic lexers) and
// with its terminals compiled one component each under an epsilon root.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "terminal_dwa/combined/nfa_oracle.hpp"
#include "terminal_dwa/gpt2_tokens.hpp"
#include "test_support/constraint_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/vocab_of.hpp"
#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/load.hpp"
#include "zorvane/json_schema/prepare.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/terminal_dwa/classify/follow_sets.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/combined.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/disallowed_follows/disallowed_follows.hpp"

namespace zorvane::terminal_dwa::equivalence {
namespace {

using test_support::ScopedEnv;
namespace t = terminal_dwa::testing;

using test_support::vocab_of;

std::optional<grammar::GrammarDef> from_zorv(std::string_view text) {
  auto def = ::zorvane::testing::grammar_def_from_zorv(text);
  return def ? std::optional(std::move(*def)) : std::nullopt;
}

std::optional<grammar::GrammarDef> json_grammar() { return from_zorv(::zorvane::testing::kZorvJsonGrammar); }

std::optional<grammar::GrammarDef> keyword_grammar() {
  return from_zorv(R"(
start prog;
ignore ws;
t ws ::= [ \t\n]+;
nt prog ::= stmt | prog stmt;
nt stmt ::= 'if' expr 'then' stmt | 'while' expr 'do' stmt | ident '=' expr ';' | ident '==' expr ';';
nt expr ::= ident | number;
t ident ::= [a-z_]+;
t number ::= [0-9]+;
)");
}

// A closed object of a few typed properties, every other one required.
std::optional<grammar::GrammarDef> schema_grammar() {
  const char* const types[] = {R"({"type": "string"})", R"({"type": "integer"})", R"({"type": "boolean"})",
                               R"({"enum": ["red", "green"]})", R"({"type": "number"})"};
  std::string props, required;
  for (int i = 0; i < 6; ++i) {
    props += fmt::format("{}\"f{}\": {}", i ? ", " : "", i, types[i % 5]);
    if (i % 2 == 0) required += fmt::format("{}\"f{}\"", required.empty() ? "" : ", ", i);
  }
  const std::string text = fmt::format(
      R"({{"type": "object", "properties": {{{}}}, "required": [{}], "additionalProperties": false}})", props,
      required);
  auto schema = json_schema::parse_schema_json(text);
  if (!schema) return std::nullopt;
  auto named = json_schema::schema_to_named_grammar(*schema);
  if (!named || !json_schema::prepare_named_grammar(*named)) return std::nullopt;
  auto flat = grammar::lower(*named);
  return flat ? std::optional(std::move(*flat)) : std::nullopt;
}

struct Subject {
  const char* name;
  std::function<std::optional<grammar::GrammarDef>()> grammar;
  std::vector<std::string> tokens;
};

const std::vector<Subject>& subjects() {
  static const std::vector<Subject> list = {
      {"json", json_grammar,
       {"{", "}", "[", "]", ",", ":", "\"", "\"a", "a\"", "\":", "\",", "ab", "\\", "\\\"", "\\n", "\\u", "\\u00",
        "1", "12", "0", "01", "-", "-1", ".", ".5", "e", "e+", "E-3", "0.", "t", "tr", "true", "rue", "fal", "false",
        "null", " ", "  ", "\n", " {", "{\"", "\"}", "1,", "],", "[1", " \"", "x", "1e", "u", "\t\"", "\x01"}},
      {"schema", schema_grammar,
       {"{", "}", "\"", "\"f", "f0", "\"f0\"", "\"f1\":", ":", ": ", ",", ", \"", "1", "-2", "1.5", "true", "fal",
        "se", "\"red\"", "red", "gre", "en\"", " ", "\n", "\"\"", "\\", "\\\"", "x", "0", "e5", "f4", "\"f5\""}},
      {"keywords", keyword_grammar,
       {"i", "if", "if ", "ifx", "then", "th", "while", "whi", "le", "do", "d", "x", "xy", "_", " ", "  ", "\n",
        " i", "1", "12", "a1", "=", "==", "===", "= ", ";", "x;", "1;", " if", "do ", "if(", "z9"}},
  };
  return list;
}

// The grammar's follows (complement of the ever-allowed follow sets), given
// raw with the IGNORE terminal for the analysis to make transparent.
DisallowedFollows grammar_follows(const grammar::GrammarDef& def) {
  const auto analyzed = glr::AnalyzedGrammar::from_grammar_def(def);
  const auto [ever, always] = compute_allowed_follow_sets(analyzed);
  return disallowed_follows_from_ever_allowed(ever, static_cast<uint32_t>(def.terminals.size()));
}

struct Variant {
  bool filtered;
  bool follows;
  const char* policy;  // ZORVANE_L2P_NFA_RELEVANT_POWERSET_VIEW (null: unset)
};

void check_lexer(const Subject& s, const grammar::GrammarDef& grammar_def, const lexer::Tokenizer& tok,
                 const std::vector<std::string>& tokens, std::span<const Variant> variants);

void check(const Subject& s, const std::vector<std::string>& tokens, std::span<const Variant> variants) {
  const auto def = s.grammar();
  ASSERT_TRUE(def.has_value()) << s.name;
  std::vector<lexer::Expr> exprs;
  for (const auto& terminal : def->terminals) exprs.push_back(compiler::terminal_expr(terminal));
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(std::move(exprs));
  std::vector<uint32_t> parts(shared->size());
  for (uint32_t i = 0; i < parts.size(); ++i) parts[i] = i;
  const lexer::Tokenizer components =
      lexer::build_regex_partitioned(*shared, parts).into_tokenizer(static_cast<uint32_t>(shared->size()), shared);
  ASSERT_TRUE(components.has_epsilon_transitions());
  const lexer::Tokenizer compiled = compiler::build_tokenizer(*def);
  for (const lexer::Tokenizer* lexer : {&compiled, &components}) {
    SCOPED_TRACE(lexer == &compiled ? "compiled" : "components");
    check_lexer(s, *def, *lexer, tokens, variants);
  }
}

void check_lexer(const Subject& s, const grammar::GrammarDef& grammar_def, const lexer::Tokenizer& tok,
                 const std::vector<std::string>& tokens, std::span<const Variant> variants) {
  const auto* def = &grammar_def;
  const vocab::Vocab vocab = vocab_of(tokens);
  const size_t groups = def->terminals.size();
  const DisallowedFollows raw_follows = grammar_follows(*def);
  std::vector<bool> filter(groups, true);
  if (groups > 2) filter[groups / 2] = false;
  for (const auto& [filtered, follows, policy] : variants) {
    {
      {
        SCOPED_TRACE(fmt::format("{}/{}{}/{}", s.name, filtered ? "filtered" : "plain",
                                 follows ? "/follows" : "", policy ? policy : "default"));
        ScopedEnv env("ZORVANE_L2P_NFA_RELEVANT_POWERSET_VIEW", policy);
        const DisallowedFollows given = follows ? raw_follows : DisallowedFollows{};
        CombinedEquivalenceRequest req;
        req.partition = "p1";
        req.tokenizer = &tok;
        req.vocab = &vocab;
        req.disallowed_follows = &given;
        req.ignore_terminal = def->ignore_terminal;
        if (filtered) req.group_filter = filter;
        const CombinedEquivalenceResult res = analyze_equivalences_with_group_filter(req);

        const t::SubsetView sv = t::subset_view(tok, filtered ? &filter : nullptr);
        const auto rows =
            normalize_disallowed_follows(groups, ignore_transparent_disallowed_follows(given, def->ignore_terminal));
        EXPECT_EQ(t::partition_of(res.id_map.tokenizer_states), t::oracle_raw_partition(sv, tokens, rows));
        t::expect_token_classes_match(sv, tokens, rows, res.id_map.vocab_tokens);
      }
    }
  }
}

TEST(EpsilonRoadGrammars, SyntheticVocabularyMatchesBruteForce) {
  std::vector<Variant> variants;
  for (bool filtered : {false, true}) {
    for (bool follows : {false, true}) {
      for (const char* policy : {"bounded", "powerset"}) variants.push_back({filtered, follows, policy});
    }
  }
  for (const auto& s : subjects()) check(s, s.tokens, variants);
}

TEST(EpsilonRoadGrammars, Gpt2MatchesBruteForce) {
  const auto& tokens = t::gpt2_tokens();
  if (tokens.empty()) GTEST_SKIP() << "GPT-2 vocabulary not available at " << ZORVANE_TEST_DATA_DIR;
  // Unfiltered, and filtered with follows, where 50257 tokens are merged by
  // the active language's byte classes first. The keyword grammar is left
  // to the synthetic vocabulary: its '=' and '==' terminals make the
  // brute-force record of a long run of '=' (GPT-2 has such tokens) grow
  // like the Fibonacci numbers.
  const Variant variants[] = {{false, false, nullptr}, {true, true, nullptr}};
  for (const auto& s : subjects()) {
    if (std::string_view(s.name) != "keywords") check(s, tokens, variants);
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::equivalence
