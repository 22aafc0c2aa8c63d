#include "test_support/constraint_fixture.hpp"

#include <zlib.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/grammar/zorv/entry.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::testing {

const char* const kZorvJsonGrammar = R"(
start value;
ignore ws;
t ws ::= [ \t\n\r]+;
nt value ::= object | array | string | number | 'true' | 'false' | 'null';
nt object ::= '{' '}' | '{' members '}';
nt members ::= pair | members ',' pair;
nt pair ::= string ':' value;
nt array ::= '[' ']' | '[' elements ']';
nt elements ::= value | elements ',' value;
t string ::= '"' ([^"\\\x00-\x1f] | '\\' ["\\/bfnrt] | '\\u' [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F])* '"';
t number ::= '-'? ('0' | [1-9] [0-9]*) ('.' [0-9]+)? ([eE] [+\-]? [0-9]+)?;
)";

const char* const kZorvArithmeticGrammar = R"(
start expr;
ignore ws;
t ws ::= ' '+;
t num ::= [0-9]+ ('.' [0-9]+)?;
t ident ::= [a-z_]+;
nt expr ::= expr '+' term | expr '-' term | term;
nt term ::= term '*' factor | term '/' factor | factor;
nt factor ::= num | ident | '(' expr ')' | '-' factor | ident '(' expr ')';
)";

const char* const kZorvKeywordGrammar = R"(
start prog;
ignore ws;
t ws ::= ([ \t\n] | '#' [a-z ]* '\n')+;
t kw_if ::= 'if';
t kw_in ::= 'in';
t ident ::= [a-z]+;
t num ::= [0-9]+;
nt prog ::= stmt | prog stmt;
nt stmt ::= kw_if ident kw_in ident ':' stmt | ident '=' expr ';';
nt expr ::= ident | num | expr '+' expr;
)";

Result<grammar::GrammarDef> grammar_def_from_zorv(std::string_view zorv) {
  auto named = grammar::zorv::from_zorv(zorv);
  if (!named) return std::unexpected(named.error());
  return grammar::lower(*named);
}

Result<runtime::Constraint> constraint_from_grammar_def(const grammar::GrammarDef& grammar,
                                                        const vocab::Vocab& vocab,
                                                        std::span<const uint32_t> end_tokens) {
  lexer::Tokenizer tokenizer = compiler::build_tokenizer(grammar);
  const glr::AnalyzedGrammar analyzed = glr::AnalyzedGrammar::from_grammar_def(grammar);
  auto table = glr::build_table_with_direct_regular_policy(analyzed, glr::GlrTableConstruction::Lalr, false);
  if (!table) return std::unexpected(table.error());
  runtime::Constraint c;
  c.runtime_backend = runtime::ConstraintRuntimeBackend::Dynamic;
  c.table.table = std::make_shared<const glr::GLRTable>(std::move(*table));
  c.tokenizer_has_epsilon_transitions = tokenizer.has_epsilon_transitions();
  c.tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(tokenizer));
  c.ignore_terminal = grammar.ignore_terminal;
  for (uint32_t t = 0; t < grammar.terminals.size(); ++t) c.terminal_display_names.push_back(grammar.terminal_display_name(t));
  c.token_bytes = std::make_shared<const vocab::VocabEntries>(vocab.entries());
  c.tokenizer_fast_transitions = c.compute_tokenizer_fast_transitions();
  return runtime::Constraint::with_end_tokens(std::move(c), end_tokens);
}

Result<runtime::Constraint> constraint_from_zorv(std::string_view zorv, const vocab::Vocab& vocab,
                                                 std::span<const uint32_t> end_tokens) {
  auto def = grammar_def_from_zorv(zorv);
  if (!def) return std::unexpected(def.error());
  return constraint_from_grammar_def(*def, vocab, end_tokens);
}

namespace {

std::string read_gzip(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  std::string out;
  std::vector<char> buffer(1 << 16);
  int n;
  while ((n = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  gzclose(file);
  return out;
}

// The (id, bytes) pairs of a vocabulary file's "tokens" list (hex bytes).
std::vector<vocab::TokenBytes> token_pairs(const nlohmann::json& json) {
  std::vector<vocab::TokenBytes> pairs;
  for (const auto& pair : json["tokens"]) {
    const std::string hex = pair[1].get<std::string>();
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    pairs.emplace_back(pair[0].get<uint32_t>(), std::move(bytes));
  }
  return pairs;
}

struct Llama3 {
  vocab::Vocab vocab = vocab::Vocab::new_({});
  std::vector<uint32_t> eos;
};

const Llama3& llama3() {
  static const Llama3 data = [] {
    Llama3 d;
    const std::string text = read_gzip(std::string(ZORVANE_TEST_DATA_DIR) + "/llama3-128k.json.gz");
    if (text.empty()) return d;
    auto json = nlohmann::json::parse(text);
    d.vocab = vocab::Vocab::new_(token_pairs(json));
    d.eos = json["eos_token_ids"].get<std::vector<uint32_t>>();
    return d;
  }();
  return data;
}

}  // namespace

const vocab::Vocab& llama3_vocab() { return llama3().vocab; }
const std::vector<uint32_t>& llama3_eos_token_ids() { return llama3().eos; }

const vocab::Vocab& gpt2_vocab() {
  static const vocab::Vocab v = [] {
    const std::string text = read_gzip(std::string(ZORVANE_TEST_DATA_DIR) + "/gpt2-50k.json.gz");
    if (text.empty()) return vocab::Vocab::new_({});
    return vocab::Vocab::new_(token_pairs(nlohmann::json::parse(text)));
  }();
  return v;
}

}  // namespace zorvane::testing
