// The compact template parser wire: golden bytes of the smallest forms, the
// reader's error texts, its budgets, the external-vocabulary section, round
// trips of the template parsers of the textbook grammars and JSON, and a
// truncation/corruption sweep of the reader.
#include "zorvane/runtime/parser_backend/wire/wire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "glr/table/table_test_support.hpp"
#include "parser_dwa/templates/textbook_grammars.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/glr/table/artifact_serde.hpp"
#include "zorvane/glr/table/table_record.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/parser_backend/prepare.hpp"
#include "zorvane/runtime/state/parser_seed_install.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

using Bytes = std::vector<uint8_t>;
using artifact::CommitTemplateDfas;
using artifact::SharedCommitTemplateDfas;

Bytes hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kMagic = hex({'T', 'P', 'R', '7'});
const Bytes kEmptyProgram(6, 0);

// S stack symbols, T terminals with empty programs, the given completion.
struct Plain {
  TemplateParser parser;
  std::vector<SharedCommitTemplateDfas> core;
};
std::unique_ptr<Plain> plain(uint32_t S, uint32_t T, CommitTemplateDfas completion = {}) {
  auto p = std::make_unique<Plain>();
  p->parser.state_count = S;
  p->parser.terminal_count = T;
  p->parser.completion_template = std::make_shared<const CommitTemplateDfas>(std::move(completion));
  p->core.assign(T, std::make_shared<const CommitTemplateDfas>());
  return p;
}

std::string decode_error(const Bytes& b) {
  auto got = compact::decode(b);
  return got ? std::string("<ok>") : got.error();
}

TEST(TemplateWire, GoldenSmallestForms) {
  // S = 1, T = 0, no skips, an empty completion program, three flags.
  auto smallest = plain(1, 0);
  const Bytes sixteen = cat({kMagic, hex({1, 0, 0}), kEmptyProgram, hex({0, 0, 0})});
  EXPECT_EQ(wire::encode(smallest->parser, smallest->core), sixteen);
  auto seed = compact::decode(sixteen);
  ASSERT_TRUE(seed) << seed.error();
  EXPECT_EQ(seed->state_count, 1u);
  EXPECT_EQ(seed->terminal_count, 0u);
  EXPECT_EQ(seed->completion_template, CommitTemplateDfas{});

  // The POP DFA over A = 3: state 0 (start) with label 1 and the reserved
  // label to state 1, state 1 accepting; a PUSH of symbol 0.
  CommitTemplateDfas program;
  program.pop.states.resize(2);
  program.pop.states[0].transitions = {{1, 1}, {0x7FFFFFFE, 1}};
  program.pop.states[1].is_accepting = true;
  program.push.states.resize(1);
  program.push.states[0].transitions = {{INT32_MIN, 0}};
  auto with_pop = plain(3, 0, program);
  const Bytes pop_bytes = hex({2, 0, 4, 1, 1, 2, 1, 1});
  const Bytes expected = cat({kMagic, hex({3, 0, 0}), pop_bytes, hex({0}), hex({1, 0, 2, 0, 0}),
                              hex({0, 0, 0}), hex({0, 0, 0})});
  EXPECT_EQ(wire::encode(with_pop->parser, with_pop->core), expected);
  seed = compact::decode(expected);
  ASSERT_TRUE(seed) << seed.error();
  EXPECT_EQ(seed->completion_template, program);

  // Skip terminals {3, 5} over T = 6 as a first value and a difference.
  auto skipping = plain(1, 6);
  skipping->parser.skip_terminals = {3, 5};
  const Bytes skip_wire = wire::encode(skipping->parser, skipping->core);
  EXPECT_EQ(Bytes(skip_wire.begin() + 6, skip_wire.begin() + 9), hex({2, 3, 2}));
  seed = compact::decode(skip_wire);
  ASSERT_TRUE(seed) << seed.error();
  EXPECT_EQ(seed->skip_terminals, (std::set<uint32_t>{3, 5}));
  EXPECT_EQ(seed->core_programs->size(), 6u);
}

