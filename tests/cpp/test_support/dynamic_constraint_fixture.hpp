// A dynamically compiled constraint for tests, built from the existing
// pieces without the compile road: a zorv grammar is parsed and lowered, its
// tokenizer comes from the dynamic tokenizer lane, its GLR table from the
// table driver, and its token bytes from a vocabulary table in tests/data
// (gzip'd JSON: {"tokens": [[id, "hex bytes"], ...]}).
//
// Needs zorvane_grammar_zorv, zorvane_grammar_lower, zorvane_glr_table,
// zorvane_compiler_tokenizer_plan, zorvane_runtime_constraint, ZLIB and
// nlohmann_json.
#pragma once

#include <zlib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/compiler/tokenizer_plan/dynamic_tokenizer_lane.hpp"
#include "zorvane/compiler/tokenizer_plan/shared_factoring.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/grammar/zorv/entry.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::test_support {

inline constexpr std::string_view kJsonZorvGrammar = R"zv(zorv 1;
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

// The (id, bytes) pairs of a vocabulary file in tests/data; empty when the
// file cannot be read.
inline std::vector<vocab::TokenBytes> load_test_vocab_tokens(const std::string& file_name) {
  std::vector<vocab::TokenBytes> out;
  gzFile file = gzopen((std::string(ZORVANE_TEST_DATA_DIR) + "/" + file_name).c_str(), "rb");
  if (file == nullptr) return out;
  std::string text;
  char buffer[1 << 16];
  int n;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  gzclose(file);
  const auto json = nlohmann::json::parse(text);
  for (const auto& pair : json["tokens"]) {
    const std::string hex = pair[1].get<std::string>();
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    out.emplace_back(pair[0].get<uint32_t>(), std::move(bytes));
  }
  return out;
}

inline const vocab::Vocab& llama3_test_vocab() {
  static const vocab::Vocab v = vocab::Vocab::new_(load_test_vocab_tokens("llama3-128k.json.gz"));
  return v;
}

struct DynamicGrammarPieces {
  grammar::GrammarDef def;
  std::shared_ptr<const lexer::Tokenizer> tokenizer;
  std::shared_ptr<const glr::GLRTable> table;
};

inline Result<DynamicGrammarPieces> compile_dynamic_grammar_pieces(std::string_view zorv,
                                                                   const vocab::Vocab& vocab) {
  auto named = grammar::zorv::from_zorv(zorv);
  if (!named) return std::unexpected(named.error());
  auto def = grammar::lower(*named);
  if (!def) return std::unexpected(def.error());
  const std::vector<lexer::Expr> exprs = compiler::prepare_factored_terminal_expressions(*def);
  bool large = false;
  for (const lexer::Expr& e : exprs) large |= lexer::expression_contains_large_bounded_repeat(e);
  auto lane = compiler::build_dynamic_tokenizer_lane(*def, exprs, large, vocab, true, false);
  if (!lane) return std::unexpected(lane.error());
  const glr::AnalyzedGrammar analyzed = glr::AnalyzedGrammar::from_grammar_def(*def);
  auto table = glr::build_table_with_direct_regular_policy(analyzed, glr::GlrTableConstruction::LegacyRowBisim, false);
  if (!table) return std::unexpected(table.error());
  DynamicGrammarPieces out;
  out.def = std::move(*def);
  out.tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(lane->tokenizer));
  out.table = std::make_shared<const glr::GLRTable>(std::move(*table));
  return out;
}

// An unprepared dynamic constraint over the pieces and the vocabulary's
// token bytes (shared with a copy of the vocabulary).
inline runtime::Constraint dynamic_constraint_from(const DynamicGrammarPieces& pieces, const vocab::Vocab& vocab) {
  runtime::Constraint c;
  c.runtime_backend = runtime::ConstraintRuntimeBackend::Dynamic;
  c.tokenizer = pieces.tokenizer;
  c.table.table = pieces.table;
  c.ignore_terminal = pieces.def.ignore_terminal;
  auto owner = std::make_shared<const vocab::Vocab>(vocab);
  c.token_bytes = std::shared_ptr<const vocab::VocabEntries>(owner, &owner->entries());
  return c;
}

}  // namespace zorvane::test_support