TEST(TemplateWire, ReaderErrorTexts) {
  const Bytes head = cat({kMagic, hex({1, 0, 0})});  // S = 1, T = 0, no skips
  auto with_completion = [&](const Bytes& program) { return cat({head, program, hex({0, 0, 0})}); };
  // A composition over S = 1, T = 0: control start 0, no extra programs,
  // no views, then the completion view and the two flags.
  auto composed = [&](const Bytes& views) { return cat({head, kEmptyProgram, hex({1, 0, 0, 0}), views}); };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"three bytes", hex({'T', 'P', 'R'}), "truncated template parser section"},
      {"other magic", hex({'T', 'P', 'R', '6'}), "unsupported template parser format; recompile the pre-release artifact"},
      {"no symbols", cat({kMagic, hex({0, 0, 0})}), "invalid template parser stack alphabet size"},
      {"too many symbols", cat({kMagic, hex({0xFE, 0xFF, 0xFF, 0xFF, 0x07, 0, 0})}),
       "invalid template parser stack alphabet size"},
      {"certificates past budget", cat({kMagic, hex({0xFD, 0xFF, 0xFF, 0xFF, 0x07, 0, 0})}),
       "template parser derived certificates exceed the artifact load budget"},
      {"noncanonical varint", cat({kMagic, hex({0x80, 0x00})}), "noncanonical template varint"},
      {"varint past u32", cat({kMagic, hex({0xFF, 0xFF, 0xFF, 0xFF, 0x1F})}), "template varint overflows u32"},
      {"cut varint", cat({kMagic, hex({0x80})}), "truncated template parser section"},
      {"no room for completion", cat({head, hex({0, 0, 0, 0, 0})}), "compact program inventory exceeds remaining section"},
      {"skips past terminals", cat({kMagic, hex({1, 0, 1, 0}), kEmptyProgram}), "too many compact skip terminals"},
      {"duplicate skip", cat({kMagic, hex({1, 6, 2, 3, 0})}), "duplicate compact skip terminal"},
      {"skip outside", cat({kMagic, hex({1, 6, 1, 6})}), "compact skip terminal outside alphabet"},
      {"start outside", with_completion(hex({1, 1, 0, 0, 0, 0, 0, 0})), "compact template start outside graph"},
      {"missing target", with_completion(hex({1, 0, 2, 0, 1, 0, 0, 0, 0, 0})),
       "compact template edge targets a missing state"},
      {"POP label past A", with_completion(hex({1, 0, 2, 2, 0, 0, 0, 0, 0, 0})),
       "compact template edge outside its phase alphabet"},
      {"READ label A", with_completion(hex({0, 1, 0, 2, 1, 0, 0, 0, 0, 0})),
       "compact template edge outside its phase alphabet"},
      {"duplicate label", with_completion(hex({1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
       "duplicate compact template edge label"},
      {"edges past bytes", with_completion(hex({1, 0, 40, 0, 0, 0, 0, 0})),
       "compact template edge count exceeds remaining section"},
      {"links past source", with_completion(hex({0, 0, 0, 1, 0, 0, 0})), "compact phase links exceed source states"},
      {"link to missing state", with_completion(hex({1, 0, 0, 0, 0, 1, 2, 0, 0})),
       "compact phase link targets missing state"},
      {"composition flag", cat({head, kEmptyProgram, hex({2, 0, 0})}), "invalid composition flag"},
      {"embedding flag", cat({head, kEmptyProgram, hex({0, 2, 0})}), "invalid embedding flag"},
      {"grammar flag", cat({head, kEmptyProgram, hex({0, 0, 2})}), "invalid template grammar metadata flag"},
      {"trailing byte", cat({head, kEmptyProgram, hex({0, 0, 0, 0})}), "trailing compact parser bytes"},
      {"view without symbols, bad source", composed(hex({9, 0, 0, 1, 0, 0, 0})),
       "scoped program coordinate outside parser alphabet"},
      {"view source outside", composed(hex({9, 0, 1, 1, 0, 0, 0})),
       "scoped source reference outside dictionary"},
      {"view guard flag", composed(hex({0, 0, 1, 2, 0, 0, 0})), "invalid scope owner guard"},
      {"control past views", cat({head, kEmptyProgram, hex({1, 3, 0, 0}), hex({0, 0, 0, 0, 0, 0})}),
       "composition control offset exceeds inventory"},
      {"return convention", cat({head, kEmptyProgram, hex({0, 1, 0, 3})}), "invalid embedding return convention"},
      {"finish alphabet", cat({head, kEmptyProgram, hex({0, 1, 1, 1, 0, 0}), kEmptyProgram, hex({0})}),
       "invalid FINISH component alphabet"},
      {"embedding slots", cat({head, kEmptyProgram, hex({0, 1, 1, 1, 1, 0})}),
       "embedding slot inventory exceeds terminals"},
      {"grammar record", cat({head, kEmptyProgram, hex({0, 0, 1, 1, 0})}), "io error: unexpected end of file"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.name;
}

TEST(TemplateWire, DecodedGraphBudgets) {
  // One POP DFA of n edgeless states: n, start 0, n headers.
  auto states = [](uint32_t n) {
    Bytes b;
    for (uint32_t v = n; v >= 0x80; v >>= 7) b.push_back(static_cast<uint8_t>(v | 0x80));
    uint32_t v = n;
    while (v >= 0x80) v >>= 7;
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(0);
    b.insert(b.end(), n, 0);
    return cat({kMagic, hex({1, 0, 0}), b, hex({0, 0, 0, 0, 0}), hex({0, 0, 0})});
  };
  EXPECT_EQ(decode_error(states(2'000'000)), "<ok>");
  EXPECT_EQ(decode_error(states(2'000'001)), "template graph exceeds decoded-state budget");
}

TEST(TemplateWire, ExternalSection) {
  auto smallest = plain(1, 0);
  wire::Digest digest{};
  digest[0] = 7;
  const Bytes section = wire::encode_external(smallest->parser, smallest->core, digest);
  EXPECT_TRUE(wire::decode_external(section, digest));
  wire::Digest other = digest;
  other[31] = 1;
  EXPECT_EQ(wire::decode_external(section, other).error(),
            "template parser artifact does not match the supplied vocabulary");
  const Bytes header(section.begin(), section.begin() + 36);
  EXPECT_EQ(wire::decode_external(header, digest).error(), "truncated template parser section");
  EXPECT_EQ(wire::decode_external(Bytes(section.begin(), section.begin() + 35), digest).error(),
            "invalid external-vocabulary template parser section");
}

// The template parsers the native road makes for the textbook grammars and JSON.
std::vector<std::pair<std::string, PreparedTemplateParser>> real_parsers() {
  std::vector<std::pair<std::string, PreparedTemplateParser>> out;
  for (const auto& g : parser_dwa::templates::testing::textbook_and_json()) {
    auto table = glr::build_table_with_direct_regular_policy(glr::testing::analyzed(g.text, g.terminals),
                                                             glr::GlrTableConstruction::LegacyRowBisim, false);
    if (!table) continue;
    auto prepared = from_compiler_parts(*table, nullptr, {}, std::nullopt, false, false);
    if (prepared) out.emplace_back(g.name, std::move(*prepared));
  }
  return out;
}

TEST(TemplateWire, RealParsersRoundTrip) {
  test_support::ScopedEnv validate("ZORVANE_VALIDATE_TEMPLATE_WIRE", "");
  const auto parsers = real_parsers();
  ASSERT_GE(parsers.size(), 3u);
  for (const auto& [name, prepared] : parsers) {
    SCOPED_TRACE(name);
    const TemplateParser& parser = *prepared.parser;
    auto seed = compact::decode(wire::encode(parser, prepared.templates));
    ASSERT_TRUE(seed) << seed.error();
    EXPECT_EQ(seed->state_count, parser.state_count);
    EXPECT_EQ(seed->terminal_count, parser.terminal_count);
    EXPECT_EQ(seed->skip_terminals, parser.skip_terminals);
    ASSERT_EQ(seed->core_programs->size(), prepared.templates.size());
    for (size_t t = 0; t < prepared.templates.size(); ++t)
      EXPECT_EQ(*(*seed->core_programs)[t], *prepared.templates[t]) << "terminal " << t;
    EXPECT_EQ(seed->completion_template, *parser.completion_template);
    ASSERT_EQ(seed->embedding.has_value(), parser.embedding != nullptr);
    if (parser.embedding) {
      EXPECT_EQ(seed->embedding->nullable, parser.embedding->nullable);
      EXPECT_EQ(seed->embedding->return_pop, parser.embedding->return_pop);
      EXPECT_EQ(seed->embedding->entries, parser.embedding->entries);
      EXPECT_EQ(seed->embedding->finish_view.symbols, parser.embedding->finish_view.symbols);
      EXPECT_EQ(*seed->embedding->finish, *parser.embedding->finish);
    }
    ASSERT_EQ(seed->link_grammar != nullptr, parser.link_grammar != nullptr);
    if (parser.link_grammar) EXPECT_TRUE(*seed->link_grammar == *parser.link_grammar);
  }
}

TEST(TemplateWireSweep, ReaderSurvivesDamage) {
  const auto parsers = real_parsers();
  ASSERT_FALSE(parsers.empty());
  const auto& prepared = parsers.back().second;
  const Bytes valid = wire::encode(*prepared.parser, prepared.templates);
  auto read = [](const Bytes& b) { (void)compact::decode(b); };
  for (size_t len = 0; len < valid.size(); ++len) read(Bytes(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(len)));
  std::mt19937 rng(33150);
  for (int i = 0; i < 3000; ++i) {
    Bytes b = valid;
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    read(b);
  }
}

// ------------------------------------------------------------ install

TEST(ParserSeedInstall, SavedParsersInstallOnAFreshConstraint) {
  for (const auto& [name, prepared] : real_parsers()) {
    SCOPED_TRACE(name);
    auto seed = compact::decode(wire::encode(*prepared.parser, prepared.templates));
    ASSERT_TRUE(seed) << seed.error();
    Constraint c;
    c.table.table = std::make_shared<const glr::GLRTable>();
    auto installed = install_parser_seed(std::move(*seed), c);
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_TRUE(c.template_parser);
    EXPECT_EQ(c.template_parser->state_count, prepared.parser->state_count);
    EXPECT_EQ(c.template_parser->terminal_count, prepared.parser->terminal_count);
    EXPECT_EQ(c.template_parser->possible, prepared.parser->possible);
    EXPECT_EQ(c.template_parser->embedding != nullptr, prepared.parser->embedding != nullptr);
    EXPECT_EQ(c.template_parser->link_grammar != nullptr, prepared.parser->link_grammar != nullptr);
    ASSERT_EQ(c.template_dfas_by_terminal.size(), prepared.templates.size());
    for (size_t t = 0; t < prepared.templates.size(); ++t)
      EXPECT_EQ(*c.template_dfas_by_terminal[t], *prepared.templates[t]);
    EXPECT_EQ(c.fast_template_dfas_by_terminal.size(), prepared.templates.size());
    EXPECT_FALSE(c.table.table);
  }
}

TEST(ParserSeedInstall, RefusesSeedsThatDisagreeWithTheConstraint) {
  auto three = plain(1, 3);
  auto seed_of = [&] { return *compact::decode(wire::encode(three->parser, three->core)); };
  struct Case {
    const char* name;
    std::function<void(Constraint&, ParserSeed&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"programs in the record too",
       [&](Constraint& c, ParserSeed&) { c.template_dfas_by_terminal = three->core; },
       "compact template artifact has duplicate core parser programs"},
      {"other terminal names", [](Constraint& c, ParserSeed&) { c.terminal_display_names = {"a", "b"}; },
       "template parser terminal coordinate disagrees with lexical metadata"},
      {"programs taken out", [](Constraint&, ParserSeed& s) { s.core_programs->pop_back(); },
       "template parser terminal count does not match its relation inventory"},
      {"composition", [](Constraint&, ParserSeed& s) { s.composition.emplace(); },
       "template parser composition is not supported by this build"},
      {"matching names", [](Constraint& c, ParserSeed&) { c.terminal_display_names = {"a", "b", "c"}; }, "<ok>"},
  };
  for (const Case& c : cases) {
    Constraint constraint;
    ParserSeed seed = seed_of();
    c.edit(constraint, seed);
    auto got = install_parser_seed(std::move(seed), constraint);
    EXPECT_EQ(got ? std::string("<ok>") : got.error(), c.error) << c.name;
  }
  // No terminals and no names: nothing to disagree with.
  auto none = plain(1, 0);
  Constraint empty;
  EXPECT_TRUE(install_parser_seed(*compact::decode(wire::encode(none->parser, none->core)), empty));
}

TEST(ParserRecordForms, PlaceholdersFollowTheSwitches) {
  auto table = std::make_shared<const glr::GLRTable>();
  auto write = [](const ParserTableStorage& storage) {
    Bytes out;
    util::RecordWriter w(out);
    table_serde::serialize(storage, w);
    return out;
  };
  auto read = [](const Bytes& b) {
    return util::read_record(b, [](util::RecordReader& r) { return table_serde::deserialize(r); });
  };
  const bool previous = glr::artifact_serde::set_external_serde(true);
  EXPECT_EQ(write({table}), hex({0}));
  EXPECT_EQ(write({}), hex({0}));
  EXPECT_TRUE(read(hex({0})));
  EXPECT_FALSE(read(hex({0}))->table);
  EXPECT_EQ(read(hex({1})).error().message(), "invalid external parser placeholder");
  EXPECT_EQ(read({}).error().message(), "io error: unexpected end of file");
  glr::artifact_serde::set_external_serde(false);
  EXPECT_EQ(write({table}), glr::glr_table_record_bytes(*table));
  EXPECT_TRUE(read(write({table}))->table);
  auto refused = util::read_record(Bytes{}, [&](util::RecordReader&) {
    (void)write({});
    return 0;
  });
  EXPECT_EQ(refused.error().message(), "template-only table requires its dedicated artifact section");
  glr::artifact_serde::set_external_serde(previous);

  auto programs = plain(1, 2)->core;
  auto list = [&] {
    Bytes out;
    util::RecordWriter w(out);
    core_programs::serialize(programs, w);
    return out;
  };
  Bytes full;
  util::RecordWriter w(full);
  artifact::write_commit_template_list(w, programs);
  EXPECT_EQ(list(), full);  // never set on this thread: the programs in full
  const bool was = core_programs::set_external(true);
  EXPECT_EQ(list(), Bytes(8, 0));
  core_programs::set_external(was);
}

}  // namespace
}  // namespace zorvane::runtime::parser_backend
